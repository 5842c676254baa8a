// O formatador segue o operador % do Python nos casos que as mensagens usam.
#include <gtest/gtest.h>

#include "core/formato.h"

namespace trelm {
namespace {

TEST(Formato, ComoOPython) {
  using L = std::vector<std::string>;
  struct Caso {
    const char* modelo;
    std::vector<Valor> valores;
    const char* esperado;
  } casos[] = {
      {"%s de %s", {"a", 3}, "a de 3"},
      {"%d%%", {42}, "42%"},
      {"%.1f MB", {12.345}, "12.3 MB"},
      {"%.1f", {2}, "2.0"},
      {"%5.1f|%-4d|%04d", {3.14159, 7, -5}, "  3.1|7   |-005"},
      {"%s", {L{"a", "b'c"}}, "['a', \"b'c\"]"},
      {"%s", {L{}}, "[]"},
      {"%s %s", {std::nullopt, true}, "None True"},
      {"%r", {"it's"}, "\"it's\""},
      {"%r", {"a\nb"}, "'a\\nb'"},
      {"%d", {3.9}, "3"},
      {"%d", {false}, "0"},
      {"%s", {1.5}, "1.5"},
      {"%s", {2.0}, "2.0"},
      {"%x|%X|%#x", {255, 255, 255}, "ff|FF|0xff"},
      {"%3s|%-3s|", {"é", "é"}, "  é|é  |"},
      {"%.2s", {"ação"}, "aç"},
      {"sem valores", {}, "sem valores"},
  };
  for (const auto& c : casos) EXPECT_EQ(formatar(c.modelo, c.valores), c.esperado) << c.modelo;
}

TEST(Formato, ErrosDeValor) {
  EXPECT_THROW(formatar("%s %s", {"a"}), ErroValor);
  EXPECT_THROW(formatar("%s", {"a", "b"}), ErroValor);
  EXPECT_THROW(formatar("%d", {"a"}), ErroValor);
  EXPECT_THROW(formatar("%f", {std::nullopt}), ErroValor);
  EXPECT_THROW(formatar("100%", {}), ErroValor);
  EXPECT_THROW(formatar("%q", {1}), ErroValor);
}

TEST(Formato, TextoDeUmValor) {
  EXPECT_EQ(texto_de(Valor(fs::path("/a/b"))), "/a/b");
  EXPECT_EQ(texto_de(Valor(std::optional<std::string>())), "None");
  EXPECT_EQ(texto_de(Valor(std::optional<std::string>("x"))), "x");
  EXPECT_EQ(texto_de(Valor(-12LL)), "-12");
}

}  // namespace
}  // namespace trelm
