// O pouco das utilidades que depende do sistema: variáveis de ambiente em UTF-8 e a hora local.
// Separado para que registro e diálogo sejam o mesmo código nos dois sistemas.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace trelm {

// O valor de uma variável de ambiente em UTF-8; nenhum quando não está definida (definida com o
// valor vazio dá o texto vazio).
std::optional<std::string> variavel_ambiente(std::string_view nome);
// A data e a hora locais de um instante.
std::tm hora_local(std::time_t t);

}  // namespace trelm
