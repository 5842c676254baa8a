// Administração no Linux contra um cluster real: o psql roda como a conta postgres e o SQL,
// senha incluída, só passa pela entrada padrão.
#include "postgres/apoio.h"
#include "tests/comum/console_roteiro.h"
#include "core/tabela.h"
#include "core/formato.h"
#include "core/console.h"
#include "core/processos.h"
#include "postgres/postgres.h"

namespace trelm {
namespace {

using teste::ClusterTeste;
using teste::ConsoleRoteiro;
using teste::PastaTemp;

TEST(Admin, LiteralEIdentificador) {
  struct {
    Valor v;
    const char* esperado;
  } casos[] = {{"O'Brien", "'O''Brien'"},
               {"a''b", "'a''''b'"},
               {5, "'5'"},
               {"", "''"},
               {"c:\\x\\", "'c:\\x\\'"}};
  for (const auto& c : casos) EXPECT_EQ(literal_sql(c.v), c.esperado);
  EXPECT_EQ(sql_definir_senha("a\"b", "it's\\"), "ALTER ROLE \"a\"\"b\" WITH PASSWORD 'it''s\\';");
}

TEST(Admin, ComandoDoPsql) {
  EXPECT_EQ(comando_psql(false),
            (Comando{"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", "postgres"}));
  EXPECT_EQ(comando_psql(true),
            (Comando{"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", "postgres", "-t", "-A"}));
}

// Uma cópia do pg_hba.conf de cada estilo, editada pelo sed de verdade com a expressão da
// tabela: linhas host com ident/peer passam a pedir senha (md5, que no servidor aceita a senha
// guardada em md5 ou em SCRAM e existe em todas as versões); o resto fica como estava.
TEST(Admin, EdicaoDoPgHba) {
  PastaTemp p;
  const std::string antes =
      "# host all all 127.0.0.1/32 ident\n"
      "local   all             postgres                                peer\n"
      "local   all             all                                     peer\n"
      "host    all             all             127.0.0.1/32            ident\n"
      "host    all             all             ::1/128                 ident map=x\n"
      "hostssl all             ident           10.0.0.0 255.0.0.0      md5\n"
      "host    all             all             0.0.0.0/0               peer # comentário\n"
      "host    replication     all             127.0.0.1/32            trust\n";
  const std::string depois =
      "# host all all 127.0.0.1/32 ident\n"
      "local   all             postgres                                peer\n"
      "local   all             all                                     peer\n"
      "host    all             all             127.0.0.1/32            md5\n"
      "host    all             all             ::1/128                 md5 map=x\n"
      "hostssl all             ident           10.0.0.0 255.0.0.0      md5\n"
      "host    all             all             0.0.0.0/0               md5 # comentário\n"
      "host    replication     all             127.0.0.1/32            trust\n";
  teste::gravar_arquivo(p() / "pg_hba.conf", antes);
  EXPECT_EQ(executar(comando_editar_hba((p() / "pg_hba.conf").string())), 0);
  EXPECT_EQ(teste::ler_arquivo(p() / "pg_hba.conf"), depois);
}

class AdminCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    EXIGE_REDE_PRIVADA();
    definir_fator_espera(0.01);
    estado().log = (log_() / "instalador.log").string();
  }
  void TearDown() override { estado().log.reset(); }
  std::string registro() const { return teste::ler_arquivo(log_() / "instalador.log"); }
  PastaTemp log_;
};

TEST_F(AdminCluster, PsqlCapturaEDevolveOCodigo) {
  ClusterTeste c(PG_PORTA);
  ASSERT_TRUE(c.iniciado());
  EXPECT_EQ(linux_psql("SELECT 40 + 2;\n", true), (std::pair<int, std::string>{0, "42"}));
  EXPECT_EQ(linux_psql("SELECT 1;", false), (std::pair<int, std::string>{0, ""}));
  EXPECT_NE(linux_psql("SELECT 1/0; SELECT 2;", true).first, 0) << "ON_ERROR_STOP";
  EXPECT_EQ(linux_psql("SELECT current_user;", true).second, "postgres");
}

TEST_F(AdminCluster, DefinirSenhaPermiteLoginTcp) {
  ClusterTeste c(PG_PORTA);
  ASSERT_TRUE(c.iniciado());
  c.sql("CREATE ROLE \"O'Bri\"\"en\" LOGIN; CREATE ROLE app LOGIN;");
  struct {
    std::string usuario, senha;
  } casos[] = {{"O'Bri\"en", "sen'ha\\com:barra %s"}, {"app", "\\\\x' OR '1'='1"}};
  for (const auto& k : casos) {
    ConsoleRoteiro con;
    EXPECT_FALSE(c.aceita_senha(k.usuario, k.senha));
    EXPECT_TRUE(linux_definir_senha(k.usuario, k.senha));
    EXPECT_TRUE(c.aceita_senha(k.usuario, k.senha)) << k.usuario;
    EXPECT_FALSE(c.aceita_senha(k.usuario, k.senha + "x"));
    EXPECT_EQ(con.saida, formatar_texto<tx::SENHA_DEFINIDA>(k.usuario) + "\n");
    EXPECT_EQ(registro().find(k.senha), std::string::npos);
  }
  ConsoleRoteiro con;
  EXPECT_FALSE(linux_definir_senha("nao_existe", "s3nha-secreta"));
  EXPECT_NE(con.saida.find(formatar_texto<tx::SENHA_NAO_DEFINIDA>("nao_existe", 3)),
            std::string::npos)
      << con.saida;
  EXPECT_EQ(registro().find("s3nha-secreta"), std::string::npos);
}

// Uma distribuição cujas linhas host usam ident: a senha definida só vale depois do ajuste.
TEST_F(AdminCluster, AjusteDoHbaAceitaSenha) {
  ClusterTeste c(PG_PORTA, "ident");
  ASSERT_TRUE(c.iniciado());
  ConsoleRoteiro con;
  ASSERT_TRUE(linux_definir_senha("postgres", "nova'senha"));
  EXPECT_FALSE(c.aceita_senha("postgres", "nova'senha"));
  linux_ajustar_hba();
  EXPECT_TRUE(c.aceita_senha("postgres", "nova'senha"));
  EXPECT_TRUE(linux_definir_senha("postgres", "outra")) << "o acesso local (peer) continua";
  EXPECT_EQ(registro().find("nova'senha"), std::string::npos);
  // Servidores até a versão 13 guardam a senha em md5 por padrão: o login continua valendo.
  c.sql("ALTER SYSTEM SET password_encryption = 'md5';");
  c.sql("SELECT pg_reload_conf();");
  ASSERT_TRUE(linux_definir_senha("postgres", "senha-em-md5"));
  EXPECT_EQ(c.sql("SELECT left(rolpassword, 3) FROM pg_authid WHERE rolname = 'postgres';"), "md5");
  EXPECT_TRUE(c.aceita_senha("postgres", "senha-em-md5"));
}

// Sem servidor: a primeira consulta falha e não há edição nem reload.
TEST_F(AdminCluster, AjusteSemServidorNaoEdita) {
  teste::Substitutos sub({"sed"});
  teste::VariavelTemp host("PGHOST", "/nao/existe");
  ConsoleRoteiro con;
  linux_ajustar_hba();
  EXPECT_TRUE(sub.chamadas().empty());
}

// Programa que não inicia (pasta de trabalho ausente não acontece com "/"; aqui, o wrapper
// não existe): (1, "") e nada lança.
TEST(Admin, PsqlQueNaoInicia) {
  teste::Substitutos sub({}, true);  // PATH sem runuser nem psql
  ConsoleRoteiro con;
  auto r = linux_psql("SELECT 1;", true);
  EXPECT_NE(r.first, 0);
  EXPECT_EQ(r.second, "");
}

}  // namespace
}  // namespace trelm
