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
  const std::string& pip = texto_tabela(tx::MODULO_PIP);
  const Comando cmd{py, "-m", pip, texto_tabela(tx::PALAVRA_INSTALL), "-r", texto_caminho(req)};
  const Execucao e = executar_com_cauda(cmd);
  if (e.codigo == 0) {
    log(texto_tabela(tx::REQUIREMENTS_INSTALADOS));
    return;
  }
  // O console viu o pip; o registro fica com o fim do que ele disse, não só com o código.
  registrar_fim(cmd, e);
  log(formatar_texto<tx::REQUIREMENTS_FALHARAM>(e.codigo));
  if (sim_nao(texto_tabela(tx::CONTINUAR_SEM_REQUIREMENTS), false)) return;
  throw Abortar(texto_tabela(tx::CORRIJA_O_PIP));
}

}  // namespace trelm
