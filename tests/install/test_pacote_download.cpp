// Download do pacote contra um servidor HTTP (e um TLS) de verdade em 127.0.0.1, também com uma
// libcurl que imita as antigas, e os caminhos do menu de localização, com o console roteirizado.
#include <dlfcn.h>  // a libcurl substituta, conferida por fora
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>  // o tmpfs pequeno do disco cheio
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "comum/apoio.h"
#include "comum/console_roteiro.h"
#include "install/pacote.h"
#include "install/biblioteca_curl.h"  // a troca pela libcurl substituta
#include "core/arquivos.h"
#include "core/tabela.h"
#include "core/formato.h"
#include "core/console.h"
#include "core/utilidades.h"

namespace trelm {
namespace {

// Servidor de teste: cada caminho faz um dos comportamentos que o download precisa enfrentar.
// Com os argumentos CERTIFICADO CHAVE ENDERECO, fala TLS e /parahttp redireciona para o
// ENDERECO em texto claro.
constexpr const char* SERVIDOR = R"PY(
import http.server, json, ssl, sys, time

# O início de um pacote (marca e o resto do cabeçalho), depois bytes que se conferem um a um.
CABECALHO = b"TRELMPAC" + bytes(37)

def corpo(n):
    base = bytes(range(256))
    return (CABECALHO + base * (n // 256 + 1))[:n]

class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a):
        pass
    def cabecalhos(self, extra):
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
    def do_GET(self):
        caminho, _, q = self.path.partition("?")
        n = int(q) if q else 0
        if caminho == "/normal":
            self.send_response(200)
            self.cabecalhos([("Content-Length", str(n))])
            self.wfile.write(corpo(n))
        elif caminho == "/semtamanho":
            self.send_response(200)
            self.cabecalhos([("Connection", "close")])
            self.wfile.write(corpo(n))
            self.close_connection = True
        elif caminho == "/curto":
            self.send_response(200)
            self.cabecalhos([("Content-Length", str(n)), ("Connection", "close")])
            self.wfile.write(corpo(n // 2))
            self.close_connection = True
        elif caminho == "/longo":
            dados = corpo(n + 1000)
            self.send_response(200)
            self.cabecalhos([("Content-Length", str(n)), ("Transfer-Encoding", "chunked")])
            self.wfile.write(b"%x\r\n" % len(dados) + dados + b"\r\n0\r\n\r\n")
        elif caminho == "/invalido":
            self.send_response(200)
            self.cabecalhos([("Content-Length", "muitos"), ("Connection", "close")])
            self.wfile.write(b"abc")
            self.close_connection = True
        elif caminho == "/redirecionar":
            self.send_response(302)
            self.cabecalhos([("Location", "/normal?%d" % n), ("Content-Length", "0")])
        elif caminho == "/paraftp":
            self.send_response(302)
            self.cabecalhos([("Location", "ftp://127.0.0.1:%d/pacote" % self.server.server_address[1]),
                             ("Content-Length", "0")])
        elif caminho == "/parahttp":
            self.send_response(302)
            self.cabecalhos([("Location", sys.argv[3] + "/normal?%d" % n), ("Content-Length", "0")])
        elif caminho == "/parar":
            self.send_response(200)
            self.cabecalhos([("Content-Length", str(n))])
            self.wfile.write(corpo(1000))
            self.wfile.flush()
            time.sleep(120)
        elif caminho == "/gotejar":
            self.send_response(200)
            self.cabecalhos([("Content-Length", str(n))])
            self.wfile.write(CABECALHO)
            for i in range(200):
                self.wfile.write(b"abc")
                self.wfile.flush()
                time.sleep(1)
        elif caminho == "/infinito":
            self.send_response(200)
            self.cabecalhos([("Connection", "close")])
            bloco = corpo(1 << 20)
            while True:
                self.wfile.write(bloco)
        elif caminho == "/naomodificado":
            self.send_response(304)
            self.end_headers()
        elif caminho == "/pagina":
            dados = b"<!DOCTYPE html><html><body>Em manuten\xc3\xa7\xc3\xa3o</body></html>"
            self.send_response(200)
            self.cabecalhos([("Content-Length", str(len(dados)))])
            self.wfile.write(dados)
        elif caminho == "/eco":
            dados = CABECALHO + json.dumps(dict(self.headers.items())).encode()
            self.send_response(200)
            self.cabecalhos([("Content-Length", str(len(dados)))])
            self.wfile.write(dados)
        else:
            self.send_error(404)

class S(http.server.ThreadingHTTPServer):
    daemon_threads = True
    # Um download que para no meio fecha a conexão: isso não é um erro do servidor.
    def handle_error(self, request, client_address):
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)

s = S(("127.0.0.1", 0), H)
if len(sys.argv) > 3:
    contexto = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    contexto.load_cert_chain(sys.argv[1], sys.argv[2])
    s.socket = contexto.wrap_socket(s.socket, server_side=True)
print(s.server_address[1], flush=True)
s.serve_forever()
)PY";

// O mesmo corpo que o servidor manda: o início de um pacote e depois 0, 1, ..., 255, 0, ...
constexpr std::size_t CABECALHO = 45;
std::string corpo(std::size_t n) {
  std::string s = std::string("TRELMPAC") + std::string(CABECALHO - 8, '\0');
  for (std::size_t i = 0; s.size() < n + 256; ++i) s += static_cast<char>(i % 256);
  return s.substr(0, n);
}

using teste::ler_arquivo;

void gravar(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// O script do servidor rodando num processo filho, até o fim do objeto.
class ProcessoServidor {
 public:
  // A porta em que ele atende; vazia quando não subiu.
  std::string iniciar(const fs::path& dir, const std::vector<std::string>& argumentos) {
    fs::create_directories(dir);
    gravar(dir / "servidor.py", SERVIDOR);
    const std::string script = (dir / "servidor.py").string();
    std::vector<const char*> argv = {TRELM_PYTHON, "-u", script.c_str()};
    for (const auto& a : argumentos) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    int canal[2];
    if (pipe(canal) != 0) return "";
    pid_ = fork();
    if (pid_ == 0) {
      dup2(canal[1], 1);
      close(canal[0]);
      execv(TRELM_PYTHON, const_cast<char* const*>(argv.data()));
      _exit(127);
    }
    close(canal[1]);
    std::string porta;
    char c;
    while (read(canal[0], &c, 1) == 1 && c != '\n') porta += c;
    close(canal[0]);
    return porta;
  }
  ~ProcessoServidor() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

// Um servidor por executável: sobe na primeira vez, termina no fim dos testes.
class Servidor : public ::testing::Environment {
 public:
  static inline std::string base;
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("trelm-http-" + std::to_string(getpid()));
    processo_ = std::make_unique<ProcessoServidor>();
    const std::string porta = processo_->iniciar(dir_, {});
    ASSERT_FALSE(porta.empty()) << "o servidor de teste não subiu";
    base = "http://127.0.0.1:" + porta;
  }
  void TearDown() override {
    processo_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  std::unique_ptr<ProcessoServidor> processo_;
  fs::path dir_;
};
const auto* const g_servidor = ::testing::AddGlobalTestEnvironment(new Servidor);

class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    raiz_ = fs::temp_directory_path() /
            ("trelm-download-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(raiz_);
    fs::create_directories(raiz_ / constantes().PASTA_UPDATE);
    estado() = Estado{};
    nome_ = formatar_texto<tx::NOME_PACOTE>(so_atual());
    destino_ = raiz_ / nome_;
    parcial_ = destino_;
    parcial_ += texto_tabela(tx::SUFIXO_PARCIAL);
  }
  void TearDown() override {
    definir_gancho_interrupcao([] { return false; });
    estado() = Estado{};
    fs::remove_all(raiz_);
  }
  static std::string url(const std::string& caminho) { return Servidor::base + caminho; }
  static std::size_t contar(const std::string& s, const std::string& p) {
    std::size_t n = 0;
    for (auto i = s.find(p); i != std::string::npos; i = s.find(p, i + 1)) ++n;
    return n;
  }

  fs::path raiz_, destino_, parcial_;
  std::string nome_;
};

TEST_F(Download, CorpoCompletoEmBlocosComProgressoPorBloco) {
  teste::ConsoleRoteiro c;
  const std::size_t n = 3 * 1048576 + 1000;  // 12 blocos cheios de 256 KiB e um resto
  gravar(destino_, "pacote antigo");
  EXPECT_EQ(_baixar(destino_, url("/normal?" + std::to_string(n)), 60), destino_.string());
  EXPECT_EQ(ler_arquivo(destino_), corpo(n));
  EXPECT_FALSE(fs::exists(parcial_));
  EXPECT_EQ(contar(c.saida, "\r"), 13u);
  EXPECT_NE(c.saida.find(formatar_texto<tx::PROGRESSO_DOWNLOAD>(100, 3, 3) + "\n"),
            std::string::npos);
  EXPECT_NE(c.saida.find(formatar_texto<tx::PROGRESSO_DOWNLOAD>(8, 0, 3)),
            std::string::npos);  // 1º bloco
  EXPECT_NE(c.saida.find(formatar_texto<tx::BAIXANDO_PACOTE>(url("/normal?" + std::to_string(n)))),
            std::string::npos);
  EXPECT_NE(c.saida.find(formatar_texto<tx::DOWNLOAD_CONCLUIDO>(destino_.string())),
            std::string::npos);
}

TEST_F(Download, SemTamanhoAnunciadoOuZeroNaoHaProgressoNemConferencia) {
  struct Caso {
    std::string caminho;
    std::size_t tamanho;
  };
  for (const Caso& k :
       {Caso{"/semtamanho?700000", 700000}, Caso{"/normal?0", 0}, Caso{"/semtamanho?0", 0}}) {
    SCOPED_TRACE(k.caminho);
    teste::ConsoleRoteiro c;
    fs::remove(destino_);
    if (k.tamanho == 0) {  // um corpo vazio não é um pacote: nada fica no lugar
      EXPECT_THROW(_baixar(destino_, url(k.caminho), 60), std::runtime_error);
      EXPECT_FALSE(fs::exists(destino_));
      EXPECT_FALSE(fs::exists(parcial_));
    } else {
      _baixar(destino_, url(k.caminho), 60);
      EXPECT_EQ(ler_arquivo(destino_), corpo(k.tamanho));
    }
    EXPECT_EQ(contar(c.saida, "\r"), 0u);
    EXPECT_NE(c.saida.find("\n\n"), std::string::npos) << c.saida;  // a linha vazia do fim
  }
}

TEST_F(Download, TamanhoDiferenteDoAnunciadoAbortaEApagaOParcial) {
  struct Caso {
    std::string caminho;
    unsigned long long recebidos, anunciados;
  };
  for (const Caso& k :
       {Caso{"/curto?600000", 300000, 600000}, Caso{"/longo?600000", 601000, 600000}}) {
    SCOPED_TRACE(k.caminho);
    teste::ConsoleRoteiro c;
    gravar(destino_, "pacote antigo");
    try {
      _baixar(destino_, url(k.caminho), 60);
      ADD_FAILURE() << "deveria abortar";
    } catch (const Abortar& e) {
      EXPECT_EQ(e.what(), formatar_texto<tx::TAMANHO_DIFERENTE>(k.recebidos, k.anunciados));
    }
    EXPECT_FALSE(fs::exists(parcial_));
    EXPECT_EQ(ler_arquivo(destino_), "pacote antigo");
  }
}

TEST_F(Download, ErrosDeRedeSaoErrosComunsEOAlvoFicaIntacto) {
  for (const std::string& u : {url("/naoexiste"), url("/invalido"), url("/naomodificado"),
                               std::string("http://127.0.0.1:1/pacote")}) {
    SCOPED_TRACE(u);
    teste::ConsoleRoteiro c;
    gravar(destino_, "pacote antigo");
    bool erro = false;
    try {
      _baixar(destino_, u, 60);
    } catch (const Abortar&) {
      ADD_FAILURE() << "um erro de rede não é Abortar";
    } catch (const std::exception& e) {
      erro = true;
      EXPECT_STRNE(e.what(), "");
    }
    EXPECT_TRUE(erro);
    EXPECT_EQ(ler_arquivo(destino_), "pacote antigo");
  }
}

TEST_F(Download, RedirecionamentoESeguido) {
  teste::ConsoleRoteiro c;
  _baixar(destino_, url("/redirecionar?5000"), 60);
  EXPECT_EQ(ler_arquivo(destino_), corpo(5000));
}

TEST_F(Download, UmUnicoCabecalhoDoInstaladorNoPedido) {
  teste::ConsoleRoteiro c;
  _baixar(destino_, url("/eco"), 60);
  const Json h = Json::parse(ler_arquivo(destino_).substr(CABECALHO));
  EXPECT_EQ(h.value(texto_tabela(tx::NOME_CABECALHO_PEDIDO), ""),
            texto_tabela(tx::VALOR_CABECALHO_PEDIDO));
  EXPECT_FALSE(h.contains("Accept"));
}

TEST_F(Download, ServidorParadoEsgotaAEsperaSemTocarOAlvo) {
  teste::ConsoleRoteiro c;
  gravar(destino_, "pacote antigo");
  EXPECT_THROW(_baixar(destino_, url("/parar?5000000"), 1), std::runtime_error);
  EXPECT_EQ(ler_arquivo(destino_), "pacote antigo");
  EXPECT_TRUE(fs::exists(parcial_));  // fica como chegou; a próxima tentativa o esvazia
  _baixar(destino_, url("/normal?1000"), 60);
  EXPECT_EQ(ler_arquivo(destino_), corpo(1000));
  EXPECT_FALSE(fs::exists(parcial_));
}

// O servidor que para de vez e o que goteja (3 bytes por segundo) são cortados depois da espera,
// cada um com o seu motivo.
TEST_F(Download, ParadoEGotejandoSaoCortadosComMotivosDiferentes) {
  struct Caso {
    std::string caminho;
    long espera;
    std::string motivo;
  };
  for (const Caso& k : {Caso{"/parar?5000000", 2, formatar_texto<tx::DOWNLOAD_SEM_RESPOSTA>(2)},
                        Caso{"/gotejar?5000000", 3, formatar_texto<tx::DOWNLOAD_LENTO>(1024, 3)}}) {
    SCOPED_TRACE(k.caminho);
    teste::ConsoleRoteiro c;
    const auto inicio = std::chrono::steady_clock::now();
    try {
      _baixar(destino_, url(k.caminho), k.espera);
      ADD_FAILURE() << "o download deveria ter sido cortado";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), k.motivo);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::seconds(k.espera + 5));
    EXPECT_FALSE(fs::exists(destino_));
  }
}

TEST_F(Download, CtrlCDuranteODownloadSaiComoInterrupcao) {
  teste::ConsoleRoteiro c;
  gravar(destino_, "pacote antigo");
  definir_gancho_interrupcao([] { return true; });
  EXPECT_THROW(_baixar(destino_, url("/parar?5000000"), 60), Interrupcao);
  definir_gancho_interrupcao([] { return false; });
  EXPECT_EQ(ler_arquivo(destino_), "pacote antigo");
}

TEST_F(Download, FalhaEmCadaOperacaoDoParcialGuardaOQueChegouEOAlvoFicaIntacto) {
  const std::string u = url("/normal?600000");  // dois blocos cheios e um resto
  {
    teste::ConsoleRoteiro c;
    falhas::zerar();
    _baixar(destino_, u, 60);
  }
  const long n = falhas::chamadas();
  ASSERT_EQ(n, 7);  // o espaço livre, criar o parcial, três blocos, fechar e pôr no lugar
  // O que o parcial guarda quando a k-ésima operação falha: nada antes de existir, os blocos já
  // gravados depois.
  const std::size_t guardado[] = {0, 0, 0, 0, 262144, 524288, 600000, 600000};
  for (long k = 1; k <= n; ++k)
    for (auto modo : {falhas::Falha::Sistema, falhas::Falha::Interrupcao}) {
      const bool interrupcao = modo == falhas::Falha::Interrupcao;
      SCOPED_TRACE(std::to_string(k) + (interrupcao ? " Ctrl+C" : " erro"));
      teste::ConsoleRoteiro c;
      fs::remove(parcial_);
      gravar(destino_, "pacote antigo");
      falhas::armar(k, modo);
      if (interrupcao)
        EXPECT_THROW(_baixar(destino_, u, 60), Interrupcao);
      else
        EXPECT_THROW(_baixar(destino_, u, 60), fs::filesystem_error);
      falhas::zerar();
      EXPECT_EQ(ler_arquivo(destino_), "pacote antigo");
      EXPECT_EQ(fs::exists(parcial_), k > 2);
      if (k > 2) {
        EXPECT_EQ(ler_arquivo(parcial_), corpo(guardado[k]));
      }
      EXPECT_EQ(c.saida.find(formatar_texto<tx::DOWNLOAD_CONCLUIDO>(destino_.string())),
                std::string::npos);
    }
}

TEST_F(Download, RespostaSemOPacoteApagaOParcialSoQuandoOAbriu) {
  // Um 304 não traz corpo: o parcial de uma tentativa anterior não é tocado. Um 404 com corpo
  // (a página de erro) já parou a transferência antes de abrir o parcial.
  for (const std::string& caminho : {std::string("/naomodificado"), std::string("/naoexiste")}) {
    SCOPED_TRACE(caminho);
    teste::ConsoleRoteiro c;
    gravar(parcial_, "de uma tentativa anterior");
    EXPECT_THROW(_baixar(destino_, url(caminho), 60), std::runtime_error);
    EXPECT_EQ(ler_arquivo(parcial_), "de uma tentativa anterior");
  }
}

// --- Erros da libcurl em português ------------------------------------------------------------

// O usuário lê o motivo em português; o texto da libcurl, em inglês, fica só no arquivo de
// registro.
TEST_F(Download, ErroDaBibliotecaEmPortuguesEODetalheSoNoRegistro) {
  struct Caso {
    std::string url;
    long espera;
    std::string motivo;
    int codigo;
  };
  const Caso casos[] = {
      {"http://127.0.0.1:1/pacote", 60, texto_tabela(tx::DOWNLOAD_CONEXAO_RECUSADA),
       CURLE_COULDNT_CONNECT},
      {url("/parar?5000000"), 1, formatar_texto<tx::DOWNLOAD_SEM_RESPOSTA>(1),
       CURLE_OPERATION_TIMEDOUT},
      {url("/naoexiste"), 60, formatar_texto<tx::DOWNLOAD_ERRO_HTTP>(404),
       CURLE_HTTP_RETURNED_ERROR},
  };
  const fs::path registro = raiz_ / "instalador.log";
  for (const Caso& k : casos) {
    SCOPED_TRACE(k.url);
    fs::remove(registro);
    estado().log = registro.string();
    teste::ConsoleRoteiro c;
    try {
      _baixar(destino_, k.url, k.espera);
      ADD_FAILURE() << "deveria falhar";
    } catch (const Abortar&) {
      ADD_FAILURE() << "um erro de rede não é Abortar";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), k.motivo);
    }
    // A linha do detalhe, com o código e o texto que a libcurl deu.
    const std::string log = ler_arquivo(registro);
    const std::string prefixo = formatar_texto<tx::DETALHE_DOWNLOAD>(k.codigo, "");
    const auto ini = log.find(prefixo);
    ASSERT_NE(ini, std::string::npos) << log;
    const std::string detalhe =
        log.substr(ini + prefixo.size(), log.find('\n', ini) - ini - prefixo.size());
    EXPECT_FALSE(aparar(detalhe).empty()) << log;
    EXPECT_EQ(c.saida.find(prefixo), std::string::npos) << c.saida;
    EXPECT_EQ(c.saida.find(detalhe), std::string::npos) << c.saida;
  }
}

#ifdef TRELM_CURL_ANTIGA
// --- libcurl anterior à 7.83 ------------------------------------------------------------------

// O download com a libcurl substituta de tests/substitutos/curl_antiga.cpp: sem curl_easy_header e
// sem as opções de protocolo por nome, como a 7.81 de uma distribuição de 2022.
class CurlAntiga : public Download {
 protected:
  void SetUp() override {
    Download::SetUp();
    _usar_biblioteca_curl(TRELM_CURL_ANTIGA);
  }
  void TearDown() override {
    _usar_biblioteca_curl("libcurl.so.4");
    Download::TearDown();
  }
  // As opções anotadas pela substituta: número da opção -> último valor.
  static std::map<int, std::string> opcoes(const fs::path& arquivo) {
    std::map<int, std::string> r;
    std::istringstream f(ler_arquivo(arquivo));
    int o;
    std::string v;
    while (f >> o >> v) r[o] = v;
    return r;
  }
  // Um servidor TLS de verdade em 127.0.0.1, com um certificado feito agora, em que a substituta
  // faz cada alça confiar (TRELM_CURL_CA): o endereço https dele, ou vazio sem o openssl.
  std::string subir_tls() {
    const fs::path dir = raiz_ / "tls";
    fs::create_directories(dir);
    cert_ = (dir / "cert.pem").string();
    const std::string chave = (dir / "chave.pem").string();
    const std::string openssl =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
        " -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        chave + "' -out '" + cert_ + "' >/dev/null 2>&1";
    if (std::system(openssl.c_str()) != 0) return "";
    const std::string porta = tls_.iniciar(dir, {cert_, chave, Servidor::base});
    return porta.empty() ? "" : "https://127.0.0.1:" + porta;
  }
  ProcessoServidor tls_;
  std::string cert_;
};

TEST_F(CurlAntiga, ASubstitutaNaoTemAsFuncoesNovas) {
  void* lib = ::dlopen(TRELM_CURL_ANTIGA, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(::dlsym(lib, "curl_easy_header"), nullptr);
  EXPECT_NE(::dlsym(lib, "curl_easy_setopt"), nullptr);
  const auto setopt =
      reinterpret_cast<CURLcode (*)(CURL*, CURLoption, ...)>(::dlsym(lib, "curl_easy_setopt"));
  CURL* c = reinterpret_cast<CURL* (*)()>(::dlsym(lib, "curl_easy_init"))();
  EXPECT_EQ(setopt(c, CURLOPT_PROTOCOLS_STR, "http"), CURLE_UNKNOWN_OPTION);
  reinterpret_cast<void (*)(CURL*)>(::dlsym(lib, "curl_easy_cleanup"))(c);
  ::dlclose(lib);
}

// O tamanho anunciado vem da função de cabeçalhos: progresso, conferência do tamanho e o da
// resposta final depois de um redirecionamento.
TEST_F(CurlAntiga, DownloadComOTamanhoAnunciado) {
  {
    teste::ConsoleRoteiro c;
    const std::size_t n = 3 * 1048576 + 1000;
    _baixar(destino_, url("/normal?" + std::to_string(n)), 60);
    EXPECT_EQ(ler_arquivo(destino_), corpo(n));
    EXPECT_NE(c.saida.find(formatar_texto<tx::PROGRESSO_DOWNLOAD>(100, 3, 3) + "\n"),
              std::string::npos)
        << c.saida;
  }
  {
    teste::ConsoleRoteiro c;
    _baixar(destino_, url("/redirecionar?5000"), 60);
    EXPECT_EQ(ler_arquivo(destino_), corpo(5000));
  }
  {
    teste::ConsoleRoteiro c;
    gravar(destino_, "pacote antigo");
    try {
      _baixar(destino_, url("/curto?600000"), 60);
      ADD_FAILURE() << "deveria abortar";
    } catch (const Abortar& e) {
      EXPECT_EQ(e.what(), formatar_texto<tx::TAMANHO_DIFERENTE>(300000, 600000));
    }
    EXPECT_EQ(ler_arquivo(destino_), "pacote antigo");
  }
}

// Um redirecionamento para fora de http e https é recusado também pela opção antiga, antes de a
// libcurl tentar falar o outro protocolo.
TEST_F(CurlAntiga, RedirecionamentoParaOutroProtocoloERecusado) {
  for (const char* nova : {"0", "1"}) {
    SCOPED_TRACE(std::string("TRELM_CURL_NOVA=") + nova);
    teste::VariavelTemp v("TRELM_CURL_NOVA", nova);
    teste::ConsoleRoteiro c;
    gravar(destino_, "pacote antigo");
    try {
      _baixar(destino_, url("/paraftp"), 2);
      ADD_FAILURE() << "deveria falhar";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), texto_tabela(tx::DOWNLOAD_PROTOCOLO_RECUSADO));
    }
    EXPECT_EQ(ler_arquivo(destino_), "pacote antigo");
  }
}

// Uma biblioteca que não deixa limitar os protocolos não baixa nada: nem chega a pedir.
TEST_F(CurlAntiga, SemComoLimitarOsProtocolosNaoBaixa) {
  teste::VariavelTemp v("TRELM_CURL_SEM_MASCARA", "1");
  const fs::path anotadas = raiz_ / "opcoes.txt";
  teste::VariavelTemp a("TRELM_CURL_OPCOES", anotadas.string());
  teste::ConsoleRoteiro c;
  try {
    _baixar(destino_, url("/normal?1000"), 60);
    ADD_FAILURE() << "deveria recusar";
  } catch (const Abortar&) {
    ADD_FAILURE() << "a biblioteca recusada leva de volta ao menu, não encerra";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), texto_tabela(tx::DOWNLOAD_SEM_RESTRICAO));
  }
  EXPECT_FALSE(fs::exists(destino_));
  EXPECT_FALSE(fs::exists(parcial_));
  EXPECT_EQ(opcoes(anotadas).count(CURLOPT_FOLLOWLOCATION), 0u);  // parou antes de seguir
}

// Uma opção recusada deixaria o download sem a espera, sem o limite de redirecionamentos ou sem a
// função que grava: ele não é feito, e o motivo diz qual opção foi.
TEST_F(CurlAntiga, OpcaoRecusadaNaoBaixa) {
  for (const CURLoption o : {CURLOPT_LOW_SPEED_TIME, CURLOPT_MAXREDIRS, CURLOPT_WRITEFUNCTION}) {
    SCOPED_TRACE(static_cast<int>(o));
    teste::VariavelTemp v("TRELM_CURL_RECUSAR", std::to_string(static_cast<int>(o)));
    teste::ConsoleRoteiro c;
    try {
      _baixar(destino_, url("/normal?1000"), 60);
      ADD_FAILURE() << "deveria recusar";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), formatar_texto<tx::DOWNLOAD_OPCAO_RECUSADA>(static_cast<int>(o)));
    }
    EXPECT_FALSE(fs::exists(destino_));
  }
}

// Os protocolos que cada endereço de partida permite: de https, um redirecionamento só vai a https.
TEST_F(CurlAntiga, RedirecionamentoAPartirDeHttpsSoParaHttps) {
  struct Caso {
    std::string url, nova;
    int opcao;
    std::string esperado;
  };
  // As opções por máscara, que a libcurl de hoje marca como obsoletas.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  constexpr int PROTOCOLOS = CURLOPT_PROTOCOLS, REDIR_PROTOCOLOS = CURLOPT_REDIR_PROTOCOLS;
#pragma GCC diagnostic pop
  const Caso casos[] = {
      {"https://127.0.0.1:1/pacote", "0", REDIR_PROTOCOLOS, std::to_string(CURLPROTO_HTTPS)},
      {"HTTPS://127.0.0.1:1/pacote", "0", REDIR_PROTOCOLOS, std::to_string(CURLPROTO_HTTPS)},
      {"http://127.0.0.1:1/pacote", "0", REDIR_PROTOCOLOS,
       std::to_string(CURLPROTO_HTTP | CURLPROTO_HTTPS)},
      {"https://127.0.0.1:1/pacote", "0", PROTOCOLOS,
       std::to_string(CURLPROTO_HTTP | CURLPROTO_HTTPS)},
      {"https://127.0.0.1:1/pacote", "1", CURLOPT_REDIR_PROTOCOLS_STR, "https"},
      {"http://127.0.0.1:1/pacote", "1", CURLOPT_REDIR_PROTOCOLS_STR, "http,https"},
      {"https://127.0.0.1:1/pacote", "1", CURLOPT_PROTOCOLS_STR, "http,https"},
  };
  for (const Caso& k : casos) {
    SCOPED_TRACE(k.url + " nova=" + k.nova + " opção " + std::to_string(k.opcao));
    const fs::path anotadas = raiz_ / "opcoes.txt";
    fs::remove(anotadas);
    teste::VariavelTemp a("TRELM_CURL_OPCOES", anotadas.string());
    teste::VariavelTemp v("TRELM_CURL_NOVA", k.nova);
    teste::ConsoleRoteiro c;
    EXPECT_THROW(_baixar(destino_, k.url, 60), std::runtime_error);  // ninguém na porta 1
    const auto o = opcoes(anotadas);
    ASSERT_EQ(o.count(k.opcao), 1u);
    EXPECT_EQ(o.at(k.opcao), k.esperado);
  }
}

// Um servidor TLS de verdade em 127.0.0.1, com um certificado feito agora, em que a substituta faz
// cada alça confiar (o instalador não tem configuração de certificado): de https, um
// redirecionamento para http é recusado; para https, seguido.
TEST_F(CurlAntiga, ServidorTlsRedirecionandoParaHttpERecusado) {
  const std::string base = subir_tls();
  if (base.empty()) GTEST_SKIP() << "sem o openssl para o certificado ou o servidor TLS";
  teste::VariavelTemp ca("TRELM_CURL_CA", cert_);
  for (const char* nova : {"0", "1"}) {
    SCOPED_TRACE(std::string("TRELM_CURL_NOVA=") + nova);
    teste::VariavelTemp v("TRELM_CURL_NOVA", nova);
    {
      teste::ConsoleRoteiro c;
      fs::remove(destino_);
      _baixar(destino_, base + "/redirecionar?5000", 60);
      EXPECT_EQ(ler_arquivo(destino_), corpo(5000));
    }
    {
      teste::ConsoleRoteiro c;
      gravar(destino_, "pacote antigo");
      try {
        _baixar(destino_, base + "/parahttp?5000", 60);
        ADD_FAILURE() << "o redirecionamento para http deveria ser recusado";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), texto_tabela(tx::DOWNLOAD_PROTOCOLO_RECUSADO));
      }
      EXPECT_EQ(ler_arquivo(destino_), "pacote antigo");
    }
  }
  // Sem confiar no certificado, a conexão segura não se faz e o motivo diz isso.
  teste::VariavelTemp sem_ca("TRELM_CURL_CA", std::nullopt);
  teste::ConsoleRoteiro c;
  try {
    _baixar(destino_, base + "/normal?5000", 60);
    ADD_FAILURE() << "um certificado que ninguém assinou não pode ser aceito";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), texto_tabela(tx::DOWNLOAD_CERTIFICADO_RECUSADO));
  }
}

// Pelo https, como pelo http: um tamanho anunciado maior que o espaço livre de um tmpfs de 1 MiB
// (só deste teste) é recusado sem gravar nada, e o servidor que goteja é cortado com o seu motivo.
TEST_F(CurlAntiga, ServidorTlsQueAnunciaDemaisOuGoteja) {
  const std::string base = subir_tls();
  if (base.empty()) GTEST_SKIP() << "sem o openssl para o certificado ou o servidor TLS";
  teste::VariavelTemp ca("TRELM_CURL_CA", cert_);
  teste::VariavelTemp v("TRELM_CURL_NOVA", "1");
  const fs::path pequeno = raiz_ / "pequeno";
  fs::create_directories(pequeno);
  if (::mount("tmpfs", pequeno.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "sem permissão para montar um tmpfs (os testes rodam como root)";
  const fs::path destino = pequeno / nome_;
  const auto livre = fs::space(pequeno).available;
  struct Caso {
    fs::path destino;
    std::string caminho;
    long espera;
    std::string motivo;
  };
  for (const Caso& k :
       {Caso{destino, "/normal?3000000", 60,
             formatar_texto<tx::DOWNLOAD_SEM_ESPACO>(
                 formatar_texto<tx::FORMATO_MIB>(3000000 / 1048576.0),
                 formatar_texto<tx::FORMATO_MIB>(static_cast<double>(livre) / 1048576.0),
                 pequeno.string())},
        Caso{destino_, "/gotejar?5000000", 3, formatar_texto<tx::DOWNLOAD_LENTO>(1024, 3)}}) {
    SCOPED_TRACE(k.caminho);
    teste::ConsoleRoteiro c;
    try {
      _baixar(k.destino, base + k.caminho, k.espera);
      ADD_FAILURE() << "o download deveria falhar";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), k.motivo);
    }
    EXPECT_FALSE(fs::exists(k.destino));
  }
  EXPECT_EQ(fs::space(pequeno).available, livre);
  ::umount2(pequeno.c_str(), MNT_DETACH);
}
#endif

// --- Menu de localização ---------------------------------------------------------------------

class Localizar : public Download {
 protected:
  // O download do menu vai ao servidor local; conta as chamadas.
  std::string baixar(const std::string& caminho) {
    ++downloads_;
    return _baixar(raiz_ / nome_, url(caminho), 60);
  }
  std::function<std::string(const fs::path&)> baixador(const std::string& caminho) {
    return [this, caminho](const fs::path& d) {
      EXPECT_EQ(d, raiz_ / nome_);
      return baixar(caminho);
    };
  }
  int downloads_ = 0;
};

TEST_F(Localizar, CaminhoInformadoVenceOuEncerra) {
  gravar(raiz_ / nome_, "candidato");
  gravar(raiz_ / "outro.pacote", "x");
  teste::ConsoleRoteiro c;
  const fs::path antes = fs::current_path();
  fs::current_path(raiz_ / constantes().PASTA_UPDATE);
  // Relativo à pasta atual, não à raiz.
  EXPECT_THROW(_localizar_pacote(raiz_, std::string("outro.pacote"), baixador("/normal?1")),
               Abortar);
  fs::current_path(raiz_);
  EXPECT_EQ(_localizar_pacote(raiz_, std::string("outro.pacote"), baixador("/normal?1")),
            (raiz_ / "outro.pacote").string());
  fs::current_path(antes);
  try {
    _localizar_pacote(raiz_, (raiz_ / "falta.pacote").string(), baixador("/normal?1"));
    ADD_FAILURE();
  } catch (const Abortar& e) {
    EXPECT_EQ(e.what(),
              formatar_texto<tx::PACOTE_INFORMADO_AUSENTE>((raiz_ / "falta.pacote").string()));
  }
  // Vazio conta como não informado: o candidato é oferecido.
  c.responder("s");
  EXPECT_EQ(_localizar_pacote(raiz_, std::string(), baixador("/normal?1")),
            (raiz_ / nome_).string());
  EXPECT_EQ(downloads_, 0);
  EXPECT_EQ(c.restantes(), 0u);
}

TEST_F(Localizar, CandidatosNaOrdemRaizEPastaDeTrabalho) {
  const fs::path na_raiz = raiz_ / nome_, no_trabalho = raiz_ / constantes().PASTA_UPDATE / nome_;
  gravar(na_raiz, std::string(1048576 + 104858, 'a'));
  gravar(no_trabalho, "b");
  {
    teste::ConsoleRoteiro c({"n", "s"});
    EXPECT_EQ(_localizar_pacote(raiz_, std::nullopt, baixador("/normal?1")), no_trabalho.string());
    EXPECT_LT(c.saida.find(na_raiz.string()), c.saida.find(no_trabalho.string()));
    EXPECT_NE(c.saida.find("1.1 MiB"), std::string::npos) << c.saida;
  }
  {
    estado().nao_interativo = true;
    teste::ConsoleRoteiro c;
    EXPECT_EQ(_localizar_pacote(raiz_, std::nullopt, baixador("/normal?1")), na_raiz.string());
  }
  EXPECT_EQ(downloads_, 0);
}

TEST_F(Localizar, PacoteDoOutroSistemaSoAvisaESairEncerra) {
  const std::string outro = formatar_texto<tx::NOME_PACOTE>(
      eh_windows() ? texto_tabela(tx::SO_LINUX) : texto_tabela(tx::SO_WINDOWS));
  gravar(raiz_ / outro, "de outro sistema");
  teste::ConsoleRoteiro c({"3"});
  try {
    _localizar_pacote(raiz_, std::nullopt, baixador("/normal?1"));
    ADD_FAILURE();
  } catch (const Abortar& e) {
    EXPECT_EQ(e.what(), texto_tabela(tx::SEM_PACOTE));
  }
  EXPECT_NE(
      c.saida.find(formatar_texto<tx::PACOTE_DE_OUTRO_SISTEMA>(
          outro, eh_windows() ? texto_tabela(tx::ROTULO_LINUX) : texto_tabela(tx::ROTULO_WINDOWS),
          nome_)),
      std::string::npos);
  EXPECT_EQ(c.saida.find(texto_tabela(tx::USAR_PACOTE)), std::string::npos);
}

TEST_F(Localizar, DownloadQueFalhaVoltaAoMenuEOCaminhoDigitado) {
  gravar(raiz_ / "meu pacote.bin", "digitado");
  const fs::path antes = fs::current_path();
  fs::current_path(raiz_);
  // Download com erro, depois um caminho vazio, depois o caminho entre aspas e relativo.
  teste::ConsoleRoteiro c({"1", "2", "   ", "2", "  \"meu pacote.bin\" "});
  const std::string r = _localizar_pacote(raiz_, std::nullopt, baixador("/naoexiste"));
  fs::current_path(antes);
  EXPECT_EQ(r, (raiz_ / "meu pacote.bin").string());
  EXPECT_EQ(downloads_, 1);
  EXPECT_NE(c.saida.find(formatar_texto<tx::DOWNLOAD_FALHOU>("")), std::string::npos);
  EXPECT_NE(c.saida.find(formatar_texto<tx::CAMINHO_SEM_ARQUIVO>("")), std::string::npos);
  EXPECT_EQ(c.restantes(), 0u);
  EXPECT_FALSE(fs::exists(raiz_ / nome_));
}

TEST_F(Localizar, DownloadDoMenuDevolveOPacoteNaRaiz) {
  teste::ConsoleRoteiro c({"1"});
  EXPECT_EQ(_localizar_pacote(raiz_, std::nullopt, baixador("/normal?300000")),
            (raiz_ / nome_).string());
  EXPECT_EQ(ler_arquivo(raiz_ / nome_), corpo(300000));
}

// Uma página servida com 200, um corpo cortado por um Content-Length pequeno e um corpo vazio não
// são pacotes: o arquivo baixado sai, o pacote antigo fica, o motivo é registrado e o menu volta.
TEST_F(Localizar, CorpoQueNaoEPacoteEApagadoEOMenuVolta) {
  struct Caso {
    std::string caminho, trecho;
  };
  for (const Caso& k : {Caso{"/pagina", "página da web"}, Caso{"/normal?40", "40 bytes"},
                        Caso{"/normal?0", "0 bytes"}}) {
    SCOPED_TRACE(k.caminho);
    downloads_ = 0;
    teste::ConsoleRoteiro c({"1", "3"});
    try {
      _localizar_pacote(raiz_, std::nullopt, baixador(k.caminho));
      ADD_FAILURE() << "deveria encerrar pela opção 3";
    } catch (const Abortar& e) {
      EXPECT_EQ(e.what(), texto_tabela(tx::SEM_PACOTE));
    }
    EXPECT_EQ(downloads_, 1);
    EXPECT_EQ(c.restantes(), 0u);  // o menu voltou e a opção 3 foi lida
    const auto motivo = c.saida.find("não é um pacote do Trelm (");
    EXPECT_NE(motivo, std::string::npos) << c.saida;
    EXPECT_NE(c.saida.find(k.trecho, motivo), std::string::npos) << c.saida;
    EXPECT_EQ(c.saida.find(formatar_texto<tx::DOWNLOAD_CONCLUIDO>((raiz_ / nome_).string())),
              std::string::npos);
    EXPECT_FALSE(fs::exists(raiz_ / nome_));
    EXPECT_FALSE(fs::exists(parcial_));
  }
}

// Um disco pequeno (um tmpfs de 1 MiB só deste teste): um tamanho anunciado maior que o espaço
// livre é recusado antes de gravar, com os dois números; um corpo sem tamanho que enche o disco
// (3 MiB, ou sem fim) apaga o arquivo parcial, e o disco volta a ter o espaço. O pacote antigo
// fica e o menu volta.
TEST_F(Localizar, DiscoPequenoRecusaOTamanhoAnunciadoEApagaOParcialQuandoEnche) {
  const fs::path pequeno = raiz_ / "pequeno";
  fs::create_directories(pequeno);
  if (::mount("tmpfs", pequeno.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "sem permissão para montar um tmpfs (os testes rodam como root)";
  const fs::path destino = pequeno / nome_;
  fs::path parcial = destino;
  parcial += texto_tabela(tx::SUFIXO_PARCIAL);
  gravar(destino, "pacote antigo");
  const auto livre_antes = fs::space(pequeno).available;
  const auto mib = [](unsigned long long n) {
    return formatar_texto<tx::FORMATO_MIB>(static_cast<double>(n) / 1048576.0);
  };
  struct Caso {
    std::string caminho, motivo;
  };
  for (const Caso& k : {
           Caso{"/normal?3000000", formatar_texto<tx::DOWNLOAD_SEM_ESPACO>(
                                       mib(3000000), mib(livre_antes), pequeno.string())},
           Caso{"/semtamanho?3000000", formatar_texto<tx::DOWNLOAD_DISCO_CHEIO>(parcial.string())},
           Caso{"/infinito", formatar_texto<tx::DOWNLOAD_DISCO_CHEIO>(parcial.string())},
       }) {
    SCOPED_TRACE(k.caminho);
    teste::ConsoleRoteiro c({"n", "1", "3"});  // o pacote antigo não serve: baixar
    EXPECT_THROW(
        _localizar_pacote(pequeno, std::nullopt,
                          [&](const fs::path& d) { return _baixar(d, url(k.caminho), 60); }),
        Abortar);
    EXPECT_NE(c.saida.find(formatar_texto<tx::DOWNLOAD_FALHOU>(k.motivo) + "\n"), std::string::npos)
        << c.saida;
    EXPECT_EQ(c.restantes(), 0u);
    EXPECT_EQ(ler_arquivo(destino), "pacote antigo");
    EXPECT_FALSE(fs::exists(parcial));
    EXPECT_EQ(fs::space(pequeno).available, livre_antes);
  }
  ::umount2(pequeno.c_str(), MNT_DETACH);
}

TEST_F(Localizar, TamanhoDiferenteNoMenuEncerraAExecucao) {
  teste::ConsoleRoteiro c({"1", "3"});
  EXPECT_THROW(_localizar_pacote(raiz_, std::nullopt, baixador("/curto?1000")), Abortar);
  EXPECT_EQ(downloads_, 1);
  EXPECT_EQ(c.restantes(), 1u);  // o menu não voltou
}

TEST_F(Localizar, NaoInterativoSemCandidatoNuncaBaixa) {
  estado().nao_interativo = true;
  teste::ConsoleRoteiro c;
  EXPECT_THROW(_localizar_pacote(raiz_, std::nullopt, baixador("/normal?1")), Abortar);
  EXPECT_EQ(downloads_, 0);
}

TEST_F(Localizar, MenuMostraOEnderecoDeDownloadDaCompilacao) {
  teste::ConsoleRoteiro c({"3"});
  EXPECT_THROW(localizar_pacote(raiz_, std::nullopt), Abortar);
  const std::string& url =
      eh_windows() ? texto_tabela(tx::URL_PACOTE_WINDOWS) : texto_tabela(tx::URL_PACOTE_LINUX);
  EXPECT_NE(c.saida.find(formatar_texto<tx::OPCAO_BAIXAR>(url)), std::string::npos);
  EXPECT_NE(c.saida.find(formatar_texto<tx::MENU_PACOTE>(nome_)), std::string::npos);
}

}  // namespace
}  // namespace trelm
