// A etapa do banco (arquivos SQL de execução única, o comando de inicialização, as tasks MCP) e a
// etapa final, contra um servidor de verdade.
#include <gtest/gtest.h>

#include "comum/console_roteiro.h"
#include "tests/connection/apoio.h"
#include "core/tabela.h"
#include "core/formato.h"
#include "core/unicode.h"
#include "connection/conexao.h"

namespace trelm {
namespace {

using teste::ConsoleRoteiro;
using teste::gravar_arquivo;
using teste::ler_arquivo;

// Runs the database step against a real PostgreSQL server and checks what it leaves in the tables,
// on disk, in the log and on the console. One cluster serves the whole suite, while each test gets
// its own database, product folder and log. Tests prepare files under raiz_, script the answers
// with ConsoleRoteiro, call etapa_banco and then query the database as the postgres account. The
// last test needs no server and covers the final step with a fake interpreter.
class Banco : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Held by a static pointer because GoogleTest builds a new fixture object for each test, and
    // the server has to outlast them all.
    cluster_ = new teste::ClusterTeste;
    ASSERT_TRUE(cluster_->iniciado());
    cluster_->sql("CREATE ROLE dono LOGIN PASSWORD 's3nha';");
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override {
    // The macro returns from SetUp when the build's Python lacks the database packages, so the
    // test body is skipped too.
    EXIGE_PYTHON_DO_BANCO();
    if (!cluster_ || !cluster_->iniciado()) GTEST_SKIP() << "cluster não iniciou";
    // The counter is static for the same reason as the cluster: names run b1, b2 and so on, and
    // tables made by one test cannot be seen by another.
    nome_ = "b" + std::to_string(++contador_);
    cluster_->sql("CREATE DATABASE " + nome_ + " OWNER dono;");
    c_ = {"127.0.0.1", std::to_string(cluster_->porta()), nome_, "dono", "s3nha", "psycopg2", true};
    fs::create_directories(st());
  }
  fs::path st() const { return raiz_() / ".streamlit"; }
  std::string sql(const std::string& t) { return cluster_->sql(t, nome_); }
  // Writes the installer script given by the test beside a dummy package. The package content does
  // not matter, since the scripts used here never open it.
  void tasks(const std::string& corpo) {
    fs::create_directories(raiz_() / "tasks_mcp");
    gravar_arquivo(raiz_() / "tasks_mcp/instalar.py", corpo);
    gravar_arquivo(raiz_() / "tasks_mcp/pacote_tasks.kpf", "pacote");
  }

  static teste::ClusterTeste* cluster_;
  static int contador_;
  std::string nome_;
  Conexao c_;
  teste::PastaTemp raiz_;
  teste::EstadoTemp estado_;
};
teste::ClusterTeste* Banco::cluster_ = nullptr;
int Banco::contador_ = 0;

// The files depend on each other: 10_a.sql creates the table that the others fill, so any order
// that does not start with it makes an insert fail. The serial column records the order in which
// the rows arrived.
TEST_F(Banco, PendentesEmOrdemDeNomeComMarcadores) {
  // "10_" vem antes de "2_" e "B" antes de "a" (ordem de texto); .SQL não é pendente aqui.
  gravar_arquivo(st() / "a.sql", "INSERT INTO ordem VALUES ('a');");
  gravar_arquivo(st() / "2_b.sql", "INSERT INTO ordem VALUES ('2_b');");
  gravar_arquivo(st() / "10_a.sql", "CREATE TABLE ordem (n text, i serial);");
  // The bare percent sign checks that the text reaches the server literally, as psycopg2 treats
  // percent signs as placeholders when parameters are passed.
  gravar_arquivo(st() / "B.sql", "INSERT INTO ordem VALUES ('B'); SELECT '100%';");
  gravar_arquivo(st() / "x.SQL", "CREATE TABLE nunca (a int);");
  ConsoleRoteiro con({"", ""});
  etapa_banco(TRELM_PYTHON, raiz_(), c_);
  // 10_a inserts no row, so the three remaining names show the order: "2" sorts before "B", and
  // "B" before "a".
  EXPECT_EQ(sql("SELECT string_agg(n, ',' ORDER BY i) FROM ordem"), "2_b,B,a");
  EXPECT_EQ(sql("SELECT count(*) FROM pg_tables WHERE tablename = 'nunca'"), "0");
  // A file that ran is renamed from .sql to .executado, which is what keeps the second call below
  // from running it again.
  for (auto n : {"10_a", "2_b", "B", "a"}) {
    EXPECT_TRUE(fs::exists(st() / (std::string(n) + ".executado"))) << n;
    EXPECT_FALSE(fs::exists(st() / (std::string(n) + ".sql"))) << n;
  }
  std::string reg = estado_.registro();
  EXPECT_NE(reg.find(formatar_texto<tx::ARQUIVOS_SQL_PENDENTES>(4)), std::string::npos) << reg;
  EXPECT_NE(reg.find(formatar_texto<tx::PENDENTES_EXECUTADOS>(4)), std::string::npos) << reg;
  std::string cmd = comando_inicializacao(TRELM_PYTHON);
  EXPECT_NE(reg.find(formatar_texto<tx::PARAMETRO_GRAVADO>("comando_inicializacao", cmd)),
            std::string::npos);
  EXPECT_EQ(sql("SELECT valor FROM trelm_parametros WHERE nome = 'comando_inicializacao'"), cmd);

  // Segunda vez: nada pendente, nenhuma pergunta, o valor que já está no banco é mantido.
  sql("UPDATE trelm_parametros SET valor = 'meu comando'");
  // With an empty script, any read would get end of input. This console sits on top of con and is
  // destroyed first, so the previous consoles come back in the right order.
  ConsoleRoteiro outra;
  etapa_banco(TRELM_PYTHON, raiz_(), c_);
  EXPECT_NE(estado_.registro().find(
                formatar_texto<tx::PARAMETRO_MANTIDO>("comando_inicializacao", "meu comando")),
            std::string::npos);
  EXPECT_EQ(sql("SELECT valor FROM trelm_parametros"), "meu comando");
  EXPECT_EQ(outra.saida.find(texto_tabela(tx::EXECUTAR_PENDENTES)), std::string::npos);
}

TEST_F(Banco, OSegundoArquivoFalhaENadaDeleFica) {
  gravar_arquivo(st() / "1.sql", "CREATE TABLE um (a int);");
  // The first statement is valid and the second is not, because 'x' is no integer. The table dois
  // must vanish with the failure.
  gravar_arquivo(st() / "2.sql", "CREATE TABLE dois (a int); INSERT INTO dois VALUES ('x');");
  gravar_arquivo(st() / "3.sql", "CREATE TABLE tres (a int);");
  tasks("raise SystemExit(0)\n");
  ConsoleRoteiro con({""});
  etapa_banco(TRELM_PYTHON, raiz_(), c_);
  // Only um remains: file 1 was kept, file 2 was undone as a whole and file 3 was never reached.
  EXPECT_EQ(sql("SELECT string_agg(tablename, ',' ORDER BY tablename) FROM pg_tables WHERE "
                "schemaname = 'public'"),
            "um");
  EXPECT_TRUE(fs::exists(st() / "1.executado"));
  EXPECT_TRUE(fs::exists(st() / "2.sql"));
  EXPECT_TRUE(fs::exists(st() / "3.sql"));
  std::string reg = estado_.registro();
  EXPECT_NE(reg.find("O arquivo SQL 2.sql falhou: invalid input syntax"), std::string::npos) << reg;
  EXPECT_NE(reg.find("Executados antes do erro: 1."), std::string::npos);
  EXPECT_NE(reg.find("opção \"Só configurar a conexão\")."), std::string::npos);
  EXPECT_EQ(reg.find("Parâmetro"), std::string::npos);  // sem gravar o comando
  EXPECT_EQ(con.saida.find(texto_tabela(tx::INSTALAR_TASKS_MCP)),
            std::string::npos);  // nem as tasks
}

TEST_F(Banco, PendentesRecusadosAdiamTudo) {
  gravar_arquivo(st() / "1.sql", "CREATE TABLE um (a int);");
  ConsoleRoteiro con({"n"});
  etapa_banco(TRELM_PYTHON, raiz_(), c_);
  EXPECT_TRUE(fs::exists(st() / "1.sql"));
  EXPECT_NE(estado_.registro().find("O banco ainda não tem as tabelas do Trelm"),
            std::string::npos);
  // Declining the files also leaves the parameter table uncreated, so the step stopped before
  // storing the start command.
  EXPECT_EQ(sql("SELECT count(*) FROM pg_tables WHERE tablename = 'trelm_parametros'"), "0");
}

TEST_F(Banco, TasksMcpRodamDaRaizEAFalhaViraAviso) {
  fs::remove_all(st());  // sem pasta do Streamlit: direto para o comando de inicialização
  tasks(
      "import json, os, sys\n"
      "open(os.path.join(os.getcwd(), 'argv.json'), 'w').write(json.dumps(\n"
      "    {'argv': sys.argv, 'isolado': sys.flags.isolated, 'utf8': sys.flags.utf8_mode}))\n"
      "raise SystemExit(int(os.environ.get('CODIGO_TASKS', '0')))\n");
  {
    ConsoleRoteiro con({""});
    etapa_banco(TRELM_PYTHON, raiz_(), c_);
    EXPECT_EQ(con.saida.find(texto_tabela(tx::EXECUTAR_PENDENTES)), std::string::npos);
  }
  // Gravado na pasta de trabalho do filho: a raiz. O interpretador roda isolado e em UTF-8.
  Json visto = Json::parse(ler_arquivo(raiz_() / "argv.json"));
  // The script and package are passed as absolute paths, whereas the command suggested after a
  // failure uses paths relative to the product folder.
  EXPECT_EQ(visto["argv"], Json({(raiz_() / "tasks_mcp/instalar.py").string(), "--pacote",
                                 (raiz_() / "tasks_mcp/pacote_tasks.kpf").string()}));
  EXPECT_EQ(visto["isolado"], 1);
  EXPECT_EQ(visto["utf8"], 1);
  EXPECT_NE(estado_.registro().find(texto_tabela(tx::TASKS_MCP_INSTALADAS)), std::string::npos);

  teste::VariavelTemp codigo("CODIGO_TASKS", "2");  // -I ignora só as variáveis PYTHON*
  ConsoleRoteiro con({""});
  etapa_banco(TRELM_PYTHON, raiz_(), c_);
  EXPECT_NE(estado_.registro().find(std::string("AVISO: falha ao instalar as tasks MCP (código 2). "
                                                "Depois, na pasta do Trelm: \"") +
                                    TRELM_PYTHON +
                                    "\" -I -X utf8 tasks_mcp/instalar.py --pacote "
                                    "tasks_mcp/pacote_tasks.kpf"),
            std::string::npos)
      << estado_.registro();
}

TEST_F(Banco, SemOPacoteDasTasksNadaEPerguntado) {
  tasks("raise SystemExit(0)\n");
  // The installer script alone is not enough for the question to appear.
  fs::remove(raiz_() / "tasks_mcp/pacote_tasks.kpf");
  fs::remove_all(st());
  ConsoleRoteiro con;  // nenhuma resposta: uma pergunta terminaria a entrada
  etapa_banco(TRELM_PYTHON, raiz_(), c_);
  EXPECT_EQ(con.saida.find(texto_tabela(tx::INSTALAR_TASKS_MCP)), std::string::npos);
}

TEST_F(Banco, FalhaAoGravarOParametroNaoImpedeAsTasks) {
  fs::remove_all(st());
  tasks("raise SystemExit(0)\n");
  // Only this copy gets the wrong password, so c_ still holds valid login data.
  Conexao c = c_;
  c.senha = "errada";
  // The "n" declines the tasks; what matters is that their question was still reached after the
  // failed write.
  ConsoleRoteiro con({"n"});
  etapa_banco(TRELM_PYTHON, raiz_(), c);
  std::string reg = estado_.registro();
  EXPECT_NE(reg.find("Aviso: o comando de inicialização não foi gravado no banco: "),
            std::string::npos);
  // The password must not leak into the log along with the connection error.
  EXPECT_EQ(reg.find("errada"), std::string::npos);
  EXPECT_NE(con.saida.find(texto_tabela(tx::INSTALAR_TASKS_MCP)), std::string::npos);
}

// A etapa final com um "interpretador" que só registra os argumentos, numa pasta com espaços.
TEST(Final, ResumoEInicioDoTrelm) {
  teste::PastaTemp raiz;
  teste::EstadoTemp estado;
  fs::path pasta = raiz() / "meu python";
  fs::create_directories(pasta);
  fs::path py = pasta / "python";
  // Writes one argument per line into the working directory, so the file shows both the arguments
  // and where the process ran. Exit code 3 makes the start end in failure, which etapa_final must
  // survive without throwing.
  gravar_arquivo(py, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$PWD/args.txt\"\nexit 3\n");
  fs::permissions(py, fs::perms::owner_all);
  std::string cmd = comando_inicializacao(py.string());
  // The folder name contains a space, so the path has to be quoted to stay one word in the
  // command.
  EXPECT_EQ(cmd, "\"" + py.string() + "\" -m streamlit run app.py");
  // "Do ambiente virtual" só para o interpretador de um (o pyvenv.cfg ao lado do executável ou
  // uma pasta acima); os outros são só o interpretador do produto.
  std::size_t antes = 0;
  // Both rounds share one growing log. Since antes is never reset, the second round can only match
  // lines written after those of the first.
  for (bool venv : {false, true}) {
    SCOPED_TRACE(venv ? "venv" : "outro");
    if (venv) gravar_arquivo(pasta / "pyvenv.cfg", "home = /usr/bin\n");
    {
      // An empty answer must not start the product, so args.txt may not exist yet.
      ConsoleRoteiro con({""});
      etapa_final(py.string(), raiz());
      EXPECT_FALSE(fs::exists(raiz() / "args.txt"));
    }
    std::string reg = estado.registro();
    // As cinco linhas do resumo, nesta ordem (o registro apara cada mensagem).
    const std::string linhas[] = {formatar_texto<tx::RESUMO_PASTA>(raiz().string()),
                                  venv ? formatar_texto<tx::PYTHON_DO_VENV>(py.string())
                                       : formatar_texto<tx::RESUMO_INTERPRETADOR>(py.string()),
                                  texto_tabela(tx::RESUMO_COMO_INICIAR),
                                  aparar(formatar_texto<tx::RESUMO_COMANDO>(cmd)),
                                  texto_tabela(tx::RESUMO_ENCERRAR)};
    for (const auto& l : linhas) {
      const std::size_t p = reg.find(l, antes);
      ASSERT_NE(p, std::string::npos) << l << "\n" << reg;
      antes = p + l.size();
    }
    // Searching from the last summary keeps the first round's text out of this check on the
    // virtual environment line.
    const std::size_t inicio = reg.rfind(formatar_texto<tx::RESUMO_PASTA>(raiz().string()));
    EXPECT_EQ(
        reg.find(formatar_texto<tx::PYTHON_DO_VENV>(py.string()), inicio) != std::string::npos,
        venv);
  }

  ConsoleRoteiro con({"s"});
  etapa_final(py.string(), raiz());
  // Finding the file under raiz proves that the product was started from its own folder, with each
  // argument passed separately.
  EXPECT_EQ(ler_arquivo(raiz() / "args.txt"), "-m\nstreamlit\nrun\napp.py\n");
  EXPECT_NE(estado.registro().find(texto_tabela(tx::INICIANDO_TRELM)), std::string::npos);
}

}  // namespace
}  // namespace trelm
