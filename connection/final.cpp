// Etapa 8: o resumo da instalação (pasta, interpretador, como iniciar) e a oferta de iniciar o
// Trelm já, no console do instalador.
#include "connection/conexao.h"
#include "core/tabela.h"
#include "core/formato.h"
#include "core/console.h"
#include "core/registro.h"
#include "core/processos.h"
#include "core/utilidades.h"

namespace trelm {

void etapa_final(const std::string& py, const fs::path& raiz) {
  std::string cmd = comando_inicializacao(py);
  log(formatar_texto<tx::RESUMO_PASTA>(texto_caminho(raiz)));
  // "Do ambiente virtual" só quando é: --python pode ter dado outro, e a resposta não à pergunta
  // do ambiente escolhe o próprio interpretador do instalador.
  log(ambiente_virtual_de(py) ? formatar_texto<tx::PYTHON_DO_VENV>(py)
                              : formatar_texto<tx::RESUMO_INTERPRETADOR>(py));
  log(texto_tabela(tx::RESUMO_COMO_INICIAR));
  log(formatar_texto<tx::RESUMO_COMANDO>(cmd));
  log(texto_tabela(tx::RESUMO_ENCERRAR));
  if (!sim_nao(texto_tabela(tx::INICIAR_TRELM_AGORA), false)) return;
  log(texto_tabela(tx::INICIANDO_TRELM));
  executar({py, "-m", texto_tabela(tx::MODULO_STREAMLIT), texto_tabela(tx::COMANDO_STREAMLIT_RUN),
            constantes().OBRIGATORIOS.at(0)},
           raiz);
}

}  // namespace trelm
