// Sistema, árvore de desenvolvimento, leitura tolerante de JSON e versões comparáveis.
#include <gtest/gtest.h>

#include <fstream>

#include "core/tabela.h"
#include "core/utilidades.h"

namespace trelm {
namespace {

class PastaTemp : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("trelm-util-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  void escrever(const fs::path& p, std::string_view conteudo) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << conteudo;
  }
  fs::path dir;
};

TEST(Sistema, RotuloEhODoLinux) {
  EXPECT_FALSE(eh_windows());
  EXPECT_EQ(&so_atual(), &texto_tabela(tx::SO_LINUX));
  EXPECT_NE(so_atual(), texto_tabela(tx::SO_WINDOWS));
}

using PastaDev = PastaTemp;

TEST_F(PastaDev, MarcadorOuPastaDeFontes) {
  EXPECT_FALSE(eh_pasta_dev(dir));
  EXPECT_FALSE(eh_pasta_dev(dir / "nao-existe"));

  // O marcador como pasta não conta; a decisão fica com a pasta das fontes.
  fs::create_directories(dir / texto_tabela(tx::MARCADOR_DEV));
  EXPECT_FALSE(eh_pasta_dev(dir));
  fs::path fontes = dir / texto_tabela(tx::DEV_PASTA_1) / texto_tabela(tx::PASTA_SKILLS) /
                    texto_tabela(tx::DEV_PASTA_2);
  escrever(fontes, "um arquivo, não a pasta");
  EXPECT_FALSE(eh_pasta_dev(dir));
  fs::remove(fontes);
  fs::create_directories(fontes);
  EXPECT_TRUE(eh_pasta_dev(dir));

  fs::path outra = dir / "outra";
  escrever(outra / texto_tabela(tx::MARCADOR_DEV), "");
  EXPECT_TRUE(eh_pasta_dev(outra));
}

using LerJson = PastaTemp;

TEST_F(LerJson, ValorOuNulo) {
  struct Caso {
    const char* nome;
    std::string conteudo;
    Json esperado;
  } casos[] = {
      {"vazio", "", nullptr},
      {"invalido", "{\"a\": ", nullptr},
      {"utf8_invalido", "[\"\xFF\"]", nullptr},
      {"com_bom", "\xEF\xBB\xBF{\"versao\": \"1\"}", nullptr},  // como json.loads
      {"so_null", "null", nullptr},
      {"lista_vazia", "[]", Json::array()},
      {"objeto", "{\"versao\": \"1.2\", \"b\": [1]}", Json{{"versao", "1.2"}, {"b", {1}}}},
      {"texto", "\"ação\"", "ação"},
      {"numero", " 42\n", 42},
  };
  for (const auto& c : casos) {
    escrever(dir / c.nome, c.conteudo);
    Json j = ler_json(dir / c.nome);
    EXPECT_EQ(j, c.esperado) << c.nome;
    EXPECT_EQ(j.is_null(), c.esperado.is_null()) << c.nome;
  }
  EXPECT_TRUE(ler_json(dir / "nao-existe").is_null());
  EXPECT_TRUE(ler_json(dir).is_null());  // uma pasta
}

TEST(VersaoTupla, NumerosDoTexto) {
  using L = std::vector<std::string>;
  struct Caso {
    std::string v;
    L esperado;
  } casos[] = {
      {"", L{"0"}},
      {"sem dígitos", L{"0"}},
      {"1.10.3", L{"1", "10", "3"}},
      {"v2.0-rc007", L{"2", "0", "7"}},
      {"000", L{"0"}},
      {"123456789012345678901234567890.1", L{"123456789012345678901234567890", "1"}},
  };
  for (const auto& c : casos) EXPECT_EQ(versao_tupla(c.v).numeros, c.esperado) << c.v;
}

TEST(VersaoTupla, ComparaComoTuplas) {
  auto v = versao_tupla;
  EXPECT_LT(v("1.9"), v("1.10"));
  EXPECT_LT(v("1.2"), v("1.2.0"));  // a parte inicial é menor
  EXPECT_GT(v("1.2.1"), v("1.2"));
  EXPECT_EQ(v("1.02"), v("1.2"));
  EXPECT_TRUE((v("1.2") <=> v("v1.2")) == 0);
  EXPECT_LT(v("99999999999999999999999999999"), v("100000000000000000000000000000"));
  EXPECT_LT(v("9.99999999999999999999999999999"), v("10"));
}

TEST(Caminhos, Utf8IdaEVolta) {
  const std::string nome = "/tmp/pasta ação/ü.txt";
  EXPECT_EQ(texto_caminho(caminho_de(nome)), nome);
  EXPECT_EQ(caminho_de(nome).filename(), fs::path("ü.txt"));
}

TEST(Ambiente, DefinidaVaziaOuAusente) {
  ::setenv("TRELM_TESTE_VAR", "", 1);
  EXPECT_EQ(variavel_ambiente("TRELM_TESTE_VAR"), std::optional<std::string>(""));
  ::setenv("TRELM_TESTE_VAR", " s3nh@ ", 1);
  EXPECT_EQ(variavel_ambiente("TRELM_TESTE_VAR"), std::optional<std::string>(" s3nh@ "));
  ::unsetenv("TRELM_TESTE_VAR");
  EXPECT_EQ(variavel_ambiente("TRELM_TESTE_VAR"), std::nullopt);
}

}  // namespace
}  // namespace trelm
