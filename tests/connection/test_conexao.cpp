// A etapa da conexão contra um servidor PostgreSQL de verdade, com o script do banco rodando no
// Python da máquina e as respostas do usuário vindas de um console roteirizado.
#include <gtest/gtest.h>

#include "comum/console_roteiro.h"
#include "tests/connection/apoio.h"
#include "core/tabela.h"
#include "core/formato.h"
#include "core/console.h"
#include "core/registro.h"
#include "connection/conexao.h"

namespace trelm {
namespace {

using teste::ConsoleRoteiro;

// Runs the connection step against one real server shared by the tests of this class: the static
// cluster_ lives for the whole suite, while the root folder, the state and the options are built
// anew for each test. Databases and role changes made by one test stay visible to the next ones,
// so a test that creates or alters something uses a database or role name of its own.
class ConexaoComServidor : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster_ = new teste::ClusterTeste;
    ASSERT_TRUE(cluster_->iniciado());
    // Each role serves one kind of outcome: dono owns trelm_ok and may create databases, limitado
    // can log in but has no CREATEDB, and reparo exists to have its password changed, which no
    // other test depends on.
    cluster_->sql(
        "CREATE ROLE dono LOGIN CREATEDB PASSWORD 's3nha';"
        "CREATE ROLE limitado LOGIN PASSWORD 'outra';"
        "CREATE ROLE reparo LOGIN PASSWORD 'velha';"
        "CREATE DATABASE trelm_ok OWNER dono;");
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override {
    EXIGE_PYTHON_DO_BANCO();
    if (!cluster_ || !cluster_->iniciado()) GTEST_SKIP() << "cluster não iniciou";
    // These options become the defaults of the first two questions, so an empty answer there means
    // this address and the cluster's port.
    a_.pg_host = "127.0.0.1";
    a_.pg_porta = std::to_string(cluster_->porta());
  }
  std::optional<Conexao> etapa(const std::string& py = TRELM_PYTHON,
                               const ResultadoPostgres& pg = {}, bool oferecer_atual = false) {
    return etapa_conexao(py, raiz_(), pg, a_, oferecer_atual);
  }
  bool banco_existe(const std::string& nome) {
    // The name goes into an SQL string literal as it is. Double quotes are plain characters there,
    // but a single quote would end the literal, so callers must pass names without one. The count
    // comes back as text, hence the comparison with "1".
    return cluster_->sql("SELECT count(*) FROM pg_database WHERE datname = '" + nome + "'") == "1";
  }

  static teste::ClusterTeste* cluster_;
  teste::PastaTemp raiz_;
  teste::EstadoTemp estado_;
  Args a_;
};
teste::ClusterTeste* ConexaoComServidor::cluster_ = nullptr;

TEST_F(ConexaoComServidor, SucessoDevolveORegistroTestado) {
  ConsoleRoteiro con({"", "", "trelm_ok", "dono", "s3nha"});
  EXPECT_EQ(etapa(),
            (Conexao{"127.0.0.1", *a_.pg_porta, "trelm_ok", "dono", "s3nha", "psycopg2", true}));
  EXPECT_NE(estado_.registro().find("Conexão bem-sucedida: PostgreSQL 15"), std::string::npos)
      << estado_.registro();
  EXPECT_NE(estado_.registro().find("Esperando a resposta do servidor (no máximo 10 s)..."),
            std::string::npos);
  EXPECT_EQ(estado_.registro().find("s3nha"), std::string::npos);
  EXPECT_EQ(con.saida.find("s3nha"), std::string::npos);
}

TEST_F(ConexaoComServidor, SenhaErradaOfereceReparoEDepoisCorrigir) {
  // Senha recusada num servidor local: a oferta de reparo (padrão não), depois o menu, opção 1,
  // e os dados perguntados de novo com os valores usados como padrão.
  ConsoleRoteiro con({"", "", "trelm_ok", "dono", "errada", "", "1", "", "", "", "", "s3nha"});
  auto c = etapa();
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->testada);
  EXPECT_EQ(c->senha, "s3nha");
  EXPECT_NE(estado_.registro().find(texto_tabela(tx::SENHA_RECUSADA)), std::string::npos);
  EXPECT_NE(con.saida.find("Definir agora a senha do usuário dono pelo usuário postgres do "
                           "sistema (sudo)? [s/N]"),
            std::string::npos);
  // Twelve answers in all: five for the first round, the declined repair, the menu choice, then
  // four Enters that keep host, port, database and user, and the right password. None left over
  // shows that all these questions were asked.
  EXPECT_EQ(con.restantes(), 0u);
  EXPECT_EQ(estado_.registro().find("errada"), std::string::npos);
}

TEST_F(ConexaoComServidor, ReparoDaSenhaPelaContaPostgres) {
  teste::InterpretadorTemp interpretador;
  // After the refused password, "s" accepts the repair and the new password is typed twice. The
  // double quote inside it exercises the quoting on the way to the server. The new password is
  // then tested with no further question.
  ConsoleRoteiro con({"", "", "trelm_ok", "reparo", "errada", "s", "n0va\"senha", "n0va\"senha"});
  auto c = etapa();
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->testada);
  EXPECT_EQ(c->senha, "n0va\"senha");
  EXPECT_EQ(con.restantes(), 0u);
  // Only the part before the double quote is searched for, so an escaped form of the password
  // would be found too.
  EXPECT_EQ(estado_.registro().find("n0va"), std::string::npos);
}

TEST_F(ConexaoComServidor, BancoQueFaltaECriadoETestadoDeNovo) {
  // The single answer after the password accepts creating the database. Its name holds a space and
  // double quotes, which an SQL identifier can carry only when quoted, with each inner quote
  // doubled.
  ConsoleRoteiro con({"", "", "novo \"banco\"", "dono", "s3nha", "s"});
  auto c = etapa();
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->testada);
  EXPECT_TRUE(banco_existe("novo \"banco\""));
  std::string reg = estado_.registro();
  EXPECT_NE(reg.find(formatar_texto<tx::BANCO_CRIADO>("novo \"banco\"")), std::string::npos) << reg;
  EXPECT_EQ(reg.find("A conexão falhou"), std::string::npos) << reg;
}

TEST_F(ConexaoComServidor, UsuarioSemCreatedbNaoPodeCriarOBanco) {
  // A role without CREATEDB gets no creation question: the answer right after the password, 3,
  // already goes to the menu and ends the step without a connection.
  ConsoleRoteiro con({"", "", "nao_existe", "limitado", "outra", "3"});
  EXPECT_FALSE(etapa().has_value());
  EXPECT_NE(estado_.registro().find("O usuário limitado não tem permissão para criar bancos "
                                    "(CREATEDB). Crie o banco nao_existe no servidor ou use outro "
                                    "usuário."),
            std::string::npos)
      << estado_.registro();
  EXPECT_FALSE(banco_existe("nao_existe"));
  EXPECT_EQ(con.restantes(), 0u);
}

TEST_F(ConexaoComServidor, PortaSemServidorGravaSemTesteNaOpcao2) {
  std::string fechada = std::to_string(teste::porta_livre());
  ConsoleRoteiro con({"", fechada, "trelm_ok", "dono", "s3nha", "2"});
  auto c = etapa();
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE(c->testada);
  EXPECT_EQ(c->porta, fechada);
  EXPECT_FALSE(c->driver.has_value());
  EXPECT_NE(estado_.registro().find(formatar_texto<tx::SERVIDOR_INACESSIVEL>("127.0.0.1", fechada)),
            std::string::npos);
}

TEST_F(ConexaoComServidor, NaoInterativoComSenhaNaVariavel) {
  estado().nao_interativo = true;
  teste::VariavelTemp senha("TRELM_PG_SENHA", "s3nha");
  a_.pg_usuario = "dono";
  a_.pg_banco = "criado_sem_perguntar";
  // The script is empty, so no question can be answered. User and database come from the options,
  // the password from the environment variable, and the missing database is created without the
  // confirmation that the interactive path asks for.
  ConsoleRoteiro con;
  auto c = etapa();
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->testada);
  EXPECT_TRUE(banco_existe("criado_sem_perguntar"));
}

TEST_F(ConexaoComServidor, NaoInterativoSemSenhaTerminaNaPerguntaDaSenha) {
  estado().nao_interativo = true;
  teste::VariavelTemp senha("TRELM_PG_SENHA", std::nullopt);
  ConsoleRoteiro con;
  try {
    etapa();
    ADD_FAILURE() << "deveria abortar na pergunta da senha";
  } catch (const Abortar& e) {
    // The message carries the question that could not be answered, colon included, so an
    // unattended run shows which value was missing. Host, port, database and user were settled
    // before it from options or defaults.
    EXPECT_EQ(std::string(e.what()),
              formatar_texto<tx::FIM_DA_ENTRADA>(texto_tabela(tx::PERGUNTA_SENHA_BANCO) + ":"));
  }
}

TEST_F(ConexaoComServidor, NaoInterativoComSenhaRecusadaPulaSemReparo) {
  estado().nao_interativo = true;
  teste::VariavelTemp senha("TRELM_PG_SENHA", "errada");
  a_.pg_usuario = "dono";
  a_.pg_banco = "trelm_ok";
  ConsoleRoteiro con;
  EXPECT_FALSE(etapa().has_value());
  EXPECT_EQ(con.saida.find("Definir agora"), std::string::npos);
}

TEST_F(ConexaoComServidor, NaoInterativoComPortaInvalidaAborta) {
  estado().nao_interativo = true;
  // Replaces the port set by SetUp. With questions the value would be asked for again; without
  // them the step throws, with the value in the exception and the digits-only reason on the
  // console.
  a_.pg_porta = "54x";
  ConsoleRoteiro con;
  try {
    etapa();
    FAIL();
  } catch (const Abortar& e) {
    EXPECT_EQ(std::string(e.what()), formatar_texto<tx::PORTA_INVALIDA>("54x"));
  }
  EXPECT_NE(con.saida.find(texto_tabela(tx::PORTA_SO_DIGITOS)), std::string::npos);
}

// Sem um Python que rode o script: nenhum teste, só os padrões do registro e a pergunta final.
class ConexaoSemTeste : public ::testing::Test {
 protected:
  std::optional<Conexao> etapa(const ResultadoPostgres& pg, bool oferecer_atual) {
    return etapa_conexao("/nao/existe/python", raiz_(), pg, a_, oferecer_atual);
  }
  teste::PastaTemp raiz_;
  teste::EstadoTemp estado_;
  Args a_;
};

TEST_F(ConexaoSemTeste, PadroesSemNadaSalvo) {
  // Six Enters: host, port, database, user, password and the final question, where Enter counts as
  // yes because a record comes back. An empty password is accepted as it is.
  ConsoleRoteiro con({"", "", "", "", "", ""});
  EXPECT_EQ(etapa({}, true), (Conexao{"localhost", "5432", "trelm", "postgres", "", {}, false}));
  EXPECT_NE(estado_.registro().find("AVISO: o Python /nao/existe/python não tem SQLAlchemy"),
            std::string::npos);
  EXPECT_NE(con.saida.find(texto_tabela(tx::PERGUNTA_SENHA_BANCO) + ": "), std::string::npos);
}

TEST_F(ConexaoSemTeste, OrdemDasFontes) {
  fs::create_directories(raiz_() / ".streamlit");
  teste::gravar_arquivo(raiz_() / ".streamlit/secrets.toml",
                        "[connections.postgresql]\nhost = \"salvo\"\nport = 6543\n"
                        "database = \"banco_salvo\"\nusername = \"usuario_salvo\"\n"
                        "password = \"senha_salva\"\n");
  const ResultadoPostgres pg{false, CredenciaisPostgres{"postgres", "da_instalacao"}};
  a_.pg_banco = "da_opcao";
  a_.pg_host = "";  // opção vazia conta como não dada
  {
    // Five answers instead of six: the password is not asked for, because the user is the one
    // whose password came with the installation. The "n" goes to the final question and discards
    // the record.
    ConsoleRoteiro con({"", "", "", "", "n"});
    EXPECT_FALSE(etapa(pg, true).has_value());
  }
  ConsoleRoteiro con({"", "", "", "", "", "s"});
  auto c = etapa({}, true);
  ASSERT_TRUE(c.has_value());
  // Each field comes from the first source that has it: the database from the option, the others
  // from the secrets file. Host falls through to the file because its option is empty.
  EXPECT_EQ(c->host, "salvo");
  EXPECT_EQ(c->porta, "6543");
  EXPECT_EQ(c->banco, "da_opcao");
  EXPECT_EQ(c->usuario, "usuario_salvo");
  EXPECT_EQ(c->senha, "senha_salva");  // Enter mantém a senha gravada
  EXPECT_NE(con.saida.find(texto_tabela(tx::PERGUNTA_SENHA_GRAVADA)), std::string::npos);

  ConsoleRoteiro com_cred({"", "", "", "", "s"});
  auto c2 = etapa(pg, true);
  ASSERT_TRUE(c2.has_value());
  EXPECT_EQ(c2->usuario, "postgres");  // o usuário da instalação vence o salvo
  EXPECT_EQ(c2->senha, "da_instalacao");
  EXPECT_EQ(com_cred.leituras_ocultas, 0);

  ConsoleRoteiro sem_atual({"", "", "", "", "", "s"});
  auto c3 = etapa({}, false);  // o arquivo nem é lido
  ASSERT_TRUE(c3.has_value());
  EXPECT_EQ(c3->host, "localhost");
  EXPECT_EQ(c3->senha, "");
}

// Uma porta recusada é perguntada de novo com uma porta que serve no padrão (a que a pergunta
// tinha, ou a do PostgreSQL): Enter depois do erro não o repete.
TEST_F(ConexaoSemTeste, PortaRecusadaEPerguntadaDeNovo) {
  struct Caso {
    std::optional<std::string> opcao;  // --pg-porta
    std::string digitada, depois;      // a recusada e a resposta seguinte
    std::string porta, padrao_de_novo;
  };
  // In the second case 6000 was valid, so it stays the default after "x". The third types nothing:
  // Enter accepts the default 54x from the option, which is refused, and the question returns with
  // 5432. The last shows that spaces around a port are dropped.
  for (const Caso& caso :
       {Caso{std::nullopt, "54a", "", "5432", "5432"}, Caso{"6000", "x", "", "6000", "6000"},
        Caso{"54x", "", "", "5432", "5432"}, Caso{std::nullopt, "54a", " 5433 ", "5433", "5432"}}) {
    SCOPED_TRACE(caso.digitada + " -> " + caso.depois);
    // a_ lasts for the whole test, so the option must be set again in each round, even to nullopt,
    // or the fourth case would start from the 54x of the third.
    a_.pg_porta = caso.opcao;
    ConsoleRoteiro con({"", caso.digitada, caso.depois, "", "", "", "s"});
    auto c = etapa({}, false);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->porta, caso.porta);
    const std::string aviso = texto_tabela(tx::PORTA_SO_DIGITOS) + "\n";
    const std::size_t primeira = con.saida.find(aviso);
    ASSERT_NE(primeira, std::string::npos);
    EXPECT_EQ(con.saida.find(aviso, primeira + 1), std::string::npos);  // só uma recusa
    const std::string de_novo = formatar_texto<tx::PROMPT_PERGUNTA>(
        texto_tabela(tx::PERGUNTA_PORTA), formatar_texto<tx::DICA_PADRAO>(caso.padrao_de_novo));
    EXPECT_NE(con.saida.find(aviso + de_novo, primeira), std::string::npos) << con.saida;
    EXPECT_EQ(estado_.registro().find(aviso), std::string::npos);  // só no console
  }
}

// O PostgreSQL guarda 63 bytes de um nome: um nome maior (contado em bytes, "é" vale 2) é
// recusado. Na linha de comando, antes de tudo; nas perguntas, com a pergunta de novo; sem
// perguntas, com Abortar antes do teste.
TEST_F(ConexaoSemTeste, NomesAlemDoLimiteDoPostgres) {
  const std::string acentos = [] {
    std::string s;
    // 32 letters of two bytes each make 64 bytes, one over the limit; a check that counted
    // characters would see 32 and let the name through.
    for (int i = 0; i < 32; ++i) s += "é";
    return s;
  }();
  const std::string a63(63, 'a'), a64(64, 'a');
  struct Opcao {
    std::optional<std::string> banco, usuario;
    const char* recusa;  // a opção recusada, ou nullptr
  } opcoes[] = {{acentos, std::nullopt, "--pg-banco"},
                {std::nullopt, a64, "--pg-usuario"},
                {a63, a63, nullptr},
                {std::nullopt, std::nullopt, nullptr}};
  for (const auto& o : opcoes) {
    Args a;
    a.pg_banco = o.banco;
    a.pg_usuario = o.usuario;
    if (!o.recusa) {
      EXPECT_NO_THROW(conferir_nomes_pg(a));
      continue;
    }
    const std::string& valor = o.banco ? *o.banco : *o.usuario;
    try {
      conferir_nomes_pg(a);
      ADD_FAILURE() << o.recusa << " aceito";
    } catch (const Abortar& e) {
      EXPECT_EQ(e.what(), formatar_texto<tx::OPCAO_NOME_PG_LONGO>(o.recusa, 64, valor, 63));
    }
  }

  // Nas perguntas: o banco longo demais, depois Enter (o padrão); o usuário longo, depois um bom.
  ConsoleRoteiro con({"", "", acentos, "", a64, "app", "", "s"});
  // Eight answers: two Enters, the long database, Enter for trelm, the long user, app, an empty
  // password and the final yes. Each refusal repeats only its own question.
  auto c = etapa({}, false);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->banco, "trelm");
  EXPECT_EQ(c->usuario, "app");
  EXPECT_NE(con.saida.find(formatar_texto<tx::NOME_PG_LONGO>(texto_tabela(tx::ROTULO_NOME_BANCO),
                                                             acentos, 64, 63) +
                           "\n"),
            std::string::npos)
      << con.saida;
  EXPECT_NE(con.saida.find(formatar_texto<tx::NOME_PG_LONGO>(texto_tabela(tx::ROTULO_NOME_USUARIO),
                                                             a64, 64, 63) +
                           "\n"),
            std::string::npos);
  EXPECT_EQ(con.restantes(), 0u);

  // Sem perguntas, um nome longo vindo do arquivo de segredos para a execução.
  fs::create_directories(raiz_() / ".streamlit");
  teste::gravar_arquivo(raiz_() / ".streamlit/secrets.toml",
                        "[connections.postgresql]\ndatabase = \"" + acentos + "\"\n");
  // Set only now because the part above needs questions. The saved file is offered (true), so its
  // 64-byte database name becomes the value, and with nobody to ask the step throws, naming the
  // field and not a command-line option.
  estado().nao_interativo = true;
  ConsoleRoteiro sem_perguntas;
  try {
    etapa({}, true);
    ADD_FAILURE() << "aceito";
  } catch (const Abortar& e) {
    EXPECT_EQ(e.what(), formatar_texto<tx::NOME_PG_LONGO>(texto_tabela(tx::ROTULO_NOME_BANCO),
                                                          acentos, 64, 63));
  }
}

}  // namespace
}  // namespace trelm
