// Etapas deste subsistema que ainda não foram construídas: chamá-las encerra a execução com uma
// mensagem que diz qual etapa falta, nunca com um sucesso silencioso.
#include "core/instalador.h"

namespace trelm {
namespace {
[[noreturn]] void indisponivel(const char* etapa) {
  throw Abortar(std::string("Esta versão do instalador ainda não sabe executar: ") + etapa + ".");
}
}  // namespace

std::string localizar_pacote(const fs::path&, const std::optional<std::string>&) { indisponivel("localizar o pacote"); }
std::string escolher_python(const fs::path&, const std::optional<std::string>&) { indisponivel("escolher o interpretador Python"); }
void garantir_cryptography(const std::string&) { indisponivel("preparar o pacote cryptography"); }
Json instalar_arquivos(const std::string&, const std::string&, const fs::path&, const Json&) { indisponivel("instalar os arquivos do produto"); }
void instalar_requirements(const std::string&, const fs::path&) { indisponivel("instalar as dependências"); }
}  // namespace trelm
