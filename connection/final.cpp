// Etapa 8: o resumo da instalação (pasta, interpretador, como iniciar) e a oferta de iniciar o
// Trelm já, no console do instalador.
#include "connection/conexao.h"

namespace trelm {

void etapa_final(const std::string& py, const fs::path& raiz) {
  std::string cmd = comando_inicializacao(py);
  log(F<tx::RESUMO_PASTA>(texto_caminho(raiz)));
  log(F<tx::PYTHON_DO_VENV>(py));
  log(T(tx::RESUMO_COMO_INICIAR));
  log(F<tx::RESUMO_COMANDO>(cmd));
  log(T(tx::RESUMO_ENCERRAR));
  if (!sim_nao(T(tx::INICIAR_TRELM_AGORA), false)) return;
  log(T(tx::INICIANDO_TRELM));
  executar(
      {py, "-m", T(tx::MODULO_STREAMLIT), T(tx::COMANDO_STREAMLIT_RUN), K().OBRIGATORIOS.at(0)},
      raiz);
}

}  // namespace trelm
