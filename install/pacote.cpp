// Onde está o pacote deste sistema: informado, achado na raiz ou na pasta de trabalho, ou baixado.
// O download vai, em blocos de 256 KiB, para um arquivo parcial que só no fim toma o lugar do alvo.
#include "install/pacote.h"

#include <algorithm>     // nomes de cabeçalho comparados sem caixa
#include <chrono>        // data de modificação dos candidatos
#include <cstring>       // memcpy dos blocos
#include <ctime>         // strftime
#include <exception>     // erros guardados nas funções de retorno da libcurl
#include <memory>        // unique_ptr dos recursos da libcurl
#include <optional>      // o arquivo parcial, aberto com os primeiros dados
#include <system_error>  // o disco cheio
#include <vector>

#include "install/biblioteca_curl.h"
#include "core/arquivos.h"  // espaço livre, pela costura de falhas
#include "core/gravacao.h"  // o arquivo parcial, posto no lugar do pacote só no fim
#include "core/tabela.h"
#include "core/formato.h"
#include "core/unicode.h"
#include "core/console.h"
#include "core/registro.h"
#include "core/utilidades.h"

namespace trelm {
namespace {

constexpr std::size_t BLOCO = 262144;
// O início de todo pacote (o formato é o do script de extração): a marca, e o cabeçalho inteiro
// (marca, versão, tamanho do bloco e sal) seguido de ao menos a etiqueta de um bloco.
constexpr std::string_view MARCA_PACOTE = "TRELMPAC";
constexpr std::size_t MENOR_PACOTE = 8 + 1 + 4 + 32 + 16;
// Abaixo disto (bytes por segundo) durante a espera inteira, o servidor está gotejando: o download
// é cortado, como o que para de vez.
constexpr long PISO_VELOCIDADE = 1024;

std::string mib(unsigned long long n) {
  return formatar_texto<tx::FORMATO_MIB>(static_cast<double>(n) / 1048576.0);
}

bool eh_arquivo(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

fs::path absoluto(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  return (ec ? p : a).lexically_normal();
}

std::string data_local(const fs::path& p) {
  const auto t =
      std::chrono::system_clock::to_time_t(std::chrono::file_clock::to_sys(fs::last_write_time(p)));
  const std::tm tm = hora_local(t);
  char buf[128];
  const std::size_t n =
      std::strftime(buf, sizeof buf, texto_tabela(tx::FORMATO_DATA_PACOTE).c_str(), &tm);
  return std::string(buf, n);
}

const std::string& url_download() {
  for (const auto& [rotulo, url] : constantes().URL_DOWNLOAD)
    if (rotulo == so_atual()) return url;
  throw std::out_of_range(formatar_texto<tx::DOWNLOAD_SEM_ENDERECO>(so_atual()));
}

// Nomes de cabeçalho não distinguem maiúsculas (só as do ASCII: o nome é ASCII).
bool mesmo_nome_http(std::string_view a, std::string_view b) {
  const auto baixa = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return baixa(x) == baixa(y); });
}

// O valor do cabeçalho de tamanho como o int() do Python o lê (sem sinal: um tamanho).
unsigned long long tamanho_anunciado(const std::optional<std::string>& cabecalho) {
  const std::string v = aparar(cabecalho.value_or(""));
  if (v.empty()) return 0;
  std::size_t i = v[0] == '+' ? 1 : 0;
  unsigned long long n = 0;
  bool algum = false;
  for (; i < v.size(); ++i) {
    const char c = v[i];
    if (c < '0' || c > '9' || n > (~0ULL - 9) / 10) break;
    n = n * 10 + static_cast<unsigned>(c - '0');
    algum = true;
  }
  if (!algum || i < v.size())
    throw ErroValor(
        formatar_texto<tx::TAMANHO_ANUNCIADO_INVALIDO>(texto_tabela(tx::CABECALHO_TAMANHO), v));
  return n;
}

// Estado de um download entre as funções de retorno da libcurl. Exceções não atravessam o código
// C da biblioteca: cada função de retorno guarda a sua e pede que a transferência pare.
struct Transferencia {
  fs::path destino;
  // Aberto com os primeiros dados; um download que falha deixa o que já chegou (a próxima
  // tentativa o esvazia).
  std::optional<ArquivoProvisorio> parcial;
  std::vector<char> bloco = std::vector<char>(BLOCO);
  std::string inicio;  // os primeiros bytes do corpo, para ver se ele é um pacote
  std::size_t usados = 0;
  // O cabeçalho de tamanho da resposta que está chegando (cada redirecionamento seguido manda
  // a sua antes da final).
  std::optional<std::string> cabecalho_tamanho;
  unsigned long long baixado = 0, total = 0;
  bool total_lido = false, progresso = false;
  std::exception_ptr erro;
  // Quando chegou o último byte (cabeçalho ou corpo): um corte por lentidão diz se o servidor
  // parou de vez ou só manda devagar.
  std::chrono::steady_clock::time_point ultimo_dado = std::chrono::steady_clock::now();

  // Um tamanho anunciado maior que o espaço livre é recusado antes de gravar: o disco não fica
  // cheio com um pacote que não caberia. O parcial de uma tentativa anterior vai ser esvaziado, e
  // o espaço dele conta como livre.
  void conferir_espaco() const {
    if (total == 0) return;
    const fs::path pasta = destino.parent_path().empty() ? fs::path(".") : destino.parent_path();
    fs::path antigo = destino;
    antigo += texto_tabela(tx::SUFIXO_PARCIAL);
    std::error_code ec;
    const auto tam_antigo = fs::file_size(antigo, ec);
    const unsigned long long livre = op::espaco_livre(pasta) + (ec ? 0 : tam_antigo);
    if (total > livre)
      throw std::runtime_error(
          formatar_texto<tx::DOWNLOAD_SEM_ESPACO>(mib(total), mib(livre), texto_caminho(pasta)));
  }

  void abrir() {
    if (!total_lido) {
      total = tamanho_anunciado(cabecalho_tamanho);
      total_lido = true;
      conferir_espaco();
    }
    if (parcial) return;
    parcial.emplace(destino, texto_tabela(tx::SUFIXO_PARCIAL), false,
                    ArquivoProvisorio::Sobra::Manter);
  }

  // Um bloco completo (ou o último) vai para o disco, seguido da linha de progresso.
  void gravar_bloco() {
    if (usados == 0) return;
    parcial->escrever(std::string_view(bloco.data(), usados));
    baixado += usados;
    usados = 0;
    if (total != 0) {
      console().escrever(formatar_texto<tx::PROGRESSO_DOWNLOAD>(baixado * 100 / total,
                                                                baixado >> 20, total >> 20));
      console().descarregar();
      progresso = true;
    }
  }

  // Cada linha de cabeçalho das respostas. A consulta curl_easy_header só existe desde a libcurl
  // 7.83; a função de cabeçalhos, em todas: o tamanho sai daqui, o primeiro da resposta final.
  static size_t cabecalho(char* dados, size_t um, size_t n, void* ud) {
    auto* t = static_cast<Transferencia*>(ud);
    const std::size_t tam = um * n;
    t->ultimo_dado = std::chrono::steady_clock::now();
    const std::string_view linha(dados, tam);
    if (linha.starts_with("HTTP/")) {  // a linha de estado: começa uma resposta nova
      t->cabecalho_tamanho.reset();
      return tam;
    }
    const std::size_t dois_pontos = linha.find(':');
    if (dois_pontos != std::string_view::npos && !t->cabecalho_tamanho &&
        mesmo_nome_http(linha.substr(0, dois_pontos), texto_tabela(tx::CABECALHO_TAMANHO)))
      t->cabecalho_tamanho = std::string(linha.substr(dois_pontos + 1));
    return tam;
  }

  static size_t receber(char* dados, size_t um, size_t n, void* ud) {
    auto* t = static_cast<Transferencia*>(ud);
    const std::size_t tam = um * n;
    t->ultimo_dado = std::chrono::steady_clock::now();
    try {
      t->abrir();
      if (t->inicio.size() < MENOR_PACOTE)
        t->inicio.append(dados, std::min(tam, MENOR_PACOTE - t->inicio.size()));
      std::size_t feito = 0;
      while (feito < tam) {
        const std::size_t cabe = std::min(BLOCO - t->usados, tam - feito);
        std::memcpy(t->bloco.data() + t->usados, dados + feito, cabe);
        t->usados += cabe;
        feito += cabe;
        if (t->usados == BLOCO) t->gravar_bloco();
      }
      return tam;
    } catch (...) {
      t->erro = std::current_exception();
#ifdef CURL_WRITEFUNC_ERROR
      return CURL_WRITEFUNC_ERROR;
#else
      return tam == 0 ? 1 : 0;  // qualquer valor diferente de tam encerra a transferência
#endif
    }
  }

  // Chamada pela libcurl ao menos uma vez por segundo, também enquanto espera dados: é aqui que
  // um Ctrl+C interrompe o download.
  static int andamento(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transferencia*>(ud);
    try {
      verificar_interrupcao();
      return 0;
    } catch (...) {
      t->erro = std::current_exception();
      return 1;
    }
  }
};

struct FimCurl {
  void operator()(CURL* c) const { biblioteca_curl().easy_cleanup(c); }
};
struct FimLista {
  void operator()(curl_slist* l) const { biblioteca_curl().slist_free_all(l); }
};

// O pedido à libcurl: a alça, a lista de cabeçalhos e o texto do último erro, que ela preenche.
struct Pedido {
  std::unique_ptr<CURL, FimCurl> curl;
  std::unique_ptr<curl_slist, FimLista> cabecalhos;
  char erro_curl[CURL_ERROR_SIZE] = {};
};

// Põe uma opção na alça. Uma opção que a biblioteca recusa deixaria o download diferente do
// pedido (sem espera, sem limite, sem a função que grava): melhor não baixar.
template <class V>
void definir(CURL* c, CURLoption opcao, V valor) {
  if (biblioteca_curl().easy_setopt(c, opcao, valor) != CURLE_OK)
    throw std::runtime_error(formatar_texto<tx::DOWNLOAD_OPCAO_RECUSADA>(static_cast<int>(opcao)));
}

// Só http e https, e um redirecionamento a partir de https só para https (o pacote não pode
// chegar por um caminho sem cifra depois de começar por um cifrado). As opções por nome são da
// libcurl 7.85; as antigas, por máscara, servem às anteriores (e continuam aceitas nas novas).
// Sem nenhuma das duas o download não é feito: sem elas, um redirecionamento poderia levar a
// file:// ou a qualquer outro protocolo que a biblioteca conheça.
void restringir_protocolos(CURL* c, const std::string& url) {
  const BibliotecaCurl& api = biblioteca_curl();
  const bool cifrado =
      url.size() >= 8 && mesmo_nome_http(std::string_view(url).substr(0, 8), "https://");
  if (api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      api.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, cifrado ? "https" : "http,https") == CURLE_OK)
    return;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const long http_e_https = CURLPROTO_HTTP | CURLPROTO_HTTPS;
  if (api.easy_setopt(c, CURLOPT_PROTOCOLS, http_e_https) == CURLE_OK &&
      api.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS,
                      cifrado ? static_cast<long>(CURLPROTO_HTTPS) : http_e_https) == CURLE_OK)
    return;
#pragma GCC diagnostic pop
  throw std::runtime_error(texto_tabela(tx::DOWNLOAD_SEM_RESTRICAO));
}

// Cria a alça e põe nela o endereço, os cabeçalhos, as esperas e as funções de retorno.
void preparar(Pedido& p, Transferencia& t, const std::string& url, long espera) {
  const BibliotecaCurl& api = biblioteca_curl();
  p.curl.reset(api.easy_init());
  if (!p.curl) throw std::runtime_error(texto_tabela(tx::DOWNLOAD_NAO_INICIOU));
  p.cabecalhos.reset(api.slist_append(nullptr, (texto_tabela(tx::NOME_CABECALHO_PEDIDO) + ": " +
                                                texto_tabela(tx::VALOR_CABECALHO_PEDIDO))
                                                   .c_str()));
  // O único cabeçalho do pedido é o do tx::NOME_CABECALHO_PEDIDO; tira o Accept que a libcurl
  // poria.
  p.cabecalhos.reset(api.slist_append(p.cabecalhos.release(), "Accept:"));

  CURL* c = p.curl.get();
  definir(c, CURLOPT_ERRORBUFFER, p.erro_curl);
  definir(c, CURLOPT_URL, url.c_str());
  definir(c, CURLOPT_HTTPHEADER, p.cabecalhos.get());
  restringir_protocolos(c, url);
  definir(c, CURLOPT_FOLLOWLOCATION, 1L);
  definir(c, CURLOPT_MAXREDIRS, 10L);
  definir(c, CURLOPT_FAILONERROR, 1L);
  definir(c, CURLOPT_CONNECTTIMEOUT, espera);
  // `espera` segundos abaixo do piso (sem nenhum byte, ou gotejando) encerram o download.
  definir(c, CURLOPT_LOW_SPEED_LIMIT, PISO_VELOCIDADE);
  definir(c, CURLOPT_LOW_SPEED_TIME, espera);
  definir(c, CURLOPT_NOSIGNAL, 1L);
  definir(c, CURLOPT_BUFFERSIZE, static_cast<long>(BLOCO));
  definir(c, CURLOPT_HEADERFUNCTION, &Transferencia::cabecalho);
  definir(c, CURLOPT_HEADERDATA, &t);
  definir(c, CURLOPT_WRITEFUNCTION, &Transferencia::receber);
  definir(c, CURLOPT_WRITEDATA, &t);
  definir(c, CURLOPT_XFERINFOFUNCTION, &Transferencia::andamento);
  definir(c, CURLOPT_XFERINFODATA, &t);
  definir(c, CURLOPT_NOPROGRESS, 0L);
}

// O motivo de uma falha da libcurl em palavras do usuário; o texto dela, em inglês, vai só ao
// arquivo de registro, para quem investigar.
std::string motivo_da_falha(CURL* c, CURLcode rc, const char* erro_curl, long espera,
                            std::chrono::steady_clock::time_point ultimo_dado) {
  const BibliotecaCurl& api = biblioteca_curl();
  registrar(formatar_texto<tx::DETALHE_DOWNLOAD>(static_cast<int>(rc),
                                                 erro_curl[0] ? erro_curl : api.easy_strerror(rc)));
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return texto_tabela(tx::DOWNLOAD_SEM_NOME_SERVIDOR);
    case CURLE_COULDNT_RESOLVE_PROXY:
      return texto_tabela(tx::DOWNLOAD_SEM_NOME_PROXY);
    case CURLE_COULDNT_CONNECT:
      return texto_tabela(tx::DOWNLOAD_CONEXAO_RECUSADA);
    case CURLE_OPERATION_TIMEDOUT: {
      // A libcurl confere a velocidade uma vez por segundo: parado é nada durante a espera toda.
      const auto parado = std::chrono::steady_clock::now() - ultimo_dado;
      if (parado >= std::chrono::seconds(espera) - std::chrono::milliseconds(1500))
        return formatar_texto<tx::DOWNLOAD_SEM_RESPOSTA>(espera);
      return formatar_texto<tx::DOWNLOAD_LENTO>(PISO_VELOCIDADE, espera);
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CIPHER:
    case CURLE_USE_SSL_FAILED:
      return texto_tabela(tx::DOWNLOAD_TLS_FALHOU);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return texto_tabela(tx::DOWNLOAD_CERTIFICADO_RECUSADO);
    case CURLE_HTTP_RETURNED_ERROR: {
      long status = 0;
      api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
      return formatar_texto<tx::DOWNLOAD_ERRO_HTTP>(status);
    }
    case CURLE_UNSUPPORTED_PROTOCOL:
      return texto_tabela(tx::DOWNLOAD_PROTOCOLO_RECUSADO);
    case CURLE_TOO_MANY_REDIRECTS:
      return texto_tabela(tx::DOWNLOAD_REDIRECIONAMENTOS_DEMAIS);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return texto_tabela(tx::DOWNLOAD_CONEXAO_CAIU);
    case CURLE_URL_MALFORMAT:
      return texto_tabela(tx::DOWNLOAD_ENDERECO_INVALIDO);
    default:
      return formatar_texto<tx::DOWNLOAD_OUTRO_ERRO>(static_cast<int>(rc));
  }
}

// Relança o erro em curso. Num disco cheio o arquivo parcial é apagado (nada retomaria dele num
// disco sem espaço, e ele só deixaria o disco cheio) e o erro sai em palavras; os demais, como
// vieram.
[[noreturn]] void relancar_em_palavras(Transferencia& t) {
  try {
    throw;
  } catch (const fs::filesystem_error& e) {
    if (e.code() != std::errc::no_space_on_device) throw;
    std::error_code ec;
    if (t.parcial) t.parcial->descartar(ec);
    throw std::runtime_error(formatar_texto<tx::DOWNLOAD_DISCO_CHEIO>(texto_caminho(e.path1())));
  }
}

// Roda a transferência até o fim e confere a resposta: o arquivo parcial sai daqui completo e
// no disco, ou com a exceção que parou o download.
void transferir(Pedido& p, Transferencia& t, long espera) {
  const BibliotecaCurl& api = biblioteca_curl();
  CURL* c = p.curl.get();
  const CURLcode rc = api.easy_perform(c);
  try {
    if (t.erro) std::rethrow_exception(t.erro);
    if (rc != CURLE_OK && rc != CURLE_PARTIAL_FILE)
      throw std::runtime_error(motivo_da_falha(c, rc, p.erro_curl, espera, t.ultimo_dado));
    // Os erros (400 em diante) já param a transferência; uma resposta final fora de 2xx que não
    // é erro nem redirecionamento seguido (um 304, um 300 sem Location) também não traz o pacote.
    long status = 0;
    api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status != 0 && (status < 200 || status > 299)) {
      if (t.parcial) {
        std::error_code ec;
        t.parcial->descartar(ec);
      }
      throw std::runtime_error(formatar_texto<tx::DOWNLOAD_ERRO_HTTP>(status));
    }
    t.abrir();  // corpo vazio: o arquivo parcial existe, vazio
    // Um corpo menor que o tamanho anunciado cai na conferência de tamanho de concluir().
    if (rc == CURLE_PARTIAL_FILE && t.total == 0)
      throw std::runtime_error(motivo_da_falha(c, rc, p.erro_curl, espera, t.ultimo_dado));
    t.gravar_bloco();
    t.parcial->fechar();
  } catch (...) {
    // A linha de progresso não tem quebra: o aviso que vem a seguir começa numa linha nova.
    if (t.progresso) console().escrever("\n");
    relancar_em_palavras(t);
  }
  console().escrever("\n");
}

// Um corpo que não começa como um pacote (uma página de erro servida com 200, um corpo cortado
// por um Content-Length pequeno demais) não pode virar o pacote que as próximas execuções acham.
void conferir_se_eh_pacote(Transferencia& t, const std::string& url) {
  if (t.inicio.size() >= MENOR_PACOTE && t.inicio.starts_with(MARCA_PACOTE)) return;
  t.parcial->descartar();
  const std::size_t ini = t.inicio.find_first_not_of(" \t\r\n");
  const std::string como = ini != std::string::npos && t.inicio[ini] == '<'
                               ? texto_tabela(tx::CORPO_PAGINA_WEB)
                               : formatar_texto<tx::CORPO_NAO_PACOTE>(t.baixado);
  throw std::runtime_error(formatar_texto<tx::DOWNLOAD_NAO_EH_PACOTE>(url, como));
}

// Confere o tamanho recebido contra o anunciado e o início do corpo, e põe o arquivo parcial no
// lugar do destino.
std::string concluir(Transferencia& t, const fs::path& destino, const std::string& url) {
  if (t.total != 0 && t.baixado != t.total) {
    t.parcial->descartar();
    throw Abortar(formatar_texto<tx::TAMANHO_DIFERENTE>(t.baixado, t.total));
  }
  conferir_se_eh_pacote(t, url);
  t.parcial->colocar_no_lugar();
  log(formatar_texto<tx::DOWNLOAD_CONCLUIDO>(texto_caminho(destino)));
  return texto_caminho(destino);
}

}  // namespace

std::string _baixar(const fs::path& destino, const std::string& url, long espera) {
  log(formatar_texto<tx::BAIXANDO_PACOTE>(url));
  Pedido pedido;
  Transferencia t;
  t.destino = destino;
  preparar(pedido, t, url, espera);
  transferir(pedido, t, espera);
  return concluir(t, destino, url);
}

std::string baixar_pacote(const fs::path& destino) { return _baixar(destino, url_download(), 60); }

std::vector<fs::path> candidatos_pacote(const fs::path& raiz) {
  const fs::path nome = caminho_de(formatar_texto<tx::NOME_PACOTE>(so_atual()));
  return {raiz / nome, raiz / caminho_de(constantes().PASTA_UPDATE) / nome};
}

std::string _localizar_pacote(const fs::path& raiz, const std::optional<std::string>& informado,
                              const std::function<std::string(const fs::path&)>& baixar) {
  const std::string nome = formatar_texto<tx::NOME_PACOTE>(so_atual());
  if (informado && !informado->empty()) {
    const fs::path p = absoluto(caminho_de(*informado));
    if (eh_arquivo(p)) return texto_caminho(p);
    throw Abortar(formatar_texto<tx::PACOTE_INFORMADO_AUSENTE>(texto_caminho(p)));
  }

  for (const fs::path& p : candidatos_pacote(raiz)) {
    if (!eh_arquivo(p)) continue;
    log(formatar_texto<tx::PACOTE_ENCONTRADO>(
        texto_caminho(p), static_cast<double>(fs::file_size(p)) / 1048576.0, data_local(p)));
    if (sim_nao(texto_tabela(tx::USAR_PACOTE), true)) return texto_caminho(p);
  }

  const std::string& rotulo_outro =
      eh_windows() ? texto_tabela(tx::SO_LINUX) : texto_tabela(tx::SO_WINDOWS);
  const std::string outro = formatar_texto<tx::NOME_PACOTE>(rotulo_outro);
  if (eh_arquivo(raiz / caminho_de(outro)))
    log(formatar_texto<tx::PACOTE_DE_OUTRO_SISTEMA>(
        outro, eh_windows() ? texto_tabela(tx::ROTULO_LINUX) : texto_tabela(tx::ROTULO_WINDOWS),
        nome));

  const int padrao = estado().nao_interativo ? 3 : 1;
  for (;;) {
    const int op =
        escolher(formatar_texto<tx::MENU_PACOTE>(nome),
                 {formatar_texto<tx::OPCAO_BAIXAR>(url_download()),
                  texto_tabela(tx::OPCAO_INFORMAR_CAMINHO), texto_tabela(tx::OPCAO_SAIR)},
                 padrao);
    if (op == 1) {
      try {
        return baixar(raiz / caminho_de(nome));
      } catch (const Abortar&) {
        throw;
      } catch (const std::exception& e) {
        log(formatar_texto<tx::DOWNLOAD_FALHOU>(e.what()));
      }
    } else if (op == 2) {
      std::string caminho = perguntar_caminho(texto_tabela(tx::PERGUNTA_CAMINHO_PACOTE));
      const auto ini = caminho.find_first_not_of('"');
      caminho = ini == std::string::npos
                    ? std::string()
                    : caminho.substr(ini, caminho.find_last_not_of('"') - ini + 1);
      if (!caminho.empty()) {
        const fs::path p = absoluto(caminho_de(caminho));
        if (eh_arquivo(p)) return texto_caminho(p);
      }
      log(formatar_texto<tx::CAMINHO_SEM_ARQUIVO>(caminho));
    } else {
      throw Abortar(texto_tabela(tx::SEM_PACOTE));
    }
  }
}

std::string localizar_pacote(const fs::path& raiz, const std::optional<std::string>& informado) {
  return _localizar_pacote(raiz, informado, baixar_pacote);
}

}  // namespace trelm
