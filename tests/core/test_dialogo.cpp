// O diálogo pelo console roteirizado: respostas aceitas e recusadas, padrões, o modo sem
// perguntas, senhas (ocultas no terminal, da variável de ambiente) e o fim da entrada.
#include <gtest/gtest.h>

#include <cstdlib>

#include "comum/console_roteiro.h"
#include "core/tabela.h"
#include "core/formato.h"
#include "core/unicode.h"
#include "core/console.h"

namespace trelm {
namespace {

using teste::ConsoleRoteiro;

// Counts matches that do not overlap, since the search resumes after the whole match: "aa" in
// "aaaa" gives 2. The text sought must not be empty, because a zero length would leave the
// position where it was and the loop would never end.
int contar(const std::string& s, const std::string& trecho) {
  int n = 0;
  for (auto p = s.find(trecho); p != std::string::npos; p = s.find(trecho, p + trecho.size())) ++n;
  return n;
}

class Dialogo : public ::testing::Test {
 protected:
  void SetUp() override {
    // The copy has to come before the resets below, so that TearDown gives back the state as it
    // was found and not the one prepared for the test.
    antes = estado();
    estado().log.reset();
    estado().nao_interativo = false;
    ::unsetenv(texto_tabela(tx::VARIAVEL_SENHA).c_str());
  }
  void TearDown() override {
    // Puts the whole state back at once, which is why a test may change nao_interativo or log and
    // leave them that way.
    estado() = antes;
    ::unsetenv(texto_tabela(tx::VARIAVEL_SENHA).c_str());
  }
  Estado antes;
};

TEST_F(Dialogo, SimNaoInterativo) {
  struct Caso {
    std::vector<std::string> respostas;
    bool padrao, esperado;
    // Each refusal prints one message and asks again, so a case shows recusas + 1 prompts: five
    // answers with four refused give five prompts.
    int recusas;
  } casos[] = {
      {{" S "}, false, true, 0},
      {{"N"}, true, false, 0},
      {{"no"}, true, false, 0},
      {{"NÃO"}, true, false, 0},
      {{"Nao"}, true, false, 0},
      {{"Sim"}, false, true, 0},
      {{"YES"}, false, true, 0},
      {{"y"}, false, true, 0},
      {{""}, true, true, 0},
      {{"  "}, false, false, 0},
      {{"talvez", "sí", "\xFF", "nã", "s"}, false, true, 4},
      {{"si", "n"}, true, false, 1},  // sem prefixos: "si" não é "sim"
  };
  for (const auto& c : casos) {
    ConsoleRoteiro con(c.respostas);
    EXPECT_EQ(sim_nao("Continuar?", c.padrao), c.esperado) << c.respostas.front();
    // Nothing may be left over: had an earlier answer been accepted, the ones after it would still
    // be waiting here.
    EXPECT_EQ(con.restantes(), 0u);
    EXPECT_EQ(contar(con.saida, texto_tabela(tx::SIM_NAO_INVALIDO)), c.recusas)
        << c.respostas.front();
    // The suffix follows the default, so the prompt expected for a true default differs from the
    // one for a false default.
    std::string prompt = formatar_texto<tx::PROMPT_SIM_NAO>(
        "Continuar?", texto_tabela(c.padrao ? tx::SUFIXO_SIM : tx::SUFIXO_NAO));
    EXPECT_EQ(contar(con.saida, prompt), c.recusas + 1);
  }
}

TEST_F(Dialogo, EscolherInterativo) {
  const std::vector<std::string> ops{"um", "dois", "três"};
  struct Caso {
    std::vector<std::string> respostas;
    // In the long case the first nine answers are refused and the tenth is taken as 1. That last
    // one is a 1 behind many zeros, so length alone does not refuse a number; the long number
    // before it is refused because it matches no option.
    int padrao, esperado, recusas;
  } casos[] = {
      {{"2"}, 1, 2, 0},
      {{" 3 "}, 1, 3, 0},
      {{"002"}, 1, 2, 0},
      {{""}, 2, 2, 0},
      {{""}, 7, 7, 0},  // o padrão não é comparado com as opções
      {{"0", "4", "-1", "1.5", "1 2", "+2", "²", "2a", "123456789012345678901234567890",
        "000000000000000000000000000001"},
       1,
       1,
       9},
      {{"\xD9\xA3"}, 1, 3, 0},  // dígito decimal árabe-índico, como int() do Python
  };
  for (const auto& c : casos) {
    ConsoleRoteiro con(c.respostas);
    EXPECT_EQ(escolher("O que fazer?", ops, c.padrao), c.esperado) << c.respostas.front();
    EXPECT_EQ(con.restantes(), 0u);
    EXPECT_EQ(contar(con.saida, texto_tabela(tx::OPCAO_INVALIDA)), c.recusas)
        << c.respostas.front();
    // Pergunta e opções uma vez só, antes da primeira leitura.
    std::string cabeca = "O que fazer?\n" + formatar_texto<tx::OPCAO_MENU>(1, "um") + "\n" +
                         formatar_texto<tx::OPCAO_MENU>(2, "dois") + "\n" +
                         formatar_texto<tx::OPCAO_MENU>(3, "três") + "\n" +
                         formatar_texto<tx::PROMPT_MENU>(c.padrao);
    // Searching backwards from position 0 can only match at the very start, so this asks whether
    // the output begins with the heading, the three options and the prompt, in that order.
    EXPECT_EQ(con.saida.rfind(cabeca, 0), 0u) << con.saida;
    // Holds after refusals too: nine refused answers repeat the prompt but not the list of
    // options.
    EXPECT_EQ(contar(con.saida, formatar_texto<tx::OPCAO_MENU>(1, "um")), 1);
  }
}

TEST_F(Dialogo, PerguntarInterativo) {
  struct Caso {
    std::string padrao, resposta, esperado;
  } casos[] = {
      {"5432", "", "5432"},
      {"5432", "  6543 ", "6543"},
      {"", "", ""},
      {"",
       " \xFF"
       "x ",
       "\xEF\xBF\xBDx"},  // bytes que não são UTF-8 viram U+FFFD
  };
  for (const auto& c : casos) {
    ConsoleRoteiro con({c.resposta});
    EXPECT_EQ(perguntar("Porta", c.padrao), c.esperado);
    // Without a default there is no hint at all, not an empty pair of marks around nothing.
    std::string dica = c.padrao.empty() ? "" : formatar_texto<tx::DICA_PADRAO>(c.padrao);
    // Compares the entire output, so a second prompt or a warning about the replaced bytes would
    // fail the case.
    EXPECT_EQ(con.saida, formatar_texto<tx::PROMPT_PERGUNTA>("Porta", dica));
  }
}

// Um caminho digitado fica com os bytes dele (a mesma linha em perguntar vira U+FFFD); sem
// perguntas, a resposta é vazia; o fim da entrada encerra como nas outras perguntas.
TEST_F(Dialogo, PerguntarCaminhoGuardaOsBytesDigitados) {
  // The hint is empty because a path question has no default to offer.
  const std::string prompt = formatar_texto<tx::PROMPT_PERGUNTA>("Pacote", "");
  struct Caso {
    std::string resposta, esperado;
  } casos[] = {
      {"  /tmp/ruim\xFF\xC3(/p.pacote \t", "/tmp/ruim\xFF\xC3(/p.pacote"},
      {"/tmp/ação.pacote", "/tmp/ação.pacote"},
      {"   ", ""},
  };
  for (const auto& c : casos) {
    ConsoleRoteiro con({c.resposta});
    EXPECT_EQ(perguntar_caminho("Pacote"), c.esperado);
    EXPECT_EQ(con.saida, prompt);
  }
  {
    // No scripted lines, so the first read already meets the end of the input. The block ends this
    // console before the next one is created.
    ConsoleRoteiro con;
    EXPECT_THROW(perguntar_caminho("Pacote"), Abortar);
  }
  estado().nao_interativo = true;
  ConsoleRoteiro con({"não deve ser lida"});
  EXPECT_EQ(perguntar_caminho("Pacote"), "");
  EXPECT_EQ(con.saida, formatar_texto<tx::PERGUNTA_AUTOMATICA>("Pacote", "") + "\n");
  // The scripted line is still there, which proves that the empty answer did not come from reading
  // it.
  EXPECT_EQ(con.restantes(), 1u);
}

TEST_F(Dialogo, SemPerguntasMostraEToma) {
  estado().nao_interativo = true;
  // One line for five questions: it must survive them all, as the count at the end checks.
  ConsoleRoteiro con({"não deve ser lida"});

  EXPECT_EQ(perguntar("Servidor"), "");
  EXPECT_EQ(perguntar("Porta", "5432"), "5432");
  EXPECT_FALSE(sim_nao("Instalar?", false));
  EXPECT_TRUE(sim_nao("Atualizar?", true));
  EXPECT_EQ(escolher("Modo", {"a", "b", "c"}, 3), 3);

  // Each question leaves its text and the answer taken, in the order of the calls. The menu still
  // lists its options before the line with the choice.
  std::string esperado =
      formatar_texto<tx::PERGUNTA_AUTOMATICA>("Servidor", "") + "\n" +
      formatar_texto<tx::PERGUNTA_AUTOMATICA>("Porta", "5432") + "\n" +
      formatar_texto<tx::SIM_NAO_AUTOMATICO>("Instalar?", texto_tabela(tx::SUFIXO_NAO), "n") +
      "\n" +
      formatar_texto<tx::SIM_NAO_AUTOMATICO>("Atualizar?", texto_tabela(tx::SUFIXO_SIM), "s") +
      "\n" + "Modo\n" + formatar_texto<tx::OPCAO_MENU>(1, "a") + "\n" +
      formatar_texto<tx::OPCAO_MENU>(2, "b") + "\n" + formatar_texto<tx::OPCAO_MENU>(3, "c") +
      "\n" + formatar_texto<tx::MENU_AUTOMATICO>(3) + "\n";
  EXPECT_EQ(con.saida, esperado);
  EXPECT_EQ(con.restantes(), 1u);
}

TEST_F(Dialogo, SenhaDaVariavelSoSemPerguntas) {
  ::setenv(texto_tabela(tx::VARIAVEL_SENHA).c_str(), "", 1);
  {
    // A variable that is set but empty counts as an answer. It is taken even though confirmation
    // was requested, and the scripted line stays unread.
    estado().nao_interativo = true;
    ConsoleRoteiro con({"linha"}, true);
    EXPECT_EQ(ler_senha("Senha do banco", true), "");  // vazia e sem confirmação
    EXPECT_EQ(con.saida, formatar_texto<tx::SENHA_DA_VARIAVEL>("Senha do banco") + "\n");
    EXPECT_EQ(con.restantes(), 1u);
  }
  ::setenv(texto_tabela(tx::VARIAVEL_SENHA).c_str(), " x y ", 1);
  {
    estado().nao_interativo = true;
    // With no lines to read, the password can only come from the variable, whose outer spaces are
    // kept.
    ConsoleRoteiro con;
    EXPECT_EQ(ler_senha("Senha"), " x y ");
  }
  {
    estado().nao_interativo = false;  // com perguntas a variável não vale
    // The variable still holds " x y " here, so getting "digitada" shows that it was ignored, and
    // the one hidden read shows where the answer came from.
    ConsoleRoteiro con({"digitada"}, true);
    EXPECT_EQ(ler_senha("Senha"), "digitada");
    EXPECT_EQ(con.leituras_ocultas, 1);
  }
  ::unsetenv(texto_tabela(tx::VARIAVEL_SENHA).c_str());
  {
    estado().nao_interativo = true;  // sem a variável: a próxima linha da entrada
    ConsoleRoteiro con({"do cano"});
    EXPECT_EQ(ler_senha("Senha"), "do cano");
    EXPECT_EQ(con.saida, "Senha: ");
  }
}

TEST_F(Dialogo, SenhaComConfirmacao) {
  struct Caso {
    std::vector<std::string> respostas;
    bool confirmar, terminal;
    std::optional<std::string> esperado;  // nenhum: a entrada acaba antes
    // In the first case "" is refused as empty, without asking for confirmation; "a" and "b"
    // differ; the two " x " match. That makes three prompts but only two confirmations. In the
    // second, the mismatch returns to the first prompt, where the input ends: two prompts and one
    // confirmation.
    int vazias, diferentes, prompts, confirmacoes;
  } casos[] = {
      {{"", "a", "b", " x ", " x "}, true, true, " x ", 1, 1, 3, 2},
      {{"x", "x "}, true, true, std::nullopt, 0, 1, 2, 1},  // comparação exata
      {{""}, false, true, "", 0, 0, 1, 0},
      {{" p "}, false, false, " p ", 0, 0, 1, 0},  // entrada de um cano: lida como vem
  };
  for (const auto& c : casos) {
    ConsoleRoteiro con(c.respostas, c.terminal);
    if (c.esperado)
      EXPECT_EQ(ler_senha("Senha", c.confirmar), *c.esperado);
    else
      EXPECT_THROW(ler_senha("Senha", c.confirmar), Abortar);
    EXPECT_EQ(contar(con.saida, texto_tabela(tx::SENHA_VAZIA)), c.vazias);
    EXPECT_EQ(contar(con.saida, texto_tabela(tx::SENHAS_DIFERENTES)), c.diferentes);
    EXPECT_EQ(contar(con.saida, "Senha: "), c.prompts);
    EXPECT_EQ(contar(con.saida, texto_tabela(tx::PROMPT_CONFIRMAR_SENHA)), c.confirmacoes);
    // On a terminal both the password and its confirmation are read hidden, and the read that
    // meets the end of the input counts as well: the second case has two lines but three hidden
    // reads.
    EXPECT_EQ(con.leituras_ocultas, c.terminal ? c.prompts + c.confirmacoes : 0);
  }
}

TEST_F(Dialogo, FimDaEntradaAbortaComAPergunta) {
  struct Caso {
    // Wrapping each question in a function lets one loop run them all through the same catch.
    std::function<void()> perguntar;
    std::string prompt;
  } casos[] = {
      {[] { perguntar("Servidor", "localhost"); },
       formatar_texto<tx::PROMPT_PERGUNTA>("Servidor",
                                           formatar_texto<tx::DICA_PADRAO>("localhost"))},
      {[] { sim_nao("Instalar?"); },
       formatar_texto<tx::PROMPT_SIM_NAO>("Instalar?", texto_tabela(tx::SUFIXO_SIM))},
      {[] {
         // Heading and options are printed too, but the exception is expected to name only the
         // prompt at which the input ended.
         escolher("Modo", {"a", "b"}, 2);
       },
       formatar_texto<tx::PROMPT_MENU>(2)},
      {[] { ler_senha("Senha"); }, "Senha: "},
      {[] { _ler("  Qualquer coisa:  "); }, "Qualquer coisa:"},
  };
  for (bool terminal : {false, true}) {
    for (const auto& c : casos) {
      ConsoleRoteiro con({}, terminal);
      try {
        c.perguntar();
        // Reached only if the question returned instead of throwing. It records the failure and
        // lets the remaining cases run.
        ADD_FAILURE() << "sem Abortar: " << c.prompt;
      } catch (const Abortar& e) {
        // The prompt is trimmed before it enters the message, so "  Qualquer coisa:  " appears as
        // "Qualquer coisa:".
        EXPECT_EQ(std::string(e.what()), formatar_texto<tx::FIM_DA_ENTRADA>(aparar(c.prompt)));
      }
    }
  }
}

TEST_F(Dialogo, NadaVaiParaORegistro) {
  fs::path arq = fs::temp_directory_path() / "trelm-dialogo-registro.log";
  // A file left by an earlier run would make the final check fail for no reason.
  fs::remove(arq);
  // The log is switched on with a real path; with no log set, the missing file would prove
  // nothing.
  estado().log = arq.string();
  // Consumed in order: "x" answers the first question, "talvez" is refused and "s" accepted, "9"
  // is refused and "1" accepted, then the password. Refusal messages are thus covered as well as
  // questions.
  ConsoleRoteiro con({"x", "talvez", "s", "9", "1", "senha"});
  perguntar("P");
  sim_nao("S?");
  escolher("M", {"a"});
  ler_senha("Senha");
  estado().nao_interativo = true;
  perguntar("P2", "d");
  EXPECT_FALSE(fs::exists(arq));
  EXPECT_EQ(con.saida.find("senha\n"), std::string::npos);  // a senha digitada não aparece
}

}  // namespace
}  // namespace trelm
