// Texto com as regras do Python (decode 'replace', lower, strip, splitlines) e as expressões
// regulares sobre PCRE2.
#include <gtest/gtest.h>

#include "core/base.h"
#include "core/unicode.h"

namespace trelm {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Texto, DecodificarComoReplaceDoPython) {
  struct Caso {
    std::string bytes, esperado;
  } casos[] = {
      {"ação", "ação"},
      {"\xFF", R},
      {"a\xC3", "a" + R},                   // sequência cortada no fim
      {"\xC3(", R + "("},                   // continuação inválida: o "(" fica
      {"\xE0\x80", R + R},                  // sobrelonga: cada byte vira um
      {"\xC0\xAF", R + R},                  // primeiro byte nunca válido
      {"\xED\xA0\x80", R + R + R},          // substituto
      {"\xF4\x90\x80\x80", R + R + R + R},  // acima de U+10FFFF
      {"\xF0\x90\x80"
       "A",
       R + "A"},  // prefixo válido de 3 bytes: um só
      {"\xE2\x82", R},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : casos) EXPECT_EQ(decodificar(c.bytes), c.esperado) << c.bytes;
}

TEST(Texto, MinusculasUnicode) {
  EXPECT_EQ(minusculas("NÃO"), "não");
  EXPECT_EQ(minusculas("ÇÉ Sim YES"), "çé sim yes");
  EXPECT_EQ(minusculas("a\xFF"
                       "B"),
            "a\xFF"
            "b");  // byte inválido passa intacto
}

TEST(Texto, ApararComoStrip) {
  struct Caso {
    std::string entrada, esperado;
  } casos[] = {
      {" \t\r\n a b \n", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},      // NBSP e espaço ideográfico
      {"\x1Cx\x1F\x0B\x0C", "x"},          // separadores da ASCII
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // espaço de largura zero não é espaço
      {"   \n ", ""},
      {"", ""},
  };
  for (const auto& c : casos) EXPECT_EQ(aparar(c.entrada), c.esperado) << c.entrada;
}

TEST(Texto, DividirLinhasComoSplitlines) {
  using L = std::vector<std::string>;
  struct Caso {
    std::string entrada;
    L esperado;
  } casos[] = {
      {"", L{}},
      {"\n", L{""}},
      {"a\n", L{"a"}},
      {"a\r\nb\rc\nd", L{"a", "b", "c", "d"}},
      {"a\n\nb", L{"a", "", "b"}},
      {"a\r\rb", L{"a", "", "b"}},
      {"a\x0B"
       "b\x0C"
       "c\x1E"
       "d\xC2\x85"
       "e\xE2\x80\xA8"
       "f",
       L{"a", "b", "c", "d", "e", "f"}},
  };
  for (const auto& c : casos) EXPECT_EQ(dividir_linhas(c.entrada), c.esperado) << c.entrada;
}

// Cada quebra de linha que dividir_linhas reconhece e cada controle sai escrito; o resto, igual.
TEST(Texto, SemControlesDeixaUmaLinhaSo) {
  const std::pair<std::string, std::string> casos[] = {
      {"app.py", "app.py"},
      {"ação çé", "ação çé"},
      {"a\nb", "a\\nb"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[2J\x7f", "\\x1b[2J\\x7f"},
      {"nel\xc2\x85" "fim \xc2\xa0", "nel\\x85fim \xc2\xa0"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9 \xe2\x80\xa6", "ls\\u2028ps\\u2029 \xe2\x80\xa6"},
      {"\xc2", "\xc2"},  // sequência cortada no fim
  };
  for (const auto& [entrada, esperado] : casos) {
    EXPECT_EQ(sem_controles(entrada), esperado);
    EXPECT_EQ(dividir_linhas(sem_controles(entrada)).size(), 1u) << esperado;
  }
}

TEST(Regex, BuscarInteiroETodos) {
  Regex r("v(\\d+)\\.(\\d+)(x)?");
  auto m = r.buscar("versão v3.12 aqui");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (std::vector<std::string>{"v3.12", "3", "12", ""}));
  EXPECT_FALSE(r.buscar("nada"));

  EXPECT_TRUE(Regex("a|ab").casa_inteiro("ab"));  // fullmatch tenta a outra alternativa
  EXPECT_FALSE(Regex("a").casa_inteiro("ab"));
  EXPECT_TRUE(Regex("\\d+").casa_inteiro("\xD9\xA3"));  // dígito árabe-índico (UCP)
  EXPECT_TRUE(Regex("não", true).casa_inteiro("NÃO"));

  using L = std::vector<std::string>;
  EXPECT_EQ(Regex("[0-9]+").todos("v1.10.3-rc2"), (L{"1", "10", "3", "2"}));
  // Casamentos vazios como no re.findall do Python.
  EXPECT_EQ(Regex("\\d*").todos("a1"), (L{"", "1", ""}));
  EXPECT_EQ(Regex("a*").todos("baaa"), (L{"", "aaa", ""}));
  EXPECT_EQ(Regex("x*").todos("ãé"), (L{"", "", ""}));  // avança por ponto de código
  EXPECT_EQ(Regex("[0-9]+").todos("1\xFF"
                                  "2"),
            (L{"1", "2"}));  // texto com byte inválido
}

TEST(Regex, PadraoInvalidoEhErroDeValor) {
  EXPECT_THROW(Regex("("), ErroValor);
  EXPECT_THROW(Regex("[a-"), ErroValor);
}

}  // namespace
}  // namespace trelm
