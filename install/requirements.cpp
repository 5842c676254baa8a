// As dependências Python do produto, instaladas pelo pip do interpretador escolhido.
#include "install/pacote.h"
#include "core/tabela.h"
#include "core/formato.h"
#include "core/console.h"
#include "core/registro.h"
#include "core/processos.h"
#include "core/utilidades.h"
#include "core/confianca.h"  // o arquivo vem do pacote depois da conferência do início

namespace trelm {

void instalar_requirements(const std::string& py, const fs::path& req) {
  // Como root, o pip faz o que o arquivo mandar (baixar, compilar, rodar código de instalação):
  // ele e as pastas dele têm de ser só do root.
  confianca::exigir(req, req.parent_path());
  log(formatar_texto<tx::INSTALANDO_REQUIREMENTS>(texto_caminho(req)));
  const int rc = executar({py, "-m", texto_tabela(tx::MODULO_PIP),
                           texto_tabela(tx::PALAVRA_INSTALL), "-r", texto_caminho(req)});
  if (rc == 0) {
    log(texto_tabela(tx::REQUIREMENTS_INSTALADOS));
    return;
  }
  log(formatar_texto<tx::REQUIREMENTS_FALHARAM>(rc));
  if (sim_nao(texto_tabela(tx::CONTINUAR_SEM_REQUIREMENTS), false)) return;
  throw Abortar(texto_tabela(tx::CORRIJA_O_PIP));
}

}  // namespace trelm
