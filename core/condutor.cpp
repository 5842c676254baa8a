// O condutor de uma instalação: as oito etapas em ordem, cada uma com seu banner, e os portões
// que decidem quais rodam (modo escolhido, PostgreSQL encontrado, conexão testada). Não trata
// erro nenhum: Abortar de qualquer etapa encerra a execução em main.
#include "core/instalador.h"

namespace trelm {

namespace {

// A verdade de um valor JSON como o Python a vê: nada, falso, zero e vazios são falsos.
bool verdadeiro(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return j.get<bool>();
    case Json::value_t::number_integer:
      return j.get<long long>() != 0;
    case Json::value_t::number_unsigned:
      return j.get<unsigned long long>() != 0;
    case Json::value_t::number_float:
      return j.get<double>() != 0.0;
    case Json::value_t::string:
      return !j.get_ref<const std::string&>().empty();
    case Json::value_t::binary:
      return !j.get_binary().empty();
    case Json::value_t::object:
    case Json::value_t::array:
      return !j.empty();
  }
  return false;
}

// A versão instalada para mostrar: o texto da entrada, ou "?" quando ela falta ou está vazia.
std::string versao_instalada(const Json& man) {
  auto it = man.find(T(tx::CHAVE_VERSAO));
  if (it == man.end() || !verdadeiro(*it)) return "?";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_boolean()) return "True";
  return it->dump();
}

}  // namespace

int _instalar(const fs::path& raiz, const Args& a, const Etapas& e) {
  log(F<tx::INICIO_RAIZ>(texto_caminho(raiz),
                         T(eh_windows() ? tx::ROTULO_WINDOWS : tx::ROTULO_LINUX)));
  const InterpretadorAtual& eu = interpretador_atual();
  log(F<tx::INICIO_PYTHON>(eu.caminho, eu.maior, eu.menor));

  Json lido = ler_json(raiz / caminho_de(K().ARQUIVO_MANIFEST));
  // Só um objeto com conteúdo é um produto instalado; uma lista, um texto ou um número no lugar
  // do manifesto não dizem versão nenhuma e contam como manifesto ausente.
  const bool instalado = lido.is_object() && !lido.empty();
  const Json man_local = lido.is_object() ? lido : Json();
  bool completa = true;

  etapa(1, T(tx::TITULO_MODO));
  if (instalado) {
    log(F<tx::PRODUTO_INSTALADO>(versao_instalada(man_local)));
    int op = escolher(T(tx::PERGUNTA_O_QUE_FAZER),
                      {T(tx::OPCAO_SO_CONFIGURAR),
                       F<tx::OPCAO_ATUALIZACAO_COMPLETA>(K().PASTA_BACKUP), T(tx::OPCAO_SAIR)},
                      1);
    if (op == 3) return 0;
    completa = op == 2;
    if (completa) {
      log(T(tx::AVISO_ATUALIZACAO));
      if (!sim_nao(T(tx::CONFIRMAR_ATUALIZACAO), true)) throw Abortar(T(tx::ATUALIZACAO_CANCELADA));
    }
  }
  std::optional<std::string> pacote;
  if (completa) pacote = e.localizar_pacote(raiz, a.pacote);

  etapa(2, T(tx::TITULO_PYTHON));
  const std::string py = e.escolher_python(raiz, a.python);

  if (completa) {
    etapa(3, T(tx::TITULO_ARQUIVOS));
    e.garantir_cryptography(py);
    e.instalar_arquivos(py, *pacote, raiz, man_local);
  }

  etapa(4, T(tx::TITULO_REQUIREMENTS));
  const fs::path req = raiz / caminho_de(T(tx::ARQUIVO_REQUIREMENTS));
  std::error_code ec;
  if (!fs::is_regular_file(req, ec)) {
    log(T(tx::SEM_REQUIREMENTS));
  } else if (sim_nao(T(tx::PERGUNTA_REQUIREMENTS), completa)) {
    e.instalar_requirements(py, req);
  }

  etapa(5, T(tx::NOME_POSTGRES));
  const Json pg = e.etapa_postgres();
  if (pg.is_null()) {
    log(T(tx::SEM_POSTGRES));
  } else {
    etapa(6, T(tx::TITULO_CONEXAO));
    const Json c = e.etapa_conexao(py, raiz, pg, a, instalado);
    if (verdadeiro(c)) {
      e.gravar_secrets(raiz, c);
    } else {
      log(T(tx::CONEXAO_NAO_CONFIGURADA));
    }

    etapa(7, T(tx::TITULO_BANCO));
    const bool testada = verdadeiro(c) && c.is_object() && c.contains(T(tx::CHAVE_TESTADA)) &&
                         verdadeiro(c[T(tx::CHAVE_TESTADA)]);
    if (testada) {
      e.etapa_banco(py, raiz, c);
    } else {
      log(T(tx::BANCO_IGNORADO));
    }
  }

  etapa(8, T(tx::TITULO_FINAL));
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
