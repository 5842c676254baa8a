// Caminhos como bytes: a forma mostrada, a linha JSON que o Python lê de volta com os mesmos
// bytes (conferida pelo próprio Python) e a forma JSON que o instalador grava e relê.
#include <gtest/gtest.h>

#include "comum/apoio.h"
#include "core/bytes_caminho.h"
#include "core/processos.h"

namespace trelm {
namespace {

// Bytes que o UTF-8 estrito do Python recusa, um a um, e UTF-8 válido ao redor deles.
const std::vector<std::string> NOMES_DE_BYTES = {
    "bad\xFFname",             // byte que nunca aparece em UTF-8
    "fim cortado \xC3",        // sequência cortada no fim
    "\xC3(meio",               // começo de sequência sem continuação
    "sub\xED\xA0\x80stituto",  // U+D800 codificado: o Python recusa substitutos
    "longa \xC0\xAF",          // forma longa demais de '/'
    "\xF5\x80\x80\x80",        // além de U+10FFFF
    "latin-1: S\xE3o Paulo",
};

TEST(BytesCaminho, LegivelEscapaSoOsBytesInvalidos) {
  struct Caso {
    std::string entrada, mostrado;
  } casos[] = {
      {"", ""},
      {"/tmp/raiz comum", "/tmp/raiz comum"},
      {"ação \xF0\x9F\x98\x80 \\x41", "ação \xF0\x9F\x98\x80 \\x41"},  // válido fica como está
      {"bad\xFFname", "bad\\xffname"},
      {"fim cortado \xC3", "fim cortado \\xc3"},
      {"\xC3(meio", "\\xc3(meio"},
      {"sub\xED\xA0\x80stituto", "sub\\xed\\xa0\\x80stituto"},
      {"longa \xC0\xAF", "longa \\xc0\\xaf"},
      {"\xE2\x82", "\\xe2\\x82"},  // cada byte de um prefixo cortado, como o backslashreplace
      {"S\xE3o", "S\\xe3o"},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(legivel(c.entrada), c.mostrado) << c.mostrado;
    EXPECT_EQ(eh_utf8(c.entrada), c.entrada == c.mostrado) << c.mostrado;
  }
}

// A linha vai a um Python no modo UTF-8 (como os scripts embutidos rodam), que devolve, de cada
// texto lido, os bytes de os.fsencode em hexadecimal e a forma do backslashreplace.
TEST(BytesCaminho, LinhaJsonVoltaAosMesmosBytesNoPython) {
  Json nomes = Json::array();
  for (const auto& n : NOMES_DE_BYTES) nomes.push_back(n);
  nomes.push_back("válido: aspas \" barra \\ tab \t nova\n emoji \xF0\x9F\x98\x80");
  const Json pedido = {{"nomes", nomes}, {"chave \xFF", 1}};

  const std::string linha = linha_json_ascii(pedido);
  for (unsigned char c : linha) ASSERT_LT(c, 0x80) << linha;
  const std::string script =
      "import json, os, sys\n"
      "p = json.loads(sys.stdin.readline())\n"
      "print(json.dumps({'hex': [os.fsencode(n).hex() for n in p['nomes']],\n"
      "                  'chaves': [os.fsencode(k).hex() for k in p]}))\n";
  Pedido ped;
  ped.cmd = {TRELM_PYTHON, "-I", "-X", "utf8", "-c", script};
  ped.entrada = Fluxo::Canal;
  ped.dados_entrada = linha + "\n";
  ped.saida = Fluxo::Canal;
  const Resultado r = rodar(ped);
  ASSERT_EQ(r.codigo, 0) << r.saida;
  const Json volta = Json::parse(r.saida);
  ASSERT_EQ(volta["hex"].size(), nomes.size());
  auto hex = [](const std::string& s) {
    std::string h;
    for (unsigned char c : s) {
      h += "0123456789abcdef"[c >> 4];
      h += "0123456789abcdef"[c & 0xF];
    }
    return h;
  };
  for (std::size_t i = 0; i < nomes.size(); ++i)
    EXPECT_EQ(volta["hex"][i], hex(nomes[i].get<std::string>()))
        << legivel(nomes[i].get<std::string>());
  EXPECT_EQ(volta["chaves"], Json::array({hex("nomes"), hex("chave \xFF")}));
}

TEST(BytesCaminho, LinhaJsonDeTextoValidoEAMesmaDaBiblioteca) {
  const Json casos[] = {
      Json::object(),
      Json::array(),
      Json{{"a", nullptr}, {"b", true}, {"c", -3}, {"d", 1.5}, {"e", 18446744073709551615ull}},
      Json{{"nome", "João Ñandú \xF0\x9F\x98\x80"}, {"lista", {1, "\x01\x1F\x7F", {{"x", "y"}}}}},
  };
  for (const auto& j : casos) EXPECT_EQ(linha_json_ascii(j), j.dump(-1, ' ', true)) << j.dump();
}

TEST(BytesCaminho, CaminhoNoJsonGravadoVoltaByteAByte) {
  std::vector<std::string> todos = NOMES_DE_BYTES;
  todos.insert(todos.end(), {"/tmp/raiz comum", "ação/\\barra", ""});
  for (const auto& s : todos) {
    const Json j = json_de_caminho(caminho_de(s));
    // O arquivo gravado se relê: o JSON serializado e lido de novo dá o mesmo caminho.
    const Json relido = Json::parse(j.dump());
    EXPECT_EQ(texto_caminho(caminho_de_json(relido)), s) << legivel(s);
    EXPECT_EQ(j.is_string(), eh_utf8(s)) << legivel(s);  // o texto válido fica legível
  }
  for (const char* ruim : {R"(3)", R"({"outro": "x"})", R"({"bytes_hex": "abc"})",
                           R"({"bytes_hex": "zz"})", R"({"bytes_hex": 12})"})
    EXPECT_THROW(caminho_de_json(Json::parse(ruim)), ErroValor) << ruim;
}

}  // namespace
}  // namespace trelm
