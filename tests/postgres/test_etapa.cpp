// A etapa 5: o laço de detecção, a oferta de iniciar (uma vez entre instalações) e o menu, com
// substitutos do systemctl e do apt-get cujas respostas mudam conforme o que já rodou.
#include "postgres/apoio.h"
#include "tests/comum/console_roteiro.h"
#include "core/tabela.h"
#include "core/formato.h"
#include "core/console.h"
#include "postgres/postgres.h"

namespace trelm {
namespace {

using teste::ClusterTeste;
using teste::ConsoleRoteiro;
using teste::Substitutos;

std::size_t contar(const std::string& s, const std::string& t) {
  std::size_t n = 0;
  for (auto p = s.find(t); p != std::string::npos; p = s.find(t, p + 1)) ++n;
  return n;
}

class Etapa : public ::testing::Test {
 protected:
  void SetUp() override {
    EXIGE_REDE_PRIVADA();
    definir_fator_espera(0.01);
    estado().nao_interativo = false;
    estado().log = (sub_.pasta() / "instalador.log").string();
  }
  void TearDown() override {
    estado().log.reset();
    estado().nao_interativo = false;
  }
  // A listagem do systemctl vem de um arquivo que as regras podem reescrever.
  fs::path listagem() const { return sub_.pasta() / "listagem.txt"; }
  void listar(const std::string& texto) const { teste::gravar_arquivo(listagem(), texto); }
  Json regra_listar() const {
    return {{"prog", "systemctl"}, {"args", {"list-units"}}, {"saida_de", listagem().string()}};
  }
  std::optional<ResultadoPostgres> pg(
      bool rodando, std::optional<CredenciaisPostgres> cred = std::nullopt) const {
    return ResultadoPostgres{rodando, cred};
  }
  Substitutos sub_{{"systemctl", "apt-get"}};
  teste::InterpretadorTemp interpretador_;
  const std::string parado = "postgresql.service loaded inactive dead PostgreSQL\n";
  const std::string rodando = "postgresql.service loaded active running PostgreSQL\n";
};

TEST_F(Etapa, JaRodando) {
  listar(rodando + "outro.service loaded inactive dead x\n");
  sub_.regras(Json::array({regra_listar()}));
  ConsoleRoteiro con;  // qualquer pergunta acabaria a entrada
  EXPECT_EQ(etapa_postgres(), pg(true));
  EXPECT_EQ(contar(con.saida, texto_tabela(tx::PG_SERVIDOR_RODANDO)), 1u);
  EXPECT_EQ(con.saida.find(texto_tabela(tx::OFERTA_INICIAR_SERVICO)), std::string::npos);
}

TEST_F(Etapa, PortaAbertaSemServico) {
  ClusterTeste c(PG_PORTA);
  ASSERT_TRUE(c.iniciado());
  ConsoleRoteiro con;
  EXPECT_EQ(etapa_postgres(), pg(true));
}

TEST_F(Etapa, SemServicoMostraOMenuDireto) {
  sub_.regras(Json::array({regra_listar()}));
  ConsoleRoteiro con({"2"});
  EXPECT_EQ(etapa_postgres(), pg(false));
  EXPECT_EQ(con.saida.find(texto_tabela(tx::OFERTA_INICIAR_SERVICO)), std::string::npos);
  EXPECT_EQ(contar(con.saida, texto_tabela(tx::MENU_POSTGRES)), 1u);
  EXPECT_NE(con.saida.find(
                formatar_texto<tx::OPCAO_INSTALAR_PG>(texto_tabela(tx::NOME_GERENCIADOR_LINUX))),
            std::string::npos);
}

TEST_F(Etapa, IniciarAceito) {
  listar(parado);
  sub_.regras(Json::array({regra_listar(),
                           {{"prog", "systemctl"},
                            {"args", {"start"}},
                            {"escrever", {listagem().string(), rodando}}}}));
  ConsoleRoteiro con({"s"});
  EXPECT_EQ(etapa_postgres(), pg(true));
  EXPECT_EQ(sub_.argumentos("systemctl").at(1), (Comando{"start", "postgresql.service"}));
  EXPECT_EQ(con.saida.find(texto_tabela(tx::MENU_POSTGRES)), std::string::npos);
}

// Recusa, instruções, o menu de novo sem segunda oferta, e sair.
TEST_F(Etapa, RecusaInstrucoesESai) {
  listar(parado);
  sub_.regras(Json::array({regra_listar()}));
  ConsoleRoteiro con({"n", "3", "", "4"});
  EXPECT_FALSE(etapa_postgres().has_value());
  EXPECT_EQ(contar(con.saida, texto_tabela(tx::OFERTA_INICIAR_SERVICO)), 1u);
  EXPECT_EQ(contar(con.saida, texto_tabela(tx::MENU_POSTGRES)), 2u);
  EXPECT_EQ(contar(con.saida, formatar_texto<tx::INSTRUCAO_DOWNLOAD>(constantes().PG_DOWNLOAD)),
            1u);
  EXPECT_EQ(sub_.argumentos("systemctl").size(), 2u) << "duas detecções, nenhum start";
  EXPECT_EQ(con.restantes(), 0u);
}

// Uma instalação (que falha) deixa um serviço parado: a oferta volta a ser feita.
TEST_F(Etapa, InstalacaoRearmaAOferta) {
  listar("");
  sub_.regras(Json::array({regra_listar(),
                           {{"prog", "apt-get"},
                            {"args", {"install"}},
                            {"codigo", 1},
                            {"escrever", {listagem().string(), parado}}}}));
  ConsoleRoteiro con({"1", "n", "4"});  // sem serviço, nenhuma oferta antes do menu
  EXPECT_FALSE(etapa_postgres().has_value());
  EXPECT_EQ(contar(con.saida, texto_tabela(tx::OFERTA_INICIAR_SERVICO)), 1u);
  EXPECT_EQ(contar(con.saida, texto_tabela(tx::MENU_POSTGRES)), 2u);
  EXPECT_EQ(con.restantes(), 0u);
}

// Duas instalações: a primeira define a senha, a segunda falha; a etapa guarda a primeira.
TEST_F(Etapa, CredenciaisDaPrimeiraInstalacao) {
  // Na 5432 (o servidor que a instalação configura), mas só em 127.0.0.2: a sondagem de localhost
  // não o vê, então ele não conta como "rodando".
  ClusterTeste c(PG_PORTA, "scram-sha-256", "127.0.0.2");
  ASSERT_TRUE(c.iniciado());
  const std::string senha = "pr1me!ra'senha";
  Json falhar = Json::array({regra_listar(), {{"prog", "apt-get"}, {"codigo", 1}}});
  sub_.regras(
      Json::array({regra_listar(),
                   {{"prog", "apt-get"},
                    {"args", {"install"}},
                    {"escrever", {(sub_.pasta() / "regras.json").string(), falhar.dump()}}}}));
  ConsoleRoteiro con({"1", senha, senha, "1", "2"});
  auto r = etapa_postgres();
  EXPECT_EQ(r, pg(false, CredenciaisPostgres{"postgres", senha}));
  EXPECT_EQ(con.restantes(), 0u);
  EXPECT_TRUE(c.aceita_senha("postgres", senha));
  sub_.conferir_ausente(senha);
  EXPECT_EQ(teste::ler_arquivo(sub_.pasta() / "instalador.log").find(senha), std::string::npos);
}

TEST_F(Etapa, SemPerguntasENadaEncontrado) {
  estado().nao_interativo = true;
  sub_.regras(Json::array({regra_listar()}));
  ConsoleRoteiro con;
  EXPECT_FALSE(etapa_postgres().has_value());
  EXPECT_NE(con.saida.find(formatar_texto<tx::MENU_AUTOMATICO>(4)), std::string::npos) << con.saida;
}

// Sem perguntas, com um serviço parado que não sobe: inicia uma vez e sai pelo padrão 4.
TEST_F(Etapa, SemPerguntasComServicoParado) {
  estado().nao_interativo = true;
  listar(parado);
  sub_.regras(
      Json::array({regra_listar(), {{"prog", "systemctl"}, {"args", {"start"}}, {"codigo", 1}}}));
  ConsoleRoteiro con;
  EXPECT_FALSE(etapa_postgres().has_value());
  auto chamadas = sub_.argumentos("systemctl");
  EXPECT_EQ(std::count(chamadas.begin(), chamadas.end(), Comando{"start", "postgresql.service"}),
            1);
}

TEST(EtapaMenu, OpcaoDeInstalarPorSistema) {
  EXPECT_EQ(opcoes_menu_postgres(true).at(0), formatar_texto<tx::OPCAO_INSTALAR_PG>("winget"));
  EXPECT_EQ(opcoes_menu_postgres(false).size(), 4u);
}

}  // namespace
}  // namespace trelm
