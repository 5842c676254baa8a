// Etapa 7: os arquivos SQL de execução única da pasta do Streamlit, o comando de inicialização
// guardado no banco e o instalador das tasks MCP que vem no pacote.
#include <algorithm>  // ordem dos pendentes

#include "connection/conexao.h"
#include "core/json.h"
#include "core/tabela.h"
#include "core/formato.h"
#include "core/console.h"
#include "core/registro.h"
#include "core/processos.h"
#include "core/utilidades.h"

namespace trelm {

namespace {

// Os nomes terminados pelo sufixo, com a caixa exata, em ordem de texto (ponto de código).
std::vector<std::string> pendentes(const fs::path& pasta) {
  std::vector<std::string> nomes;
  // A folder that does not exist gives the same empty list as one with nothing pending; the
  // iterator below would throw on it.
  if (!fs::is_directory(pasta)) return nomes;
  const std::string& sufixo = texto_tabela(tx::SUFIXO_PENDENTE);
  for (const auto& e : fs::directory_iterator(pasta)) {
    std::string nome = texto_caminho(e.path().filename());
    if (nome.size() >= sufixo.size() && nome.ends_with(sufixo)) nomes.push_back(nome);
  }
  std::sort(nomes.begin(), nomes.end());  // bytes de UTF-8 ordenam como os pontos de código
  return nomes;
}

// Anything that is not an array counts as 0, so an answer without the list can still be reported
// with a number.
std::size_t tamanho_lista(const Json& v) { return v.is_array() ? v.size() : 0; }

}  // namespace

// The one source of this text: etapa_banco sends it to be stored and etapa_final shows it, so the
// two cannot drift apart.
std::string comando_inicializacao(const std::string& py) {
  return formatar_texto<tx::COMANDO_INICIALIZACAO>(py);
}

void etapa_banco(const std::string& py, const fs::path& raiz, const Conexao& c) {
  auto helper = [&](const Json& pedido) {
    return chamar_helper(py, constantes().HELPER_BANCO, pedido, raiz);
  };
  fs::path pasta = raiz / caminho_de(constantes().PASTAS_STREAMLIT.at(0));
  std::vector<std::string> lista = pendentes(pasta);
  // Nothing pending already counts as ready, and the step goes straight to the parameter. With
  // files pending, only an ok answer from the script sets it; a refusal or a failure leaves it
  // false.
  bool pronto = lista.empty();

  if (!lista.empty()) {
    log(formatar_texto<tx::ARQUIVOS_SQL_PENDENTES>(lista.size()));
    if (sim_nao(texto_tabela(tx::EXECUTAR_PENDENTES), true)) {
      // The request carries the root and not the names found above, which serve here only for the
      // count and the decision to ask.
      Json r =
          helper(Json{{texto_tabela(tx::PEDIDO_ACAO), texto_tabela(tx::ACAO_APLICAR_PENDENTES)},
                      {texto_tabela(tx::PEDIDO_CONEXAO), json_conexao(c)},
                      {texto_tabela(tx::PEDIDO_RAIZ), texto_caminho(raiz)}});
      // Read before looking at "ok" because both branches report it: an answer with two files
      // listed and "ok" false logs the failure and then a count of 2.
      std::size_t feitos = tamanho_lista(membro(r, texto_tabela(tx::RESPOSTA_EXECUTADOS)));
      if (verdade(membro(r, "ok"))) {
        log(formatar_texto<tx::PENDENTES_EXECUTADOS>(feitos));
        pronto = true;
      } else {
        Json arquivo = membro(r, texto_tabela(tx::RESPOSTA_ARQUIVO));
        log(formatar_texto<tx::PENDENTE_FALHOU>(
            verdade(arquivo) ? valor_de(arquivo) : Valor("?"),
            valor_de(membro(r, texto_tabela(tx::CHAVE_MENSAGEM)))));
        log(formatar_texto<tx::EXECUTADOS_ANTES_DO_ERRO>(feitos));
      }
    }
  }
  // Ends the whole step, so the parameter is not sent and the MCP tasks are not offered.
  if (!pronto) {
    log(texto_tabela(tx::BANCO_SEM_TABELAS));
    return;
  }

  std::string cmd = comando_inicializacao(py);
  Json r = helper(Json{{texto_tabela(tx::PEDIDO_ACAO), texto_tabela(tx::ACAO_GRAVAR_PARAMETRO)},
                       {texto_tabela(tx::PEDIDO_CONEXAO), json_conexao(c)},
                       {texto_tabela(tx::PEDIDO_PARAMETRO), constantes().PARAM_INICIALIZACAO},
                       {texto_tabela(tx::PEDIDO_VALOR), cmd}});
  // An ok answer has two cases: the value was written, or the existing one was kept and is shown.
  // None of the three outcomes returns, so the tasks below are offered even when the parameter
  // failed.
  if (!verdade(membro(r, "ok")))
    log(formatar_texto<tx::PARAMETRO_NAO_GRAVADO>(
        valor_de(membro(r, texto_tabela(tx::CHAVE_MENSAGEM)))));
  else if (verdade(membro(r, texto_tabela(tx::RESPOSTA_GRAVADO))))
    log(formatar_texto<tx::PARAMETRO_GRAVADO>(constantes().PARAM_INICIALIZACAO, cmd));
  else
    log(formatar_texto<tx::PARAMETRO_MANTIDO>(
        constantes().PARAM_INICIALIZACAO,
        valor_de(membro(r, texto_tabela(tx::RESPOSTA_VALOR_ATUAL)))));

  fs::path tasks = raiz / caminho_de(texto_tabela(tx::PASTA_TASKS_MCP));
  fs::path instalador = tasks / caminho_de(texto_tabela(tx::ARQUIVO_LAUNCHER));
  fs::path pacote = tasks / caminho_de(texto_tabela(tx::PACOTE_TASKS_MCP));
  // The launcher needs the package as its argument, so if either is absent the step ends without
  // asking.
  if (!fs::is_regular_file(instalador) || !fs::is_regular_file(pacote)) return;
  if (!sim_nao(texto_tabela(tx::INSTALAR_TASKS_MCP), true)) return;
  // With -I, Python ignores PYTHON* variables and the user's site-packages, so the account's
  // environment does not alter the run.
  int rc = executar({py, "-I", "-X", texto_tabela(tx::OPCAO_X_UTF8), texto_caminho(instalador),
                     texto_tabela(tx::OPCAO_PACOTE), texto_caminho(pacote)},
                    raiz);
  if (rc == 0)
    log(texto_tabela(tx::TASKS_MCP_INSTALADAS));
  else
    log(formatar_texto<tx::TASKS_MCP_FALHARAM>(rc, py));
}

}  // namespace trelm
