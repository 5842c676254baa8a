// Download do pacote contra um servidor HTTP de verdade em 127.0.0.1 e os caminhos do menu de
// localização, com o console roteirizado.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "comum/apoio.h"
#include "comum/console_roteiro.h"
#include "install/pacote.h"
#include "core/arquivos.h"
#include "core/tabela.h"
#include "core/formato.h"
#include "core/console.h"
#include "core/utilidades.h"

namespace trelm {
namespace {

// Servidor de teste: cada caminho faz um dos comportamentos que o download precisa enfrentar.
constexpr const char* SERVIDOR = R"PY(
import http.server, json, sys, time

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
        elif caminho == "/parar":
            self.send_response(200)
            self.cabecalhos([("Content-Length", str(n))])
            self.wfile.write(corpo(1000))
            self.wfile.flush()
            time.sleep(120)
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

// Um servidor por executável: sobe na primeira vez, termina no fim dos testes.
class Servidor : public ::testing::Environment {
 public:
  static inline std::string base;
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("trelm-http-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    gravar(dir_ / "servidor.py", SERVIDOR);
    int canal[2];
    ASSERT_EQ(pipe(canal), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(canal[1], 1);
      close(canal[0]);
      const std::string script = (dir_ / "servidor.py").string();
      execl(TRELM_PYTHON, TRELM_PYTHON, "-u", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(canal[1]);
    std::string porta;
    char c;
    while (read(canal[0], &c, 1) == 1 && c != '\n') porta += c;
    close(canal[0]);
    ASSERT_FALSE(porta.empty()) << "o servidor de teste não subiu";
    base = "http://127.0.0.1:" + porta;
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  pid_t pid_ = -1;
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
  ASSERT_EQ(n, 6);  // criar o parcial, três blocos, fechar e pôr no lugar
  // O que o parcial guarda quando a k-ésima operação falha: nada antes de existir, os blocos já
  // gravados depois.
  const std::size_t guardado[] = {0, 0, 0, 262144, 524288, 600000, 600000};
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
      EXPECT_EQ(fs::exists(parcial_), k > 1);
      if (k > 1) {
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
