// Onde está o pacote deste sistema: informado, achado na raiz ou na pasta de trabalho, ou baixado.
// O download vai, em blocos de 256 KiB, para um arquivo parcial que só no fim toma o lugar do alvo.
#include "install/pacote.h"

#include <chrono>     // data de modificação dos candidatos
#include <cstring>    // memcpy dos blocos
#include <ctime>      // strftime
#include <exception>  // erros guardados nas funções de retorno da libcurl
#include <memory>     // unique_ptr dos recursos da libcurl
#include <optional>   // o arquivo parcial, aberto com os primeiros dados
#include <vector>

#include "install/biblioteca_curl.h"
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
  throw std::out_of_range("URL_DOWNLOAD sem o sistema " + so_atual());
}

// O valor do cabeçalho de tamanho como o int() do Python o lê (sem sinal: um tamanho).
unsigned long long tamanho_anunciado(CURL* curl) {
  curl_header* h = nullptr;
  if (biblioteca_curl().easy_header(curl, texto_tabela(tx::CABECALHO_TAMANHO).c_str(), 0,
                                    CURLH_HEADER, -1, &h) != CURLHE_OK ||
      h == nullptr)
    return 0;
  const std::string v = aparar(h->value ? h->value : "");
  if (v.empty()) return 0;
  std::size_t i = v[0] == '+' ? 1 : 0;
  unsigned long long n = 0;
  bool algum = false;
  for (; i < v.size(); ++i) {
    const char c = v[i];
    if (c < '0' || c > '9') throw ErroValor(texto_tabela(tx::CABECALHO_TAMANHO) + ": '" + v + "'");
    if (n > (~0ULL - 9) / 10)
      throw ErroValor(texto_tabela(tx::CABECALHO_TAMANHO) + ": '" + v + "'");
    n = n * 10 + static_cast<unsigned>(c - '0');
    algum = true;
  }
  if (!algum) throw ErroValor(texto_tabela(tx::CABECALHO_TAMANHO) + ": '" + v + "'");
  return n;
}

// Estado de um download entre as funções de retorno da libcurl. Exceções não atravessam o código
// C da biblioteca: cada função de retorno guarda a sua e pede que a transferência pare.
struct Transferencia {
  CURL* curl = nullptr;
  fs::path destino;
  // Aberto com os primeiros dados; um download que falha deixa o que já chegou (a próxima
  // tentativa o esvazia).
  std::optional<ArquivoProvisorio> parcial;
  std::vector<char> bloco = std::vector<char>(BLOCO);
  std::string inicio;  // os primeiros bytes do corpo, para ver se ele é um pacote
  std::size_t usados = 0;
  unsigned long long baixado = 0, total = 0;
  bool total_lido = false, progresso = false;
  std::exception_ptr erro;

  void abrir() {
    if (!total_lido) {
      total = tamanho_anunciado(curl);
      total_lido = true;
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

  static size_t receber(char* dados, size_t um, size_t n, void* ud) {
    auto* t = static_cast<Transferencia*>(ud);
    const std::size_t tam = um * n;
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

// Cria a alça e põe nela o endereço, os cabeçalhos, as esperas e as funções de retorno.
void preparar(Pedido& p, Transferencia& t, const std::string& url, long espera) {
  const BibliotecaCurl& api = biblioteca_curl();
  p.curl.reset(api.easy_init());
  if (!p.curl) throw std::runtime_error("curl_easy_init");
  p.cabecalhos.reset(api.slist_append(nullptr, (texto_tabela(tx::NOME_CABECALHO_PEDIDO) + ": " +
                                                texto_tabela(tx::VALOR_CABECALHO_PEDIDO))
                                                   .c_str()));
  // O único cabeçalho do pedido é o do tx::NOME_CABECALHO_PEDIDO; tira o Accept que a libcurl
  // poria.
  p.cabecalhos.reset(api.slist_append(p.cabecalhos.release(), "Accept:"));

  t.curl = p.curl.get();
  CURL* c = p.curl.get();
  api.easy_setopt(c, CURLOPT_URL, url.c_str());
  api.easy_setopt(c, CURLOPT_HTTPHEADER, p.cabecalhos.get());
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  api.easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  api.easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  api.easy_setopt(c, CURLOPT_CONNECTTIMEOUT, espera);
  // Uma leitura que fica `espera` segundos sem nenhum byte encerra o download.
  api.easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  api.easy_setopt(c, CURLOPT_LOW_SPEED_TIME, espera);
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(BLOCO));
  api.easy_setopt(c, CURLOPT_ERRORBUFFER, p.erro_curl);
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transferencia::receber);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &t);
  api.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Transferencia::andamento);
  api.easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  api.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
}

// Roda a transferência até o fim e confere a resposta: o arquivo parcial sai daqui completo e
// no disco, ou com a exceção que parou o download.
void transferir(Pedido& p, Transferencia& t) {
  const BibliotecaCurl& api = biblioteca_curl();
  CURL* c = p.curl.get();
  const CURLcode rc = api.easy_perform(c);
  try {
    if (t.erro) std::rethrow_exception(t.erro);
    const std::string motivo = p.erro_curl[0] ? std::string(p.erro_curl) : api.easy_strerror(rc);
    if (rc != CURLE_OK && rc != CURLE_PARTIAL_FILE) throw std::runtime_error(motivo);
    // Os erros (400 em diante) já param a transferência; uma resposta final fora de 2xx que não
    // é erro nem redirecionamento seguido (um 304, um 300 sem Location) também não traz o pacote.
    long status = 0;
    api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status != 0 && (status < 200 || status > 299)) {
      if (t.parcial) {
        std::error_code ec;
        t.parcial->descartar(ec);
      }
      throw std::runtime_error("o servidor respondeu " + std::to_string(status) +
                               " em vez do pacote");
    }
    t.abrir();  // corpo vazio: o arquivo parcial existe, vazio
    // Um corpo menor que o tamanho anunciado cai na conferência de tamanho de concluir().
    if (rc == CURLE_PARTIAL_FILE && t.total == 0) throw std::runtime_error(motivo);
    t.gravar_bloco();
    t.parcial->fechar();
  } catch (...) {
    // A linha de progresso não tem quebra: o aviso que vem a seguir começa numa linha nova.
    if (t.progresso) console().escrever("\n");
    throw;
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
                               ? "parece uma página da web"
                               : std::to_string(t.baixado) + " bytes que não são de um pacote";
  throw std::runtime_error("o que veio de " + url + " não é um pacote do Trelm (" + como +
                           ") e foi apagado; confira o endereço ou informe o caminho do pacote");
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
  transferir(pedido, t);
  return concluir(t, destino, url);
}

std::string baixar_pacote(const fs::path& destino) { return _baixar(destino, url_download(), 60); }

std::string _localizar_pacote(const fs::path& raiz, const std::optional<std::string>& informado,
                              const std::function<std::string(const fs::path&)>& baixar) {
  const std::string nome = formatar_texto<tx::NOME_PACOTE>(so_atual());
  if (informado && !informado->empty()) {
    const fs::path p = absoluto(caminho_de(*informado));
    if (eh_arquivo(p)) return texto_caminho(p);
    throw Abortar(formatar_texto<tx::PACOTE_INFORMADO_AUSENTE>(texto_caminho(p)));
  }

  for (const fs::path& p :
       {raiz / caminho_de(nome), raiz / caminho_de(constantes().PASTA_UPDATE) / caminho_de(nome)}) {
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
