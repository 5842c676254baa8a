// O formatador segue o operador % do Python nos casos que as mensagens usam.
#include <gtest/gtest.h>

#include "core/formato.h"

namespace trelm {
namespace {

// Width and precision count characters, not bytes: "é" takes two bytes and still gets two spaces
// to fill "%3s", and "%.2s" of "ação" keeps "aç". "%d" drops the fraction, so 3.9 gives 3. A
// string alone is shown as it is, but inside a list it is quoted, with double quotes when it
// contains an apostrophe.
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

// Every mismatch is an error of the same type: too few or too many values, a text or None where a
// number is needed, a lone "%" at the end and an unknown conversion.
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

// Numa mensagem os valores entram com os controles escapados (C0, DEL, C1, U+2028/U+2029) e o
// modelo fica como está; num texto que é dado (a linha do registro, SQL, TOML), como vieram.
TEST(Formato, ValoresDeUmaMensagemComOsControlesEscapados) {
  // The literal is split after \x9b because a hexadecimal escape takes in every hexadecimal digit
  // that follows, and the "1" would become part of it.
  const std::string hostil =
      "/x\x1b[2J\rFALSO\n\x7f\xc2\x9b"
      "1m\xe2\x80\xa8\xe2\x80\xa9\t";
  const std::string escapado = "/x\\x1b[2J\\rFALSO\\n\\x7f\\x9b1m\\u2028\\u2029\\t";
  struct Caso {
    // The expected text for the package message is built from the already escaped value with
    // Uso::Dado, so nothing is escaped twice. The log line and the SQL keep their line breaks.
    std::string obtido, esperado;
  } casos[] = {
      {formatar("a %s\tb", {hostil}), "a " + escapado + "\tb"},
      {formatar("%s", {std::vector<std::string>{"\x1b\xc2\x85"}}), "['\\x1b\\x85']"},
      {formatar("%r", {"\xe2\x80\xa8"}), "'\\u2028'"},
      {formatar_texto<tx::PACOTE_INFORMADO_AUSENTE>(hostil),
       formatar(texto_tabela(tx::PACOTE_INFORMADO_AUSENTE), {escapado}, Uso::Dado)},
      {formatar("a %s", {hostil}, Uso::Dado), "a " + hostil},
      {formatar_texto<tx::LINHA_LOG>("t", "a\nb"), "[t] a\nb\n"},
      {formatar_texto<tx::SQL_DEFINIR_SENHA>("a\nb", "'x'"),
       "ALTER ROLE \"a\nb\" WITH PASSWORD 'x';"},
  };
  for (const auto& c : casos) EXPECT_EQ(c.obtido, c.esperado);
}

}  // namespace
}  // namespace trelm
