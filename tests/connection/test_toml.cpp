// A reescrita do TOML por linhas: cadeias básicas e troca da tabela da conexão.
#include <gtest/gtest.h>

#include <toml++/toml.h>

#include "connection/conexao.h"

namespace trelm {
namespace {

TEST(TomlStr, EscapesECaracteresDeControle) {
  struct Caso {
    std::string entrada, esperado;
  } casos[] = {
      {"", "\"\""},
      {"a\"\\b", "\"a\\\"\\\\b\""},
      {"x\ty", "\"x\\u0009y\""},
      {"x\ny\r", "\"x\\u000Ay\\u000D\""},
      {std::string("a") + '\x7f', "\"a\\u007F\""},
      {std::string(1, '\0'), "\"\\u0000\""},
      {"ação ✓", "\"ação ✓\""},
      {"a\u0085b\u2028c\u2029d", "\"a\\u0085b\\u2028c\\u2029d\""},
      {"\u2027\u202A\u00A0", "\"\u2027\u202A\u00A0\""},  // vizinhos que não quebram linha
  };
  for (const auto& c : casos) EXPECT_EQ(toml_str(c.entrada), c.esperado) << c.entrada;
}

TEST(TomlStr, UmLeitorDeTomlDevolveOTextoOriginal) {
  std::string dificil = "aspas\" barra\\ tab\t nova\nlinha \x7f fim é ü 😀";
  // Adds the control characters 1 to 31; zero has its own row in the table above.
  for (char ch = 1; ch < 32; ++ch) dificil += ch;
  auto doc = toml::parse("v = " + toml_str(dificil) + "\n");
  EXPECT_EQ(doc["v"].value<std::string>(), dificil);
}

constexpr const char* SECAO = "connections.postgresql";

// O que o instalador grava ele mesmo relê: cada classe de caractere que toml_str trata, dentro de
// uma senha, passa por duas reescritas da tabela (a segunda lê a saída da primeira) e volta igual
// pelo leitor de TOML.
TEST(TomlStr, AReescritaReleOQueGravou) {
  // {'\0'} builds a one-character string; as a plain literal, the zero would end the text and
  // leave the class empty.
  const std::vector<std::string> classes{
      "\"",   "\\",     "\t",     "\n",     "\r", "\x0b", "\x0c", "\x1c",   "\x1d", "\x1e", "\x7f",
      {'\0'}, "\u0085", "\u2028", "\u2029", "é",  "😀",    "'''",  "\"\"\"", "#",    "=",    "[x]"};
  for (const auto& c : classes) {
    const std::string senha = "a" + c + "b";
    const std::vector<std::string> linhas{"host = \"h\"", "password = " + toml_str(senha)};
    // From empty text this call appends the table, and the next must find it and replace it. Had a
    // separator inside the password split its line, the tail would stay behind and duas would
    // differ from uma.
    const std::string uma = substituir_secao("", SECAO, linhas);
    const std::string duas = substituir_secao(uma, SECAO, linhas);
    EXPECT_EQ(duas, uma) << "classe " << c;
    // Equal texts alone would also accept a password escaped wrongly in the same way twice, so the
    // parser must give back the original.
    auto doc = toml::parse(duas);
    EXPECT_EQ(doc["connections"]["postgresql"]["password"].value<std::string>(), senha)
        << "classe " << c;
  }
}
// Holds no port, password or driver, so the rows where those keys vanish show that old connection
// lines go even when nothing replaces them.
const std::vector<std::string> NOVAS{"dialect = \"postgresql\"", "host = \"h\""};

// In the row with [depois], port and password go, the comment and extra = 2 stay after the new
// lines, and one blank line is left before [depois]. With two equal headers the first alone is
// rewritten, and keys match by whole name: hostname stays while driver goes.
TEST(SubstituirSecao, CasosDeTexto) {
  struct Caso {
    const char* nome;
    std::string entrada, esperado;
  } casos[] = {
      {"texto vazio", "", "[connections.postgresql]\ndialect = \"postgresql\"\nhost = \"h\"\n"},
      {"sem a tabela, com linhas em branco no fim", "[outra]\nx = 1\n\n\n  \n",
       "[outra]\nx = 1\n\n[connections.postgresql]\ndialect = \"postgresql\"\nhost = \"h\"\n"},
      {"só linhas em branco", "\n\n",
       "[connections.postgresql]\ndialect = \"postgresql\"\nhost = \"h\"\n"},
      {"tabela seguida de outra",
       "a = 1\n\n[connections.postgresql]\n\n# comentário\nhost = \"velho\"\n  port=\"1\"\n"
       "\"password\" = 'x'\nextra = 2\n\n\n[depois]\ny = 3\n",
       "a = 1\n\n[connections.postgresql]\ndialect = \"postgresql\"\nhost = \"h\"\n# comentário\n"
       "extra = 2\n\n[depois]\ny = 3\n"},
      {"tabela no fim do texto, sem CR LF",
       "[connections.postgresql]\r\nhost = \"v\"\r\nkeep = 1\r\n\r\n",
       "[connections.postgresql]\ndialect = \"postgresql\"\nhost = \"h\"\nkeep = 1\n"},
      {"chave parecida não é trocada", "[ connections.postgresql ]\nhostname = 1\ndriver = \"x\"\n",
       "[connections.postgresql]\ndialect = \"postgresql\"\nhost = \"h\"\nhostname = 1\n"},
      {"tabela nomeada duas vezes",
       "[connections.postgresql]\nhost = 1\n[connections.postgresql]\nhost = 2\n",
       "[connections.postgresql]\ndialect = \"postgresql\"\nhost = \"h\"\n\n"
       "[connections.postgresql]\nhost = 2\n"},
      {"subtabela e ponto não escapado não casam",
       "[connections.postgresql.opcoes]\nhost = 1\n[connectionsXpostgresql]\n",
       "[connections.postgresql.opcoes]\nhost = 1\n[connectionsXpostgresql]\n\n"
       "[connections.postgresql]\ndialect = \"postgresql\"\nhost = \"h\"\n"},
      {"tabela vazia seguida de outra", "[connections.postgresql]\n[b]\n",
       "[connections.postgresql]\ndialect = \"postgresql\"\nhost = \"h\"\n\n[b]\n"},
  };
  for (const auto& c : casos)
    EXPECT_EQ(substituir_secao(c.entrada, SECAO, NOVAS), c.esperado) << c.nome;
}

TEST(SubstituirSecao, ReescreverDuasVezesNaoAcumula) {
  std::string t = "[a]\nx = 1\n";
  // This call adds a blank line and the table after [a]; the second must add neither again.
  std::string uma = substituir_secao(t, SECAO, NOVAS);
  EXPECT_EQ(substituir_secao(uma, SECAO, NOVAS), uma);
}

}  // namespace
}  // namespace trelm
