// A tabela de textos embutida (_QV_P), a chave do pacote e as constantes do módulo montadas da
// tabela na carga. Os índices têm nomes gerados: tx::PROGRESSO_DOWNLOAD é o texto 98.
#pragma once

#include <set>  // IGNORAR
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base.h"
#include "textos.h"  // gerado: tx::NOME, tx::ARIDADE

namespace trelm {

// Decodifica o texto armazenado nas sete etapas (base85 RFC 1924, XOR com a chave, zlib, UTF-8,
// JSON, lista de cadeias). Lança ErroValor com a causa em qualquer falha.
std::vector<std::string> decodificar_tabela(std::string_view armazenado, const Chave& chave);
// As duas primeiras camadas da decodificação, também vistas do Python (_qv_b e _qv_z): base85
// da RFC 1924 para bytes e um fluxo zlib inflado; ErroValor com a causa quando não dá.
std::string base85_para_bytes(std::string_view texto);
std::string inflar(const std::string& dados);
// Carrega a tabela embutida uma única vez (na importação do módulo). Lança como acima, e
// ErroValor se houver menos de tx::TOTAL entradas.
void carregar_tabela();
const std::vector<std::string>& tabela();  // _QV_P
// Texto N da tabela; std::out_of_range quando não existe.
const std::string& texto_tabela(int n);
// A chave do pacote: 32 bytes, um valor novo a cada chamada.
Chave _chave_pacote();

// Um passo de COMANDOS_PG_LINUX: o comando e se uma falha dele é tolerada.
struct PassoPg {
  Comando cmd;
  bool tolerada;
};

// As constantes do módulo, com os nomes que o instalador usa.
struct Constantes {
  std::vector<std::pair<std::string, std::string>> URL_DOWNLOAD;  // rótulo do sistema -> endereço
  std::string PASTA_UPDATE, PASTA_BACKUP, PASTA_ESTAGIO, PREFIXO_ANTIGO, ARQUIVO_LOG,
      ARQUIVO_MANIFEST;
  std::vector<std::string> OBRIGATORIOS, PASTAS_STREAMLIT;
  std::set<std::string> IGNORAR;
  std::string PG_WINGET_ID, PG_DOWNLOAD, MARCA;
  std::vector<std::string> CHAVES_CONEXAO;
  std::string PARAM_INICIALIZACAO;
  std::vector<std::string> HOSTS_LOCAIS;
  std::vector<std::pair<std::string, std::vector<PassoPg>>> COMANDOS_PG_LINUX;
  std::string HELPER_EXTRAIR, HELPER_BANCO;
};
inline constexpr int MAX_BACKUPS = 10;
inline constexpr int PG_PORTA = 5432;
// As constantes; válidas depois de carregar_tabela().
const Constantes& constantes();

}  // namespace trelm
