// A linha de comando (as duas formas de valor, abreviações, ajuda com 0, erros de uso com 2) e
// main: raiz, árvore de desenvolvimento, pasta de trabalho, registro e códigos de saída.
#include <gtest/gtest.h>
#include <unistd.h>  // chown

#include <fstream>
#include <sstream>

#include "comum/console_roteiro.h"
#include "core/tabela.h"
#include "core/formato.h"
#include "core/unicode.h"
#include "core/console.h"
#include "core/confianca.h"
#include "core/utilidades.h"
#include "instalador/instalador.h"

namespace trelm {
namespace {

using L = std::vector<std::string>;
using teste::ConsoleRoteiro;

// A codigo of -1 means the parser returned normally, so a test that expects 0 or 2 also proves
// that SaidaProcesso was thrown.
struct Saida {
  int codigo = -1;
  std::string saida, erros;
};

// The parser ends the program by throwing SaidaProcesso, which is turned here into plain data. The
// scripted console has to exist before the call, because the usage and help text is read back from
// it. An exception of another type passes through and fails the test.
Saida saida_do_analisador(const L& argv) {
  ConsoleRoteiro con;
  Saida s;
  try {
    analisar_argumentos(argv);
  } catch (const SaidaProcesso& e) {
    s.codigo = e.codigo;
  }
  s.saida = con.saida;
  s.erros = con.erros;
  return s;
}

TEST(Argumentos, FormasDeValor) {
  using O = std::optional<std::string>;
  // Both value forms are mixed on purpose. The empty string after --destino is a value, not a
  // missing one, and --pg-usuario=u=v is cut at the first equals sign, which leaves u=v as the
  // value.
  Args a = analisar_argumentos({"--pacote", "p.kpf", "--python=/usr/bin/python3", "--destino", "",
                                "--sim", "--pg-host", "h", "--pg-porta=5433", "--pg-banco", "b b",
                                "--pg-usuario=u=v"});
  EXPECT_EQ(a.pacote, O("p.kpf"));
  EXPECT_EQ(a.python, O("/usr/bin/python3"));
  EXPECT_EQ(a.destino, O(""));
  EXPECT_TRUE(a.sim);
  EXPECT_EQ(a.pg_host, O("h"));
  EXPECT_EQ(a.pg_porta, O("5433"));
  EXPECT_EQ(a.pg_banco, O("b b"));
  EXPECT_EQ(a.pg_usuario, O("u=v"));

  Args vazio = analisar_argumentos({});
  EXPECT_FALSE(vazio.sim);
  // An option that was not given must stay nullopt, which is different from the empty string that
  // an explicit empty value leaves.
  for (const auto* c : {&vazio.pacote, &vazio.python, &vazio.destino, &vazio.pg_host,
                        &vazio.pg_porta, &vazio.pg_banco, &vazio.pg_usuario})
    EXPECT_EQ(*c, std::nullopt);

  // Abreviação sem ambiguidade, a última vez vale, um número negativo é valor.
  Args b = analisar_argumentos(
      {"--dest", "x", "--pg-h=a", "--pg-host", "c", "--pg-porta", "-5", "--pacote="});
  // --pg-h=a and --pg-host c fill the same field, so c replaces a. --pacote= gives an empty
  // string, while a bare --pacote is a usage error in the next test.
  EXPECT_EQ(b.destino, O("x"));
  EXPECT_EQ(b.pg_host, O("c"));
  EXPECT_EQ(b.pg_porta, O("-5"));
  EXPECT_EQ(b.pacote, O(""));
}

// Each case pairs a bad command line with the text its error message must contain. Stray
// positional arguments are gathered into one message even with an option between them, and a value
// option followed by another option counts as having no value.
TEST(Argumentos, ErrosDeUsoSaemCom2) {
  struct Caso {
    L argv;
    std::string trecho;
  } casos[] = {
      {{"--nada"}, "--nada"},
      {{"posicional", "--sim", "outro"}, "posicional outro"},
      {{"--pacote"}, "--pacote"},
      {{"--pacote", "--sim"}, "--pacote"},
      {{"--sim=1"}, "--sim"},
      {{"--pg", "x"}, "--pg-host"},  // ambígua
      {{"-x"}, "-x"},
      {{"--", "--sim"}, "--sim"},
  };
  for (const auto& c : casos) {
    Saida s = saida_do_analisador(c.argv);
    EXPECT_EQ(s.codigo, 2) << c.argv.front();
    EXPECT_EQ(s.saida, "") << c.argv.front();
    // rfind with position 0 is a prefix test: it can match at the very start or nowhere.
    EXPECT_EQ(s.erros.rfind("uso: " + texto_tabela(tx::ARQUIVO_LAUNCHER) + " [-h]", 0), 0u)
        << s.erros;
    auto p = s.erros.find("\n" + texto_tabela(tx::ARQUIVO_LAUNCHER) + ": erro: ");
    // The search for the fragment starts at this position, so an option named in the usage lines
    // above the error does not satisfy it. The assertion comes first because p must be a real
    // position.
    ASSERT_NE(p, std::string::npos) << s.erros;
    EXPECT_NE(s.erros.find(c.trecho, p), std::string::npos) << s.erros;
  }
}

TEST(Argumentos, AjudaSaiCom0) {
  // Help takes effect as soon as the parser reaches it: in the third case the unknown --nada after
  // -h is not reported. --he shows that the help option can be shortened too.
  for (const L& argv : {L{"--help"}, L{"-h"}, L{"--sim", "-h", "--nada"}, L{"--he"}}) {
    Saida s = saida_do_analisador(argv);
    EXPECT_EQ(s.codigo, 0);
    EXPECT_EQ(s.erros, "");
    EXPECT_EQ(s.saida.rfind("uso: " + texto_tabela(tx::ARQUIVO_LAUNCHER) + " [-h] [" +
                                texto_tabela(tx::OPCAO_PACOTE) + " PACOTE]",
                            0),
              0u)
        << s.saida;
    std::string junto;  // a ajuda pode quebrar linhas: compara sem as quebras
    for (char c : s.saida) junto += c == '\n' ? ' ' : c;
    // Turning line breaks into spaces can leave runs of them, so runs are reduced to one: a break
    // followed by two spaces of indentation becomes three spaces and then one. The expected
    // fragments go through the same function, so both sides are compared in the same form.
    auto sem_espacos_duplos = [](std::string t) {
      std::string r;
      for (char c : t)
        if (!(c == ' ' && !r.empty() && r.back() == ' ')) r += c;
      return r;
    };
    junto = sem_espacos_duplos(junto);
    for (const std::string& trecho :
         {formatar_texto<tx::DESCRICAO_PROGRAMA>(so_atual()),
          formatar_texto<tx::AJUDA_PACOTE>(so_atual()),
          texto_tabela(tx::OPCAO_PG_USUARIO) + " PG_USUARIO " + texto_tabela(tx::AJUDA_PG_USUARIO),
          texto_tabela(tx::OPCAO_DESTINO) + " DESTINO " + texto_tabela(tx::AJUDA_DESTINO),
          texto_tabela(tx::OPCAO_SIM) +
              " sem perguntas: aceita as respostas padrão (senha do banco em TRELM_PG_SENHA)"})
      EXPECT_NE(junto.find(sem_espacos_duplos(trecho)), std::string::npos) << trecho;
  }
}

// main em pastas de verdade; o condutor só é alcançado por uma raiz já instalada sem entrada
// (o menu do modo acaba com Abortar) ou pelo Ctrl+C no menu.
class Principal : public ::testing::Test {
 protected:
  // The folder is named after the running test, and is deleted first in case an earlier run left
  // it behind. The state and the current directory belong to the whole process, so both are saved
  // here for TearDown to put back.
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("trelm-principal-" +
           std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    antes = estado();
    estado() = Estado{};
    cwd = fs::current_path();
    definir_gancho_estado([this] { ++mudancas; });
  }
  // The hook captures this, so it is removed before the fixture goes away. The current directory
  // is restored before the deletion because EscolhaDaRaiz moves into dir.
  void TearDown() override {
    definir_gancho_estado(nullptr);
    fs::current_path(cwd);
    estado() = antes;
    fs::remove_all(dir);
  }
  // Writes a manifest so that main finds an installed root and gets as far as the mode menu. The
  // temporary stream closes at the end of the statement, so the file is complete before main runs.
  void instalado(const fs::path& raiz) {
    fs::create_directories(raiz);
    std::ofstream(raiz / constantes().ARQUIVO_MANIFEST) << R"({"versao": "1.0"})";
  }
  // A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
  // comparison or line count.
  static std::string ler(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  fs::path log_de(const fs::path& raiz) {
    return raiz / constantes().PASTA_UPDATE / constantes().ARQUIVO_LOG;
  }
  fs::path dir, cwd;
  Estado antes;
  // Counts calls of the state hook: 0 after a usage error, 1 when the development tree is refused,
  // 2 in the run that reaches the log.
  int mudancas = 0;
};

TEST_F(Principal, ArvoreDeDesenvolvimentoSai2SemCriarNada) {
  std::ofstream(dir / texto_tabela(tx::MARCADOR_DEV)) << "";
  ConsoleRoteiro con;
  EXPECT_EQ(main_instalador(dir.string(), L{"--sim"}), 2);
  EXPECT_EQ(con.saida, texto_tabela(tx::PASTA_DESENVOLVIMENTO) + "\n");
  EXPECT_FALSE(fs::exists(dir / constantes().PASTA_UPDATE));
  // --sim has already been applied to the state when the development tree is refused, but no log
  // has been opened.
  EXPECT_TRUE(estado().nao_interativo);
  EXPECT_EQ(estado().log, std::nullopt);
  EXPECT_EQ(mudancas, 1);
}

TEST_F(Principal, PastaDeTrabalhoQueEhArquivoSai1SemRegistro) {
  std::ofstream(dir / constantes().PASTA_UPDATE) << "sou um arquivo";
  ConsoleRoteiro con;
  EXPECT_EQ(main_instalador(dir.string(), L{}), 1);
  std::string trabalho = (dir / constantes().PASTA_UPDATE).string();
  // Error 20 is ENOTDIR: a regular file sits where the working folder should be.
  EXPECT_EQ(con.saida, formatar_texto<tx::SEM_PASTA_TRABALHO>(
                           dir.string(),
                           "uma parte do caminho não é uma pasta (erro 20): '" + trabalho + "'") +
                           "\n");
  EXPECT_EQ(estado().log, std::nullopt);
  EXPECT_EQ(ler(dir / constantes().PASTA_UPDATE), "sou um arquivo");
}

// Como root numa raiz de outra conta: a recusa com o caminho, o dono e o modo, antes da pasta de
// trabalho e do registro.
TEST_F(Principal, RaizDeOutraContaComoRootSai1SemCriarNada) {
  // Changing the owner to another uid needs root as well, so the test cannot be set up without it.
  if (!confianca::privilegiado()) GTEST_SKIP() << "a conferência só vale para o root";
  ASSERT_EQ(::chown(dir.c_str(), 4242, 4242), 0);
  ConsoleRoteiro con;
  EXPECT_EQ(main_instalador(dir.string(), L{"--sim"}), 1);
  // The expected refusal is computed while dir still belongs to uid 4242, so it has to come before
  // the chown back to root.
  const auto r = confianca::primeira_recusa(dir);
  ASSERT_TRUE(r);
  EXPECT_EQ(con.saida, confianca::mensagem_recusa(*r, dir) + "\n");
  EXPECT_NE(con.saida.find(dir.string() + ": o dono é uid 4242"), std::string::npos) << con.saida;
  EXPECT_FALSE(fs::exists(dir / constantes().PASTA_UPDATE));
  EXPECT_EQ(estado().log, std::nullopt);
  ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
}

// Um link no lugar do registro: a execução avisa, não registra nada (nem o destino do link recebe
// as linhas) e o fim não aponta para um registro que não houve.
TEST_F(Principal, RegistroQueEhLinkNaoEhUsado) {
  instalado(dir);
  fs::create_directories(dir / constantes().PASTA_UPDATE);
  std::ofstream(dir / "fora.txt") << "de fora\n";
  fs::create_symlink(dir / "fora.txt", log_de(dir));
  ConsoleRoteiro con;  // sem entrada: o menu do modo encontra o fim
  EXPECT_EQ(main_instalador(dir.string(), L{}), 1);
  EXPECT_EQ(estado().log, std::nullopt);
  // The warning must be the first thing printed, ahead of the menu.
  EXPECT_TRUE(con.saida.starts_with(formatar_texto<tx::REGISTRO_RECUSADO>(log_de(dir).string())))
      << con.saida;
  EXPECT_EQ(con.saida.find(formatar_texto<tx::ONDE_ESTA_LOG>(log_de(dir).string())),
            std::string::npos);
  EXPECT_EQ(ler(dir / "fora.txt"), "de fora\n");
}

TEST_F(Principal, AbortarSai1ComMensagemERegistro) {
  instalado(dir);
  ConsoleRoteiro con;  // sem entrada: o menu do modo encontra o fim
  EXPECT_EQ(main_instalador(dir.string(), L{}), 1);
  fs::path arq = log_de(dir);
  EXPECT_EQ(estado().log, arq.string());
  EXPECT_EQ(mudancas, 2);
  std::string msg = formatar_texto<tx::FIM_DA_ENTRADA>(aparar(formatar_texto<tx::PROMPT_MENU>(1)));
  std::string fim = "\n" + msg + "\n" + formatar_texto<tx::ONDE_ESTA_LOG>(arq.string()) + "\n";
  EXPECT_TRUE(con.saida.ends_with(fim)) << con.saida;

  L linhas = dividir_linhas(ler(arq));
  // Guards the unsigned subtraction below: with a single line, size() - 2 would wrap to a huge
  // index.
  ASSERT_GE(linhas.size(), 2u);
  EXPECT_TRUE(linhas[linhas.size() - 2].ends_with("] " + msg));
  EXPECT_TRUE(linhas.back().ends_with("] " + formatar_texto<tx::ONDE_ESTA_LOG>(arq.string())));
  EXPECT_TRUE(linhas.front().ends_with(
      formatar_texto<tx::INICIO_RAIZ>(dir.string(), texto_tabela(tx::ROTULO_LINUX))));
  // The console text begins with a line break, and that break must not become an entry of its own
  // with nothing after the bracket.
  for (const auto& l : linhas) EXPECT_FALSE(l.ends_with("] ")) << "entrada vazia no registro";
}

class ConsoleCtrlC : public ConsoleRoteiro {
 public:
  // Stands in for Ctrl+C at a prompt, while the output is still captured by the base class.
  std::optional<std::string> ler_linha() override { throw Interrupcao{}; }
};

TEST_F(Principal, InterrupcaoSai130) {
  instalado(dir);
  ConsoleCtrlC con;
  // 130 is the shell convention for SIGINT, 128 + 2. Unlike an abort, the output ends with the
  // interruption text and no line saying where the log is.
  EXPECT_EQ(main_instalador(dir.string(), L{}), 130);
  EXPECT_TRUE(con.saida.ends_with("\n" + texto_tabela(tx::INTERROMPIDO) + "\n")) << con.saida;
  L linhas = dividir_linhas(ler(log_de(dir)));
  EXPECT_TRUE(linhas.back().ends_with("] " + texto_tabela(tx::INTERROMPIDO)));
  for (const auto& l : linhas) EXPECT_FALSE(l.ends_with("] "));
}

TEST_F(Principal, EscolhaDaRaiz) {
  struct Caso {
    const char* nome;
    std::optional<std::string> raiz;
    L argv;
    // Joined to dir to form the root that main must choose. An empty path stands for dir itself,
    // the current directory during the loop.
    fs::path esperada;  // relativa a dir
  } casos[] = {
      {"destino_vence", (dir / "r").string(), {"--destino", (dir / "d").string()}, "d"},
      {"destino_vazio", (dir / "r").string(), {"--destino="}, "r"},
      {"destino_relativo", (dir / "r").string(), {"--destino", "rel/./x/../y/"}, "rel/y"},
      {"raiz_relativa", "r", {}, "r"},
      {"sem_nada", std::nullopt, {}, ""},
      {"raiz_vazia", "", {}, ""},
  };
  // Relative roots and the cases with no root are resolved against the current directory, so it
  // must be dir before the loop starts.
  fs::current_path(dir);
  for (const auto& c : casos) {
    fs::path esperada = (dir / c.esperada).lexically_normal();
    // Joining dir with an empty path leaves a trailing slash, which normalising keeps. Taking the
    // parent removes just that slash, so the path can match the one main records.
    if (!esperada.has_filename()) esperada = esperada.parent_path();
    instalado(esperada);
    // Several cases share a root, r or dir. Without this removal, a log left by an earlier case
    // would satisfy the file check below.
    fs::remove_all(esperada / constantes().PASTA_UPDATE);
    ConsoleRoteiro con;
    EXPECT_EQ(main_instalador(c.raiz, c.argv), 1) << c.nome;
    EXPECT_EQ(estado().log, log_de(esperada).string()) << c.nome;
    EXPECT_TRUE(fs::is_regular_file(log_de(esperada))) << c.nome;
  }
}

TEST_F(Principal, ErroDeUsoAntesDeTudo) {
  ConsoleRoteiro con;
  try {
    main_instalador(dir.string(), L{"--sim", "--desconhecida"});
    // Reached if main returns instead of throwing. A usage error leaves main_instalador as
    // SaidaProcesso, not as a return value.
    ADD_FAILURE() << "sem SaidaProcesso";
  } catch (const SaidaProcesso& s) {
    EXPECT_EQ(s.codigo, 2);
  }
  // --sim is valid and comes before the bad option, yet it is not applied: the state changes only
  // after the whole command line has been accepted.
  EXPECT_FALSE(estado().nao_interativo);
  EXPECT_EQ(mudancas, 0);
  EXPECT_TRUE(fs::is_empty(dir));
}

}  // namespace
}  // namespace trelm
