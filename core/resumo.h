// O resumo SHA-256 de um texto, em hexadecimal: a conferência própria de um arquivo que o
// instalador grava e relê (o diário da atualização), sem depender de uma biblioteca de
// criptografia.
#pragma once

#include <string>
#include <string_view>

namespace trelm {

// Os 64 dígitos hexadecimais (minúsculos) do SHA-256 de `dados`.
std::string sha256_hex(std::string_view dados);

}  // namespace trelm
