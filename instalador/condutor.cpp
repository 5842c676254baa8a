// O condutor de uma instalação: as oito etapas em ordem, cada uma com seu banner, e os portões
// que decidem quais rodam (modo escolhido, PostgreSQL encontrado, conexão testada). Não trata
// erro nenhum: Abortar de qualquer etapa encerra a execução em main. Antes de tudo, a trava da
// raiz e a recuperação de uma atualização que morreu no meio.
#include "core/abertura.h"  // a trava que é link
#include "core/arquivos.h"  // texto_erro
#include "core/pastas.h"    // a pasta de trabalho que é um link, recusada
#include "core/disco.h"     // a trava da raiz
#include "core/json.h"
#include "core/tabela.h"
#include "core/formato.h"
#include "core/console.h"
#include "core/registro.h"
#include "core/utilidades.h"
#include "install/diario.h"  // recuperar_transacao
#include "install/pacote.h"
#include "instalador/instalador.h"

namespace trelm {

namespace {

// A versão instalada para mostrar: o texto da entrada, ou "?" quando ela falta ou está vazia.
std::string versao_instalada(const Json& man) {
  auto it = man.find(texto_tabela(tx::CHAVE_VERSAO));
  if (it == man.end() || !verdade(*it)) return "?";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_boolean()) return "True";
  return it->dump();
}

// A trava da raiz. Sem ela não se começa; a que não abre (uma raiz só para leitura) sai como
// Abortar com a causa, não como um erro do sistema sem explicação; um link ou outra coisa no lugar
// dela, com o que fazer.
disco::Trava travar(const fs::path& trabalho) {
  const fs::path arquivo = trabalho / caminho_de(texto_tabela(tx::ARQUIVO_TRAVA));
  try {
    return disco::Trava(arquivo);
  } catch (const std::system_error& e) {
    if (e.code() == abertura::nao_arquivo_comum())
      throw Abortar(formatar_texto<tx::TRAVA_RECUSADA>(texto_caminho(arquivo)));
    throw Abortar(formatar_texto<tx::SEM_TRAVA>(texto_caminho(trabalho), op::texto_erro(e)));
  }
}

}  // namespace

int _instalar(const fs::path& raiz, const Args& a, const Etapas& e) {
  log(formatar_texto<tx::INICIO_RAIZ>(
      texto_caminho(raiz), texto_tabela(eh_windows() ? tx::ROTULO_WINDOWS : tx::ROTULO_LINUX)));
  const InterpretadorAtual& eu = interpretador_atual();
  log(formatar_texto<tx::INICIO_PYTHON>(eu.caminho, eu.maior, eu.menor));
  conferir_nomes_pg(a);

  // Dois instaladores na mesma raiz dividiriam o estágio e o diário: o segundo não começa.
  const fs::path trabalho = raiz / caminho_de(constantes().PASTA_UPDATE);
  op::exigir_pasta_de_trabalho(trabalho, true);
  const disco::Trava trava = travar(trabalho);
  if (!trava.obtida()) throw Abortar(formatar_texto<tx::OUTRO_INSTALADOR>(texto_caminho(raiz)));
  recuperar_transacao(raiz);

  Json lido = ler_json(raiz / caminho_de(constantes().ARQUIVO_MANIFEST));
  // Só um objeto com conteúdo é um produto instalado; uma lista, um texto ou um número no lugar
  // do manifesto não dizem versão nenhuma e contam como manifesto ausente.
  const bool instalado = lido.is_object() && !lido.empty();
  const Json man_local = lido.is_object() ? lido : Json();
  bool completa = true;

  etapa(1, texto_tabela(tx::TITULO_MODO));
  if (instalado) {
    log(formatar_texto<tx::PRODUTO_INSTALADO>(versao_instalada(man_local)));
    int op = escolher(texto_tabela(tx::PERGUNTA_O_QUE_FAZER),
                      {texto_tabela(tx::OPCAO_SO_CONFIGURAR),
                       formatar_texto<tx::OPCAO_ATUALIZACAO_COMPLETA>(constantes().PASTA_BACKUP),
                       texto_tabela(tx::OPCAO_SAIR)},
                      1);
    if (op == 3) return 0;
    completa = op == 2;
    // Sem perguntas o menu fica no padrão, que não usa pacote: quem deu um fica sabendo.
    if (!completa && estado().nao_interativo && a.pacote && !a.pacote->empty())
      log(formatar_texto<tx::PACOTE_NAO_USADO>(*a.pacote));
    if (completa) {
      log(texto_tabela(tx::AVISO_ATUALIZACAO));
      if (!sim_nao(texto_tabela(tx::CONFIRMAR_ATUALIZACAO), true))
        throw Abortar(texto_tabela(tx::ATUALIZACAO_CANCELADA));
    }
  }
  std::optional<std::string> pacote;
  if (completa) pacote = e.localizar_pacote(raiz, a.pacote);

  etapa(2, texto_tabela(tx::TITULO_PYTHON));
  const std::string py = e.escolher_python(raiz, a.python);

  if (completa) {
    etapa(3, texto_tabela(tx::TITULO_ARQUIVOS));
    e.garantir_cryptography(py);
    e.instalar_arquivos(py, *pacote, raiz, man_local);
  }

  etapa(4, texto_tabela(tx::TITULO_REQUIREMENTS));
  const fs::path req = raiz / caminho_de(texto_tabela(tx::ARQUIVO_REQUIREMENTS));
  std::error_code ec;
  if (!fs::is_regular_file(req, ec)) {
    log(texto_tabela(tx::SEM_REQUIREMENTS));
  } else if (sim_nao(texto_tabela(tx::PERGUNTA_REQUIREMENTS), completa)) {
    e.instalar_requirements(py, req);
  }

  etapa(5, texto_tabela(tx::NOME_POSTGRES));
  const std::optional<ResultadoPostgres> pg = e.etapa_postgres();
  if (!pg) {
    log(texto_tabela(tx::SEM_POSTGRES));
  } else {
    etapa(6, texto_tabela(tx::TITULO_CONEXAO));
    const std::optional<Conexao> c = e.etapa_conexao(py, raiz, *pg, a, instalado);
    if (c) {
      e.gravar_secrets(raiz, *c);
    } else {
      log(texto_tabela(tx::CONEXAO_NAO_CONFIGURADA));
    }

    etapa(7, texto_tabela(tx::TITULO_BANCO));
    if (c && c->testada) {
      e.etapa_banco(py, raiz, *c);
    } else {
      log(texto_tabela(tx::BANCO_IGNORADO));
    }
  }

  etapa(8, texto_tabela(tx::TITULO_FINAL));
  e.etapa_final(py, raiz);
  return 0;
}

Etapas etapas_reais() {
  Etapas e;
  e.localizar_pacote = localizar_pacote;
  e.escolher_python = escolher_python;
  e.garantir_cryptography = garantir_cryptography;
  e.instalar_arquivos = instalar_arquivos;
  e.instalar_requirements = instalar_requirements;
  e.etapa_postgres = etapa_postgres;
  e.etapa_conexao = etapa_conexao;
  e.gravar_secrets = gravar_secrets;
  e.etapa_banco = etapa_banco;
  e.etapa_final = etapa_final;
  return e;
}

int _instalar(const fs::path& raiz, const Args& a) { return _instalar(raiz, a, etapas_reais()); }

}  // namespace trelm
