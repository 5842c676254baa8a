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

class Conexao : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster_ = new teste::ClusterTeste;
    ASSERT_TRUE(cluster_->iniciado());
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
    if (!cluster_ || !cluster_->iniciado()) GTEST_SKIP() << "cluster não iniciou";
    a_.pg_host = "127.0.0.1";
    a_.pg_porta = std::to_string(cluster_->porta());
  }
  Json etapa(const std::string& py = TRELM_PYTHON, const Json& pg = Json::object(),
             bool oferecer_atual = false) {
    return etapa_conexao(py, raiz_(), pg, a_, oferecer_atual);
  }
  bool banco_existe(const std::string& nome) {
    return cluster_->sql("SELECT count(*) FROM pg_database WHERE datname = '" + nome + "'") == "1";
  }

  static teste::ClusterTeste* cluster_;
  teste::PastaTemp raiz_;
  teste::EstadoTemp estado_;
  Args a_;
};
teste::ClusterTeste* Conexao::cluster_ = nullptr;

TEST_F(Conexao, SucessoDevolveORegistroTestado) {
  ConsoleRoteiro con({"", "", "trelm_ok", "dono", "s3nha"});
  Json c = etapa();
  Json esperado = {{"host", "127.0.0.1"}, {"port", *a_.pg_porta}, {"database", "trelm_ok"},
                   {"username", "dono"},  {"password", "s3nha"},  {"driver", "psycopg2"},
                   {"testada", true}};
  EXPECT_EQ(c, esperado);
  EXPECT_NE(estado_.registro().find("Conexão bem-sucedida: PostgreSQL 15"), std::string::npos)
      << estado_.registro();
  EXPECT_EQ(estado_.registro().find("s3nha"), std::string::npos);
  EXPECT_EQ(con.saida.find("s3nha"), std::string::npos);
}

TEST_F(Conexao, SenhaErradaOfereceReparoEDepoisCorrigir) {
  // Senha recusada num servidor local: a oferta de reparo (padrão não), depois o menu, opção 1,
  // e os dados perguntados de novo com os valores usados como padrão.
  ConsoleRoteiro con({"", "", "trelm_ok", "dono", "errada", "", "1", "", "", "", "", "s3nha"});
  Json c = etapa();
  EXPECT_EQ(c["testada"], true);
  EXPECT_EQ(c["password"], "s3nha");
  EXPECT_NE(estado_.registro().find(texto_tabela(tx::SENHA_RECUSADA)), std::string::npos);
  EXPECT_NE(con.saida.find("Definir agora a senha do usuário dono pelo usuário postgres do "
                           "sistema (sudo)? [s/N]"),
            std::string::npos);
  EXPECT_EQ(con.restantes(), 0u);
  EXPECT_EQ(estado_.registro().find("errada"), std::string::npos);
}

TEST_F(Conexao, ReparoDaSenhaPelaContaPostgres) {
  ConsoleRoteiro con({"", "", "trelm_ok", "reparo", "errada", "s", "n0va\"senha", "n0va\"senha"});
  Json c = etapa();
  EXPECT_EQ(c["testada"], true);
  EXPECT_EQ(c["password"], "n0va\"senha");
  EXPECT_EQ(con.restantes(), 0u);
  EXPECT_EQ(estado_.registro().find("n0va"), std::string::npos);
}

TEST_F(Conexao, BancoQueFaltaECriadoETestadoDeNovo) {
  ConsoleRoteiro con({"", "", "novo \"banco\"", "dono", "s3nha", "s"});
  Json c = etapa();
  EXPECT_EQ(c["testada"], true);
  EXPECT_TRUE(banco_existe("novo \"banco\""));
  std::string reg = estado_.registro();
  EXPECT_NE(reg.find(formatar_texto<tx::BANCO_CRIADO>("novo \"banco\"")), std::string::npos) << reg;
  EXPECT_EQ(reg.find("A conexão falhou"), std::string::npos) << reg;
}

TEST_F(Conexao, UsuarioSemCreatedbNaoPodeCriarOBanco) {
  ConsoleRoteiro con({"", "", "nao_existe", "limitado", "outra", "3"});
  EXPECT_TRUE(etapa().is_null());
  EXPECT_NE(estado_.registro().find("O usuário limitado não tem permissão para criar bancos "
                                    "(CREATEDB). Crie o banco nao_existe no servidor ou use outro "
                                    "usuário."),
            std::string::npos)
      << estado_.registro();
  EXPECT_FALSE(banco_existe("nao_existe"));
  EXPECT_EQ(con.restantes(), 0u);
}

TEST_F(Conexao, PortaSemServidorGravaSemTesteNaOpcao2) {
  std::string fechada = std::to_string(teste::porta_livre());
  ConsoleRoteiro con({"", fechada, "trelm_ok", "dono", "s3nha", "2"});
  Json c = etapa();
  EXPECT_EQ(c["testada"], false);
  EXPECT_EQ(c["port"], fechada);
  EXPECT_FALSE(c.contains("driver"));
  EXPECT_NE(estado_.registro().find(formatar_texto<tx::SERVIDOR_INACESSIVEL>("127.0.0.1", fechada)),
            std::string::npos);
}

TEST_F(Conexao, NaoInterativoComSenhaNaVariavel) {
  estado().nao_interativo = true;
  teste::VariavelTemp senha("TRELM_PG_SENHA", "s3nha");
  a_.pg_usuario = "dono";
  a_.pg_banco = "criado_sem_perguntar";
  ConsoleRoteiro con;
  Json c = etapa();
  EXPECT_EQ(c["testada"], true);
  EXPECT_TRUE(banco_existe("criado_sem_perguntar"));
}

TEST_F(Conexao, NaoInterativoSemSenhaTerminaNaPerguntaDaSenha) {
  estado().nao_interativo = true;
  teste::VariavelTemp senha("TRELM_PG_SENHA", std::nullopt);
  ConsoleRoteiro con;
  try {
    etapa();
    ADD_FAILURE() << "deveria abortar na pergunta da senha";
  } catch (const Abortar& e) {
    EXPECT_EQ(std::string(e.what()),
              formatar_texto<tx::FIM_DA_ENTRADA>(texto_tabela(tx::PERGUNTA_SENHA_BANCO) + ":"));
  }
}

TEST_F(Conexao, NaoInterativoComSenhaRecusadaPulaSemReparo) {
  estado().nao_interativo = true;
  teste::VariavelTemp senha("TRELM_PG_SENHA", "errada");
  a_.pg_usuario = "dono";
  a_.pg_banco = "trelm_ok";
  ConsoleRoteiro con;
  EXPECT_TRUE(etapa().is_null());
  EXPECT_EQ(con.saida.find("Definir agora"), std::string::npos);
}

TEST_F(Conexao, NaoInterativoComPortaInvalidaAborta) {
  estado().nao_interativo = true;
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
  Json etapa(const Json& pg, bool oferecer_atual) {
    return etapa_conexao("/nao/existe/python", raiz_(), pg, a_, oferecer_atual);
  }
  teste::PastaTemp raiz_;
  teste::EstadoTemp estado_;
  Args a_;
};

TEST_F(ConexaoSemTeste, PadroesSemNadaSalvo) {
  ConsoleRoteiro con({"", "", "", "", "", ""});
  Json c = etapa(Json::object(), true);
  Json esperado = {{"host", "localhost"},    {"port", "5432"}, {"database", "trelm"},
                   {"username", "postgres"}, {"password", ""}, {"testada", false}};
  EXPECT_EQ(c, esperado);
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
  Json pg = {{texto_tabela(tx::CHAVE_CREDENCIAIS),
              {{"username", "postgres"}, {"password", "da_instalacao"}}}};
  a_.pg_banco = "da_opcao";
  a_.pg_host = "";  // opção vazia conta como não dada
  {
    ConsoleRoteiro con({"", "", "", "", "n"});
    EXPECT_TRUE(etapa(pg, true).is_null());
  }
  ConsoleRoteiro con({"", "", "", "", "", "s"});
  Json c = etapa(Json::object(), true);
  EXPECT_EQ(c["host"], "salvo");
  EXPECT_EQ(c["port"], "6543");
  EXPECT_EQ(c["database"], "da_opcao");
  EXPECT_EQ(c["username"], "usuario_salvo");
  EXPECT_EQ(c["password"], "senha_salva");  // Enter mantém a senha gravada
  EXPECT_NE(con.saida.find(texto_tabela(tx::PERGUNTA_SENHA_GRAVADA)), std::string::npos);

  ConsoleRoteiro com_cred({"", "", "", "", "s"});
  Json c2 = etapa(pg, true);
  EXPECT_EQ(c2["username"], "postgres");  // o usuário da instalação vence o salvo
  EXPECT_EQ(c2["password"], "da_instalacao");
  EXPECT_EQ(com_cred.leituras_ocultas, 0);

  ConsoleRoteiro sem_atual({"", "", "", "", "", "s"});
  Json c3 = etapa(Json::object(), false);  // o arquivo nem é lido
  EXPECT_EQ(c3["host"], "localhost");
  EXPECT_EQ(c3["password"], "");
}

TEST_F(ConexaoSemTeste, PortaRecusadaEPerguntadaDeNovo) {
  ConsoleRoteiro con({"", "54a", "", " 5433 ", "", "", "", "s"});
  Json c = etapa(Json::object(), false);
  EXPECT_EQ(c["port"], "5433");
  std::string aviso = texto_tabela(tx::PORTA_SO_DIGITOS) + "\n";
  std::size_t primeira = con.saida.find(aviso);
  ASSERT_NE(primeira, std::string::npos);
  EXPECT_NE(con.saida.find(aviso, primeira + 1), std::string::npos);  // vazio com padrão "54a"
  EXPECT_EQ(estado_.registro().find(aviso), std::string::npos);       // só no console
}

}  // namespace
}  // namespace trelm
