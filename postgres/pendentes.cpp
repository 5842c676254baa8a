// Etapas deste subsistema que ainda não foram construídas: chamá-las encerra a execução com uma
// mensagem que diz qual etapa falta, nunca com um sucesso silencioso.
#include "core/instalador.h"

namespace trelm {
namespace {
[[noreturn]] void indisponivel(const char* etapa) {
  throw Abortar(std::string("Esta versão do instalador ainda não sabe executar: ") + etapa + ".");
}
}  // namespace

Json etapa_postgres() { indisponivel("a etapa do PostgreSQL"); }
bool linux_definir_senha(const std::string&, const std::string&) { indisponivel("definir a senha no PostgreSQL"); }
}  // namespace trelm
