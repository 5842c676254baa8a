// Instalação: winget (ramo do Windows) e os comandos da distribuição, com substitutos dos
// gerenciadores de pacotes e um cluster real para a senha e o pg_hba.conf.
#include <sys/wait.h>
#include <unistd.h>

#include "postgres/apoio.h"
#include "tests/comum/console_roteiro.h"
#include "core/tabela.h"
#include "core/formato.h"
#include "core/console.h"

namespace trelm {
namespace {

using teste::ClusterTeste;
using teste::ConsoleRoteiro;
using teste::Substitutos;

class Instalacao : public ::testing::Test {
 protected:
  void SetUp() override {
    definir_fator_espera(0.01);
    estado().nao_interativo = false;
    estado().log = (log_() / "instalador.log").string();
  }
  void TearDown() override {
    estado().log.reset();
    estado().nao_interativo = false;
  }
  std::string registro() const { return teste::ler_arquivo(log_() / "instalador.log"); }
  teste::PastaTemp log_;
  teste::InterpretadorTemp interpretador_;
};

TEST_F(Instalacao, WindowsSemWinget) {
  Substitutos sub({}, true);
  ConsoleRoteiro con({""});
  EXPECT_EQ(instalar_postgres_em(true), std::nullopt);
  EXPECT_EQ(con.saida.rfind(texto_tabela(tx::WINGET_AUSENTE) + "\n" +
                                formatar_texto<tx::INSTRUCAO_DOWNLOAD>(constantes().PG_DOWNLOAD),
                            0),
            0u)
      << con.saida;
  EXPECT_EQ(con.restantes(), 0u) << "a pausa das instruções";
  EXPECT_TRUE(sub.chamadas().empty());
}

TEST_F(Instalacao, WindowsComWinget) {
  Substitutos sub({"winget"});
  sub.regras(Json::array({{{"prog", "winget"}, {"codigo", 3}}}));
  ConsoleRoteiro con;
  EXPECT_EQ(instalar_postgres_em(true), std::nullopt);
  EXPECT_EQ(
      sub.argumentos("winget"),
      (std::vector<Comando>{{"install", "--id", constantes().PG_WINGET_ID, "-e", "--interactive",
                             "--accept-package-agreements", "--accept-source-agreements"}}));
  EXPECT_NE(con.saida.find(formatar_texto<tx::WINGET_TERMINOU>(3)), std::string::npos);
  EXPECT_NE(registro().find("mantenha a porta 5432"), std::string::npos);
}

// Uma falha tolerada avisa e segue; a primeira não tolerada para tudo, sem senha.
TEST_F(Instalacao, LinuxFalhasDosComandos) {
  Substitutos sub({"apt-get", "systemctl"});
  sub.regras(Json::array({{{"prog", "apt-get"}, {"args", {"update"}}, {"codigo", 100}},
                          {{"prog", "apt-get"}, {"args", {"install"}}, {"codigo", 2}}}));
  ConsoleRoteiro con({"senha", "senha"});
  EXPECT_EQ(instalar_postgres_em(false), std::nullopt);
  EXPECT_EQ(
      sub.argumentos("apt-get"),
      (std::vector<Comando>{{"update"}, {"install", "-y", "postgresql", "postgresql-contrib"}}));
  EXPECT_NE(con.saida.find(formatar_texto<tx::COMANDO_PG_FALHOU_AVISO>("apt-get update", 100)),
            std::string::npos);
  EXPECT_NE(con.saida.find(formatar_texto<tx::COMANDO_PG_FALHOU>(
                "apt-get install -y postgresql postgresql-contrib", 2)),
            std::string::npos);
  EXPECT_EQ(con.restantes(), 2u) << "nenhuma pergunta de senha";
  EXPECT_EQ(con.saida.find(texto_tabela(tx::PG_INSTALADO_SENHA)), std::string::npos);
}

// Tudo certo: a senha digitada vale no servidor (linhas host com ident, como em algumas
// distribuições, ajustadas) e não aparece em nenhum argumento, ambiente ou no registro.
TEST_F(Instalacao, LinuxCompleta) {
  EXIGE_REDE_PRIVADA();
  ClusterTeste c(PG_PORTA, "ident");
  ASSERT_TRUE(c.iniciado());
  const std::string senha = "S3nh'a \\ longa";
  Substitutos sub({"apt-get", "systemctl"});
  ConsoleRoteiro con({senha, senha}, true);
  auto r = instalar_postgres_em(false);
  EXPECT_EQ(r, (CredenciaisPostgres{"postgres", senha}));
  EXPECT_EQ(sub.argumentos("apt-get").size(), 2u);
  EXPECT_EQ(con.leituras_ocultas, 2) << "a senha e a confirmação";
  EXPECT_TRUE(c.aceita_senha("postgres", senha));
  sub.conferir_ausente(senha);
  EXPECT_EQ(registro().find(senha), std::string::npos);
  EXPECT_EQ(con.saida.find(senha), std::string::npos);
}

// O servidor não responde: a senha não é definida, o aviso diz o código do psql, e o
// pg_hba.conf não é editado.
TEST_F(Instalacao, LinuxSenhaNaoDefinida) {
  Substitutos sub({"apt-get", "systemctl", "sed"});
  teste::VariavelTemp host("PGHOST", "/nao/existe");
  ConsoleRoteiro con({"x", "x"});
  EXPECT_EQ(instalar_postgres_em(false), std::nullopt);
  EXPECT_EQ(sub.argumentos("apt-get").size(), 2u);
  EXPECT_TRUE(sub.argumentos("sed").empty());
  EXPECT_NE(con.saida.find(formatar_texto<tx::SENHA_NAO_DEFINIDA>("postgres", 2)),
            std::string::npos)
      << con.saida;
}

TEST_F(Instalacao, LinuxSemGerenciador) {
  Substitutos sub({}, true);
  estado().nao_interativo = true;
  ConsoleRoteiro con;
  EXPECT_EQ(instalar_postgres_em(false), std::nullopt);
  EXPECT_EQ(con.saida, texto_tabela(tx::SEM_GERENCIADOR_PACOTES) + "\n" +
                           formatar_texto<tx::INSTRUCAO_DOWNLOAD>(constantes().PG_DOWNLOAD) + "\n");
}

// Um usuário comum: sem sudo, as instruções; com sudo, cada comando vai com o prefixo.
TEST_F(Instalacao, LinuxUsuarioComum) {
  for (bool com_sudo : {false, true}) {
    std::vector<std::string> nomes{"apt-get"};
    if (com_sudo) nomes.push_back("sudo");
    Substitutos sub(nomes, true);
    Json regras = Json::array({{{"prog", "sudo"}, {"repassar", true}},
                               {{"prog", "apt-get"}, {"args", {"install"}}, {"codigo", 1}}});
    sub.regras(regras);
    fs::permissions(sub.pasta(), fs::perms::all);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
      estado().nao_interativo = true;
      estado().log.reset();
      ConsoleRoteiro con;
      auto r = instalar_postgres_em(false);
      bool ok = r == std::nullopt &&
                (con.saida.find(texto_tabela(tx::SEM_SUDO)) != std::string::npos) == !com_sudo;
      ::_exit(ok ? 0 : 1);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "com sudo: " << com_sudo;
    if (!com_sudo) {
      EXPECT_TRUE(sub.chamadas().empty());
    } else {
      EXPECT_EQ(
          sub.argumentos("sudo"),
          (std::vector<Comando>{{"apt-get", "update"},
                                {"apt-get", "install", "-y", "postgresql", "postgresql-contrib"}}));
      EXPECT_EQ(sub.argumentos("apt-get").size(), 2u);
    }
  }
}

}  // namespace
}  // namespace trelm

namespace trelm {
namespace {
// Sem perguntas a senha vem de TRELM_PG_SENHA; os programas filhos herdam o ambiente do
// instalador, então a variável precisa sair do ambiente deles para a senha não vazar.
TEST(InstalacaoSemPerguntas, SenhaDaVariavelNaoVazaParaOsFilhos) {
  EXIGE_REDE_PRIVADA();
  definir_fator_espera(0.01);
  teste::ClusterTeste c(PG_PORTA);
  ASSERT_TRUE(c.iniciado());
  teste::InterpretadorTemp interpretador;
  const std::string senha = "da-variavel-123";
  teste::VariavelTemp var("TRELM_PG_SENHA", senha);
  teste::Substitutos sub({"apt-get", "systemctl"});
  estado().nao_interativo = true;
  teste::ConsoleRoteiro con;
  auto r = instalar_postgres_em(false);
  estado().nao_interativo = false;
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->senha, senha);
  EXPECT_TRUE(c.aceita_senha("postgres", senha));
  sub.conferir_ausente(senha);
}
}  // namespace
}  // namespace trelm
