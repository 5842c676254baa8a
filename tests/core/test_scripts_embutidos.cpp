// O executor dos scripts embutidos contra scripts Python pequenos rodados pelo interpretador do
// sistema: onde está a resposta, o que vira falha e o que o script recebe na entrada.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "comum/console_roteiro.h"
#include "core/tabela.h"
#include "core/formato.h"
#include "core/processos.h"
#include "core/utilidades.h"  // caminho_de, texto_caminho

namespace trelm {
namespace {

const std::string PY = "/usr/bin/python3";

// O corpo do script com M (a marca da linha de resposta) já definido.
std::string script(const std::string& corpo) {
  return "import sys, json, os\nM = " + Json(constantes().MARCA).dump() + "\n" + corpo + "\n";
}

Json falha(const std::string& mensagem) {
  return Json{{"ok", false}, {texto_tabela(tx::CHAVE_MENSAGEM), mensagem}};
}

class Helper : public ::testing::Test {
 protected:
  void SetUp() override {
    char modelo[] = "/tmp/trelm-helper-XXXXXX";
    ASSERT_NE(::mkdtemp(modelo), nullptr);
    pasta = fs::canonical(modelo);
  }
  void TearDown() override { fs::remove_all(pasta); }
  Json chamar(const std::string& corpo, const Json& dados = Json::object(),
              const std::optional<Chave>& chave = std::nullopt) {
    return chamar_helper(PY, script(corpo), dados, pasta, chave);
  }
  fs::path pasta;
  teste::ConsoleRoteiro console;
};

TEST_F(Helper, ARespostaEAUltimaLinhaComAMarca) {
  struct {
    const char* nome;
    const char* corpo;
    Json esperado;
  } casos[] = {
      {"progresso, resposta e mais uma linha",
       "print('extraindo 1/2'); print(M + json.dumps({'ok': True, 'n': 2})); print('pronto')",
       {{"ok", true}, {"n", 2}}},
      {"duas respostas: vale a de baixo",
       "print(M + '{\"ok\": false}'); print(M + '{\"ok\": true, \"v\": \"segunda\"}')",
       {{"ok", true}, {"v", "segunda"}}},
      {"resposta válida com código de saída diferente de zero",
       "print(M + '{\"ok\": true}'); sys.exit(3)",
       {{"ok", true}}},
      {"fim de linha CR LF e separador Unicode no meio",
       "sys.stdout.write('a\\u2028b\\r\\n' + M + '{\"ok\": true}\\r\\n')",
       {{"ok", true}}},
  };
  for (const auto& c : casos) EXPECT_EQ(chamar(c.corpo), c.esperado) << c.nome;
}

TEST_F(Helper, SemRespostaUtilAFalhaTrazOFimDaSaida) {
  // A última linha com a marca tem JSON inválido: a de cima não é usada.
  std::string saida_invalida =
      "inicio\n" + constantes().MARCA + "{\"ok\": true}\n" + constantes().MARCA + "{quebrado";
  EXPECT_EQ(chamar("print('inicio'); print(M + '{\"ok\": true}'); print(M + '{quebrado')"),
            falha(saida_invalida));
  // A marca só vale no começo da linha.
  EXPECT_EQ(chamar("print('x' + M + '{\"ok\": true}')"),
            falha("x" + constantes().MARCA + "{\"ok\": true}"));
  // Mais de 800 caracteres: os últimos 800, contados em caracteres e não em bytes, depois de
  // aparar os brancos das pontas.
  EXPECT_EQ(chamar("print('\\n  ' + 'x' * 100 + 'é' * 800 + '  \\n\\n')"), falha([] {
              std::string s;
              for (int i = 0; i < 800; ++i) s += "é";
              return s;
            }()));
}

// A saída é lida aos blocos e só o que a resposta usa fica na memória: uma saída muito maior que a
// captura, quebras de vários bytes partidas entre blocos e brancos demais no fim dão o mesmo que
// a saída inteira daria.
TEST_F(Helper, SaidaEnormeDaAMesmaRespostaEOMesmoFimQueASaidaInteira) {
  std::string fim;
  for (int i = 0; i < 800; ++i) fim += "é";
  struct {
    const char* nome;
    const char* corpo;
    Json esperado;
  } casos[] = {
      {"64 MiB de progresso antes da resposta",
       "w = sys.stdout.buffer.write\nfor i in range(1024): w(b'p' * 65535 + b'\\n')\n"
       "w((M + json.dumps({'ok': True})).encode())",
       {{"ok", true}}},
      {"uma resposta grande, depois 64 MiB sem quebra",
       "w = sys.stdout.buffer.write\nw((M + json.dumps({'ok': True, 'v': 'x' * 200000})).encode() "
       "+ b'\\n')\nfor i in range(1024): w(b'y' * 65536)",
       {{"ok", true}, {"v", std::string(200000, 'x')}}},
      {"NEL, LS e PS partidos entre escritas",
       "w = sys.stdout.buffer.write\nfor b in (b'a\\xc2', b'\\x85' + M.encode() + b'{\"n\": "
       "1}\\xe2',"
       " b'\\x80', b'\\xa8z\\xe2\\x80', b'\\xa9' + M.encode() + b'{\"n\": 2}\\xe2\\x80\\xa8'):\n"
       "    w(b); sys.stdout.flush()",
       {{"n", 2}}},
      {"uma linha com a marca maior que o limite não vale, nem a de cima",
       "w = sys.stdout.buffer.write\nw((M + '{\"ok\": true}\\n' + M).encode())\n"
       "for i in range(80): w(b' ' * 65536)\nw(b'\\n' + 'é'.encode() * 800)",
       falha(fim)},
      {"16 MiB de brancos depois do texto",
       "w = sys.stdout.buffer.write\nw(b'z' * 5000 + 'é'.encode() * 800)\n"
       "for i in range(256): w(b' \\n\\t' * 21845)",
       falha(fim)},
  };
  for (const auto& c : casos) EXPECT_EQ(chamar(c.corpo), c.esperado) << c.nome;
}

TEST_F(Helper, SoUmRastroNaSaidaDeErrosDaOTextoComOCodigo) {
  EXPECT_EQ(chamar("raise RuntimeError('quebrou')"),
            falha(formatar_texto<tx::HELPER_SEM_RESPOSTA>(1)));
  EXPECT_EQ(chamar("sys.stderr.write('aviso\\n'); print('   '); sys.exit(7)"),
            falha(formatar_texto<tx::HELPER_SEM_RESPOSTA>(7)));
  EXPECT_EQ(console.saida, "");  // o que vai para a saída de erros não passa pelo instalador
}

TEST_F(Helper, InterpretadorAusenteDaOTexto82) {
  std::string py = (pasta / "python-que-nao-existe").string();
  Json r = chamar_helper(py, "print(1)", Json::object(), pasta);
  EXPECT_EQ(r, falha(formatar_texto<tx::HELPER_SEM_INTERPRETADOR>(
                   py, std::make_error_code(std::errc::no_such_file_or_directory).message())));
}

// O script devolve em hexadecimal os bytes crus que recebeu, e o pedido como o Python o leu.
constexpr const char* ECO =
    "bruto = sys.stdin.buffer.read()\n"
    "linhas = bruto.split(b'\\n')\n"
    "print(M + json.dumps({'bruto': bruto.hex(), 'pedido': json.loads(linhas[-2]),\n"
    "  'isolado': sys.flags.isolated, 'utf8': sys.flags.utf8_mode, 'pasta': os.getcwd()}))";

std::string de_hex(const std::string& h) {
  std::string s;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return s;
}

TEST_F(Helper, PedidoEmUmaLinhaASCIIComAChaveAntes) {
  Json dados = {
      {"acao", "testar"}, {"nome", "João Ñandú"}, {"emoji", "\xF0\x9F\x98\x80"}, {"n", 1}};
  Chave chave;
  for (std::size_t i = 0; i < chave.size(); ++i) chave[i] = static_cast<std::uint8_t>(i * 9);

  Json r = chamar(ECO, dados, chave);
  std::string bruto = de_hex(r.value("bruto", ""));
  auto quebra = bruto.find('\n');
  ASSERT_NE(quebra, std::string::npos);
  std::string linha_chave = bruto.substr(0, quebra);
  EXPECT_EQ(linha_chave.size(), 64u);
  EXPECT_EQ(linha_chave, "0009121b242d363f48515a636c757e879099a2abb4bdc6cfd8e1eaf3fc050e17");
  std::string linha_pedido = bruto.substr(quebra + 1);
  EXPECT_EQ(linha_pedido.back(), '\n');
  EXPECT_EQ(linha_pedido.find('\n'), linha_pedido.size() - 1);  // uma linha só
  for (unsigned char c : linha_pedido) EXPECT_LT(c, 0x80) << linha_pedido;
  EXPECT_NE(linha_pedido.find("\\u00e3"), std::string::npos);
  EXPECT_NE(linha_pedido.find("\\ud83d\\ude00"), std::string::npos);  // par além do plano básico
  EXPECT_EQ(r["pedido"], dados);
  EXPECT_EQ(r["isolado"], 1);
  EXPECT_EQ(r["utf8"], 1);
  EXPECT_EQ(r["pasta"], pasta.string());

  // Sem chave, a primeira linha já é o pedido.
  r = chamar(ECO, dados);
  bruto = de_hex(r.value("bruto", ""));
  EXPECT_EQ(bruto, dados.dump(-1, ' ', true) + "\n");
}

// Um caminho que não é UTF-8 chega ao script como os mesmos bytes: o que ele cria fica no
// caminho pedido, e nenhum outro nome aparece ao lado (U+FFFD no lugar do byte).
TEST_F(Helper, CaminhoQueNaoEhUtf8ChegaAoScriptComOsMesmosBytes) {
  const fs::path alvo = pasta / caminho_de("ruim\xFFnome \xC3") / "arquivo";
  Json r = chamar(
      "p = json.loads(sys.stdin.readline())['alvo']\n"
      "os.makedirs(os.path.dirname(p))\n"
      "open(p, 'w').close()\n"
      "print(M + json.dumps({'ok': True, 'hex': os.fsencode(p).hex()}))",
      {{"alvo", texto_caminho(alvo)}});
  ASSERT_EQ(r.value("ok", false), true) << r.dump();
  EXPECT_TRUE(fs::is_regular_file(alvo));
  EXPECT_EQ(de_hex(r.value("hex", "")), texto_caminho(alvo));
  std::vector<fs::path> ao_lado;
  for (const auto& e : fs::directory_iterator(pasta)) ao_lado.push_back(e.path().filename());
  EXPECT_EQ(ao_lado, std::vector<fs::path>{alvo.parent_path().filename()});
}

TEST_F(Helper, OModoIsoladoIgnoraOAmbienteDoPython) {
  // PYTHONPATH apontando para um sitecustomize que estragaria a resposta não tem efeito.
  std::ofstream(pasta / "sitecustomize.py") << "print('intruso')\n";
  ::setenv("PYTHONPATH", pasta.c_str(), 1);
  Json r = chamar("print(M + json.dumps({'ok': True, 'path': sys.path}))");
  ::unsetenv("PYTHONPATH");
  EXPECT_EQ(r.value("ok", false), true);
  for (const auto& p : r["path"]) EXPECT_NE(p.get<std::string>(), pasta.string());
}

TEST_F(Helper, OScriptSaiQuandoOInstaladorMorre) {
  // O script roda num grupo próprio: o SIGKILL do instalador não o alcança, e ele mesmo tem de
  // perceber que ficou sem pai, em vez de seguir gravando para ninguém.
  const fs::path marca = pasta / "pid";
  const pid_t instalador = ::fork();
  ASSERT_GE(instalador, 0);
  if (instalador == 0) {
    chamar("open(" + Json(marca.string()).dump() +
           ", 'w').write(str(os.getpid()))\n"
           "import time\ntime.sleep(60)");
    ::_exit(0);
  }
  pid_t script_pid = 0;
  for (int i = 0; i < 200 && script_pid == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream(marca) >> script_pid;
  }
  ::kill(instalador, SIGKILL);
  ::waitpid(instalador, nullptr, 0);
  ASSERT_GT(script_pid, 0);
  bool vivo = true;
  for (int i = 0; i < 100 && vivo; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string estado;  // um zumbi à espera de quem o colha já não roda
    std::ifstream("/proc/" + std::to_string(script_pid) + "/stat") >> estado >> estado >> estado;
    vivo = ::kill(script_pid, 0) == 0 && estado != "Z";
  }
  if (vivo) ::kill(script_pid, SIGKILL);
  EXPECT_FALSE(vivo) << "o script seguiu rodando 5 s depois da morte do instalador";
}

}  // namespace
}  // namespace trelm
