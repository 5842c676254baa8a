// As respostas dos scripts embutidos lidas como o Python as leria: um membro que pode faltar (a
// resposta pode nem ser um objeto), a verdade de um valor e a forma que o % mostraria.
#pragma once

#include <string_view>

#include "core/base.h"
#include "core/formato.h"  // valor_de devolve um Valor

namespace trelm {

// O membro `chave` de um objeto, ou null quando falta ou `o` não é objeto.
Json membro(const Json& o, std::string_view chave);
// Verdade de um valor, como no Python: nenhum, falso, zero e vazios são falsos.
bool verdade(const Json& v);
// Valor de uma resposta como o % do Python o mostraria (nenhum vira None).
Valor valor_de(const Json& v);

}  // namespace trelm
