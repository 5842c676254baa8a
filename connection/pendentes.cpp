// Etapas deste subsistema que ainda não foram construídas: chamá-las encerra a execução com uma
// mensagem que diz qual etapa falta, nunca com um sucesso silencioso.
#include "core/instalador.h"

namespace trelm {
namespace {
[[noreturn]] void indisponivel(const char* etapa) {
  throw Abortar(std::string("Esta versão do instalador ainda não sabe executar: ") + etapa + ".");
}
}  // namespace

Json etapa_conexao(const std::string&, const fs::path&, const Json&, const Args&, bool) { indisponivel("a etapa da conexão"); }
void gravar_secrets(const fs::path&, const Json&) { indisponivel("gravar o arquivo de segredos"); }
void etapa_banco(const std::string&, const fs::path&, const Json&) { indisponivel("a etapa do banco de dados"); }
void etapa_final(const std::string&, const fs::path&) { indisponivel("a etapa final"); }
}  // namespace trelm
