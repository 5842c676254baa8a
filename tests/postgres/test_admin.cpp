// Administração no Linux contra um cluster real: o psql roda como a conta postgres e o SQL,
// senha incluída, só passa pela entrada padrão.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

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
  } casos[] = {
      {"O'Brien", "E'O''Brien'"},    {"a''b", "E'a''''b'"},         {5, "E'5'"}, {"", "E''"},
      {"c:\\x\\", "E'c:\\\\x\\\\'"}, {"x\\'; --", "E'x\\\\''; --'"}};
  for (const auto& c : casos) EXPECT_EQ(literal_sql(c.v), c.esperado);
  EXPECT_EQ(sql_definir_senha("a\"b", "SCRAM-SHA-256$4096:c2Fs$YQ==:Yg=="),
            "ALTER ROLE \"a\"\"b\" WITH PASSWORD E'SCRAM-SHA-256$4096:c2Fs$YQ==:Yg==';");
}

TEST(Admin, ComandoDoPsql) {
  EXPECT_EQ(comando_psql(false),
            (Comando{"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", "postgres"}));
  EXPECT_EQ(comando_psql(true),
            (Comando{"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", "postgres", "-t", "-A"}));
  // Com a porta: o soquete dela, quando um servidor local o criou na pasta padrão.
  EXIGE_REDE_PRIVADA();  // /run/postgresql é só deste processo
  EXPECT_EQ(comando_psql(true, "5999"), (Comando{"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d",
                                                 "postgres", "-p", "5999", "-t", "-A"}));
  teste::gravar_arquivo("/run/postgresql/.s.PGSQL.5999", "");
  EXPECT_EQ(comando_psql(false, "5999"),
            (Comando{"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", "postgres", "-h",
                     "/run/postgresql", "-p", "5999"}));
  fs::remove("/run/postgresql/.s.PGSQL.5999");
}

// Uma cópia do pg_hba.conf de cada estilo, editada pelo sed de verdade com a expressão da
// tabela: linhas host com ident/peer passam a pedir senha (md5, que no servidor aceita a senha
// guardada em md5 ou em SCRAM e existe em todas as versões), sem as opções que o md5 recusa (map);
// o resto fica como estava, e o arquivo de antes fica ao lado, com o sufixo da cópia.
TEST(Admin, EdicaoDoPgHba) {
  PastaTemp p;
  const std::string antes =
      "# host all all 127.0.0.1/32 ident\n"
      "local   all             postgres                                peer\n"
      "local   all             all                                     peer map=m\n"
      "host    all             all             127.0.0.1/32            ident\n"
      "host    all             all             ::1/128                 ident map=x\n"
      "host    all             all             127.0.0.2/32 ident map=omicron\n"
      "hostssl all  all  10.0.0.0/8  ident map=a clientcert=verify-full map=b # map=c\n"
      "hostssl all             ident           10.0.0.0 255.0.0.0      md5\n"
      "host    all             all             0.0.0.0/0               peer # comentário\n"
      "host    md5             all             1.1.1.1/32              ident   map=q  \n"
      "host    replication     all             127.0.0.1/32            trust\n";
  const std::string depois =
      "# host all all 127.0.0.1/32 ident\n"
      "local   all             postgres                                peer\n"
      "local   all             all                                     peer map=m\n"
      "host    all             all             127.0.0.1/32            md5\n"
      "host    all             all             ::1/128                 md5\n"
      "host    all             all             127.0.0.2/32 md5\n"
      "hostssl all  all  10.0.0.0/8  md5 clientcert=verify-full # map=c\n"
      "hostssl all             ident           10.0.0.0 255.0.0.0      md5\n"
      "host    all             all             0.0.0.0/0               md5 # comentário\n"
      "host    md5             all             1.1.1.1/32              md5  \n"
      "host    replication     all             127.0.0.1/32            trust\n";
  teste::gravar_arquivo(p() / "pg_hba.conf", antes);
  EXPECT_EQ(executar(comando_editar_hba((p() / "pg_hba.conf").string())), 0);
  EXPECT_EQ(teste::ler_arquivo(p() / "pg_hba.conf"), depois);
  EXPECT_EQ(teste::ler_arquivo(p() / ("pg_hba.conf" + texto_tabela(tx::SUFIXO_COPIA_HBA))), antes);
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
  teste::InterpretadorTemp interpretador_;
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

// Uma linha host com ident e map= (o md5 recusa a opção): depois do ajuste o servidor não acha erro
// no arquivo, sobe de novo com ele num reinício e aceita a senha; o acesso local (peer) continua.
TEST_F(AdminCluster, AjusteDoHbaSobreviveAoReinicio) {
  ClusterTeste c(PG_PORTA, "ident");
  ASSERT_TRUE(c.iniciado());
  const std::string hba = c.sql("SHOW hba_file;");
  std::ofstream(hba, std::ios::app) << "host all all 127.0.0.2/32 ident map=omicron\n";
  c.sql("SELECT pg_reload_conf();");
  const std::string sem_erros = "SELECT count(*) FROM pg_hba_file_rules WHERE error IS NOT NULL;";
  ASSERT_EQ(c.sql(sem_erros), "0");
  ConsoleRoteiro con;
  ASSERT_TRUE(linux_definir_senha("postgres", "depois-do-reinicio"));
  linux_ajustar_hba();
  EXPECT_EQ(c.sql(sem_erros), "0");
  const std::string editado = teste::ler_arquivo(hba);
  EXPECT_NE(editado.find("host all all 127.0.0.2/32 md5\n"), std::string::npos) << editado;
  EXPECT_EQ(editado.find("map="), std::string::npos) << editado;
  ASSERT_TRUE(c.reiniciar());
  EXPECT_TRUE(c.aceita_senha("postgres", "depois-do-reinicio"));
  EXPECT_TRUE(linux_definir_senha("postgres", "outra")) << "o acesso local (peer) continua";
  EXPECT_EQ(registro().find(texto_tabela(tx::HBA_RESTAURADO).substr(0, 20)), std::string::npos);
}

// Uma edição que o servidor recusa (aqui, um sed que acrescenta uma linha errada depois de editar):
// o arquivo de antes volta, o mesmo (conteúdo e dono), o aviso diz a linha recusada, e o servidor
// reinicia com ele.
TEST_F(AdminCluster, EdicaoRecusadaPeloServidorVoltaAtras) {
  ClusterTeste c(PG_PORTA, "ident");
  ASSERT_TRUE(c.iniciado());
  const std::string hba = c.sql("SHOW hba_file;");
  const std::string antes = teste::ler_arquivo(hba);
  const auto modo = fs::status(hba).permissions();
  const auto linha_errada = std::count(antes.begin(), antes.end(), '\n') + 1;
  struct stat st_antes {};
  ASSERT_EQ(::stat(hba.c_str(), &st_antes), 0);
  PastaTemp bin;
  teste::gravar_arquivo(bin() / "sed",
                        "#!/bin/sh\n/usr/bin/sed \"$@\" || exit $?\n"
                        "for a; do f=$a; done\n"
                        "echo 'host all all 127.0.0.9/32 md5 map=x' >> \"$f\"\n");
  fs::permissions(bin() / "sed", fs::perms::owner_all);
  {
    teste::VariavelTemp path("PATH", bin().string() + ":" + std::getenv("PATH"));
    ConsoleRoteiro con;
    linux_ajustar_hba();
  }
  EXPECT_EQ(teste::ler_arquivo(hba), antes);
  struct stat st {};
  ASSERT_EQ(::stat(hba.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, st_antes.st_uid);
  EXPECT_EQ(fs::status(hba).permissions(), modo);
  // O aviso até o texto do erro, que é do servidor: a marca é um texto que não vem dele.
  const std::string marca = "<<erro do servidor>>";
  const std::string aviso =
      formatar_texto<tx::HBA_RESTAURADO>(hba, std::to_string(linha_errada) + ": " + marca);
  const std::string reg = registro();
  EXPECT_NE(reg.find(aviso.substr(0, aviso.find(marca))), std::string::npos) << reg;
  EXPECT_EQ(c.sql("SELECT count(*) FROM pg_hba_file_rules WHERE error IS NOT NULL;"), "0");
  EXPECT_TRUE(c.reiniciar());
}

// Dois servidores na máquina (5432 e 5433) e as variáveis PG* de quem chamou apontando para o
// segundo, com opções que mudariam o que o psql faz: a troca de senha vai só ao servidor da porta
// pedida (sem porta, o padrão), e o pg_hba.conf ajustado é o dele.
TEST_F(AdminCluster, SoOServidorDaPortaPedida) {
  ClusterTeste padrao(PG_PORTA), outro(5433, "ident");
  ASSERT_TRUE(padrao.iniciado() && outro.iniciado());
  for (auto* c : {&padrao, &outro}) c->sql("CREATE ROLE duplo LOGIN PASSWORD 'inicial';");
  const std::string hba_padrao = padrao.sql("SHOW hba_file;");
  const std::string antes_padrao = teste::ler_arquivo(hba_padrao);
  // As variáveis valem só durante as chamadas do instalador: os clientes do teste não as veem.
  auto com_variaveis_pg = [](const std::function<void()>& f) {
    teste::VariavelTemp v1("PGPORT", "5433"), v2("PGHOST", "/nao/existe"), v3("PGUSER", "duplo"),
        v4("PGDATABASE", "nao_existe"), v5("PGOPTIONS", "-c default_transaction_read_only=on"),
        v6("PGSERVICE", "nenhum"), v7("PGCLUSTER", "15/outro");
    f();
  };
  ConsoleRoteiro con;
  com_variaveis_pg([] { ASSERT_TRUE(linux_definir_senha("duplo", "da-5432")); });
  EXPECT_TRUE(padrao.aceita_senha("duplo", "da-5432"));
  EXPECT_FALSE(outro.aceita_senha("duplo", "da-5432"));
  com_variaveis_pg([] { ASSERT_TRUE(linux_definir_senha("duplo", "da-5433", "5433")); });
  EXPECT_TRUE(padrao.aceita_senha("duplo", "da-5432")) << "a 5432 ficou como estava";
  EXPECT_FALSE(outro.aceita_senha("duplo", "da-5433")) << "linhas host com ident";
  com_variaveis_pg([] { linux_ajustar_hba("5433"); });
  EXPECT_TRUE(outro.aceita_senha("duplo", "da-5433"));
  EXPECT_EQ(teste::ler_arquivo(hba_padrao), antes_padrao);
}

// O servidor nunca recebe a senha: com log_statement = 'all' e com um comando que falha (que o
// servidor registra por padrão), o registro dele tem só o verificador. Com
// standard_conforming_strings desligado, uma senha feita para fechar o literal não injeta nada.
TEST_F(AdminCluster, SenhaNaoChegaAoServidor) {
  ClusterTeste c(PG_PORTA);
  ASSERT_TRUE(c.iniciado());
  c.sql("CREATE ROLE app LOGIN;");
  c.sql("ALTER SYSTEM SET log_statement = 'all';");
  c.sql("ALTER SYSTEM SET standard_conforming_strings = off;");
  c.sql("SELECT pg_reload_conf();");
  ConsoleRoteiro con;
  const std::string hostil = "x\\'; CREATE ROLE injetado LOGIN; --";
  ASSERT_TRUE(linux_definir_senha("app", hostil));
  EXPECT_TRUE(c.aceita_senha("app", hostil));
  EXPECT_EQ(c.sql("SELECT count(*) FROM pg_roles WHERE rolname = 'injetado';"), "0");
  EXPECT_FALSE(linux_definir_senha("nao_existe", "SegredoLogado1"));
  const std::string log_servidor = teste::ler_arquivo(c.pasta() / "servidor.log");
  EXPECT_NE(log_servidor.find("ALTER ROLE \"app\" WITH PASSWORD E'SCRAM-SHA-256$4096:"),
            std::string::npos)
      << log_servidor;
  EXPECT_NE(log_servidor.find("role \"nao_existe\" does not exist"), std::string::npos);
  EXPECT_EQ(log_servidor.find("SegredoLogado1"), std::string::npos) << log_servidor;
  EXPECT_EQ(log_servidor.find("injetado LOGIN"), std::string::npos) << log_servidor;
}

// Sem servidor: a primeira consulta falha e não há edição nem reload.
TEST_F(AdminCluster, AjusteSemServidorNaoEdita) {
  teste::Substitutos sub({"sed"});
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
