// As dependências Python do produto, instaladas pelo pip do interpretador escolhido.
#include "install/pacote.h"

namespace trelm {

void instalar_requirements(const std::string& py, const fs::path& req) {
  log(F<tx::INSTALANDO_REQUIREMENTS>(texto_caminho(req)));
  const int rc =
      executar({py, "-m", T(tx::MODULO_PIP), T(tx::PALAVRA_INSTALL), "-r", texto_caminho(req)});
  if (rc == 0) {
    log(T(tx::REQUIREMENTS_INSTALADOS));
    return;
  }
  log(F<tx::REQUIREMENTS_FALHARAM>(rc));
  if (sim_nao(T(tx::CONTINUAR_SEM_REQUIREMENTS), false)) return;
  throw Abortar(
      "Corrija o erro do pip e rode o instalar.py de novo (opção \"Só configurar a conexão\", "
      "respondendo sim para instalar as dependências).");
}

}  // namespace trelm
