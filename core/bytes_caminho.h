// Caminhos são bytes no Linux: a forma mostrada (bytes que não são UTF-8 escapados), a linha JSON
// dos pedidos aos scripts e a forma JSON dos caminhos que o próprio instalador grava e relê.
#pragma once

#include <string>
#include <string_view>

#include "core/base.h"

namespace trelm {

// O texto para o console e o registro: cada byte que não faz parte de UTF-8 válido vira \xNN,
// como o backslashreplace do Python. Só para mostrar: nunca abra nada por esta forma.
std::string legivel(std::string_view s);
// Se os bytes são UTF-8 válido (sem substitutos, como o decodificador estrito do Python).
bool eh_utf8(std::string_view s);

// O JSON numa linha em ASCII puro; um byte que não é UTF-8 vai como \udcNN, o substituto que o
// surrogateescape do Python (o tratador de nomes de arquivo no modo UTF-8) lê de volta como o
// mesmo byte. É a forma dos pedidos aos scripts embutidos.
std::string linha_json_ascii(const Json& j);

// Um caminho num JSON que o instalador relê: o texto quando é UTF-8 válido, senão um objeto com
// os bytes em hexadecimal (o leitor de JSON recusa substitutos soltos). A volta dá os mesmos bytes.
Json json_de_caminho(const fs::path& p);
// Lança ErroValor quando o valor não é uma das duas formas.
fs::path caminho_de_json(const Json& j);

}  // namespace trelm
