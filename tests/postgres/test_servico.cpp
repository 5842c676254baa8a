// Início de um serviço parado (Linux e o ramo do Windows) e as instruções manuais.
#include "postgres/apoio.h"
#include "tests/comum/console_roteiro.h"
#include "core/tabela.h"
#include "core/formato.h"
#include "core/console.h"

namespace trelm {
namespace {

using teste::ConsoleRoteiro;
using teste::Substitutos;

// Keeps the order of the pairs, which matters because the choice among stopped services depends on
// it. The bool is true for a service that is already running.
InfoPostgres registro_com(std::vector<std::pair<std::string, bool>> servicos) {
  InfoPostgres info;
  for (auto& [n, a] : servicos) info.servicos.push_back({n, a});
  return info;
}

// A running service is not a candidate. Among the stopped ones postgresql.service wins even from
// second place, as over b.service; without it the first listed is taken, so b.service beats
// c.service.
TEST(Servico, QualIniciar) {
  using S = std::vector<std::pair<std::string, bool>>;
  using O = std::optional<std::string>;
  struct {
    S servicos;
    O esperado;
  } casos[] = {
      {S{}, std::nullopt},
      {S{{"a.service", true}}, std::nullopt},
      {S{{"b.service", false}, {"c.service", false}}, O("b.service")},
      {S{{"b.service", false}, {"postgresql.service", false}}, O("postgresql.service")},
      {S{{"postgresql.service", true}, {"x.service", false}}, O("x.service")},
      {S{{"Postgresql.service", false}, {"x.service", false}}, O("Postgresql.service")},
  };
  for (const auto& c : casos) EXPECT_EQ(servico_a_iniciar(registro_com(c.servicos)), c.esperado);
}

TEST(Servico, AspasDoPowerShell) {
  // Each quote is doubled on its own, with no check for pairs: the two already side by side become
  // four.
  EXPECT_EQ(aspas_powershell("O'Brien''s"), "O''Brien''''s");
  // As aspas tipográficas que o PowerShell também lê como aspa simples; as duplas, não.
  EXPECT_EQ(aspas_powershell("a\u2018b\u2019c\u201Ad\u201B"),
            "a\u2018\u2018b\u2019\u2019c\u201A\u201Ad\u201B\u201B");
  EXPECT_EQ(aspas_powershell("a\u201Cb\u201D\u00E7"), "a\u201Cb\u201D\u00E7");
  // The name sits inside a single-quoted PowerShell literal, so pg'x is written 'pg''x' and
  // PowerShell reads it back as pg'x.
  EXPECT_EQ(comando_iniciar_windows("pg'x"),
            (Comando{"powershell", "-NoProfile", "-Command", "Start-Service -Name 'pg''x'"}));
}

// Nada parado: nada roda, nada é registrado, não há espera.
TEST(Servico, NadaParado) {
  definir_fator_espera(1000);  // uma espera de 3 s viraria 50 min: o teste travaria
  Substitutos sub({"systemctl", "powershell"});
  ConsoleRoteiro con;
  // One call per platform branch: a list with only a running service, then an empty one.
  iniciar_servico_em(registro_com({{"a.service", true}}), false);
  iniciar_servico_em(registro_com({}), true);
  definir_fator_espera(0.01);
  EXPECT_EQ(con.saida, "");
  EXPECT_TRUE(sub.chamadas().empty());
}

TEST(Servico, IniciaNoLinux) {
  definir_fator_espera(0.01);
  Substitutos sub({"systemctl"});
  // The substitute outlives both rounds, so its recorded calls add up to the two checked after the
  // loop. Exit code 0 prints only the starting line; 5 adds the failure line.
  for (int codigo : {0, 5}) {
    sub.regras(Json::array({{{"prog", "systemctl"}, {"codigo", codigo}}}));
    ConsoleRoteiro con;
    iniciar_servico(registro_com({{"x@1.service", false}, {"postgresql.service", false}}));
    std::string esperado = formatar_texto<tx::INICIANDO_SERVICO>("postgresql.service") + "\n";
    if (codigo) esperado += formatar_texto<tx::SERVICO_NAO_INICIOU>("postgresql.service") + "\n";
    EXPECT_EQ(con.saida, esperado);
  }
  // Como root não há prefixo de elevação; só um serviço por chamada.
  EXPECT_EQ(sub.argumentos("systemctl"), (std::vector<Comando>{{"start", "postgresql.service"},
                                                               {"start", "postgresql.service"}}));
}

TEST(Servico, IniciaNoWindows) {
  definir_fator_espera(0.01);
  Substitutos sub({"powershell"});
  // The non-zero exit code brings out the failure message, which carries the manual command
  // checked at the end.
  sub.regras(Json::array({{{"prog", "powershell"}, {"codigo", 1}}}));
  ConsoleRoteiro con;
  iniciar_servico_em(registro_com({{"pg'16", false}}), true);
  EXPECT_EQ(sub.argumentos("powershell"),
            (std::vector<Comando>{{"-NoProfile", "-Command", "Start-Service -Name 'pg''16'"}}));
  // The message shows the name as it is, with one quote; the doubling belongs only to the
  // PowerShell argument.
  EXPECT_NE(con.saida.find("\"net start pg'16\")."), std::string::npos) << con.saida;
}

TEST(Servico, InstrucaoManual) {
  struct {
    bool windows, nao_interativo;
    int linhas;
    // Lines left from the single empty one supplied: 0 when the pause consumed it, 1 when there
    // was no pause.
    std::size_t sobra;
  } casos[] = {{false, true, 1, 1}, {true, true, 2, 1}, {false, false, 1, 0}, {true, false, 2, 0}};
  for (const auto& c : casos) {
    estado().nao_interativo = c.nao_interativo;
    ConsoleRoteiro con({""});
    instrucao_manual_em(c.windows);
    std::string esperado = formatar_texto<tx::INSTRUCAO_DOWNLOAD>(constantes().PG_DOWNLOAD) + "\n";
    if (c.windows) esperado += formatar_texto<tx::INSTRUCAO_PORTA_WINDOWS>(5432) + "\n";
    if (!c.nao_interativo) esperado += texto_tabela(tx::PAUSA_ENTER);
    EXPECT_EQ(con.saida, esperado);
    EXPECT_EQ(con.restantes(), c.sobra) << "a pausa lê uma linha só no modo interativo";
  }
  estado().nao_interativo = false;
  // With no scripted lines the pause meets the end of the input and throws Abortar. This needs
  // interactive mode, since otherwise nothing would be read.
  ConsoleRoteiro fechado;
  EXPECT_THROW(instrucao_manual_em(false), Abortar);
}

}  // namespace
}  // namespace trelm
