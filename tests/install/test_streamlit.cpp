// Mescla da pasta .streamlit: o que o usuário tem fica, o novo entra, os arquivos de execução
// única voltam até haver marcador, e o diário vem antes de cada cópia.
#include <algorithm>

#include "tests/install/transacao_util.h"
#include "core/paralelo.h"
#include "core/tabela.h"
#include "core/formato.h"

namespace trelm::teste {
namespace {

class Streamlit : public TesteRaiz {
 protected:
  fs::path pacote() const { return tmp / "pacote"; }
  fs::path raiz() const { return tmp / "raiz"; }
  fs::path pasta() const { return raiz() / texto_tabela(tx::PASTA_STREAMLIT); }
  std::string sql(const std::string& s) const { return s + texto_tabela(tx::SUFIXO_PENDENTE); }
  std::string marca(const std::string& s) const { return s + texto_tabela(tx::SUFIXO_EXECUTADO); }
};

TEST(Radical, ComoSplitext) {
  std::pair<const char*, const char*> casos[] = {{".env", ".env"}, {"a.b.c", "a.b"},
                                                 {"..a.b", "..a"}, {"...", "..."},
                                                 {"abc", "abc"},   {"ABC.x", "ABC"}};
  for (auto [nome, esperado] : casos) EXPECT_EQ(radical(nome), esperado) << nome;
}

TEST_F(Streamlit, MesclaEmOrdemComMarcadoresSemDistinguirCaixa) {
  grava(pacote() / "config.toml", "do pacote");
  grava(pacote() / "B.txt", "b");
  grava(pacote() / "a.txt", "a");
  grava(pacote() / "pasta.txt", "p");
  grava(pacote() / sql("001"), "create 1", fs::perms(0640));
  grava(pacote() / sql("003"), "create 3 novo");
  grava(pacote() / "004.SQL", "maiúsculas");
  grava(pacote() / sql("abc"), "já executado");
  grava(pacote() / marca("x"), "marcador entregue agora");
  grava(pacote() / sql("x"), "ainda vai");
  grava(pacote() / "sub/dentro.txt", "nunca mesclado");
  grava(pasta() / "config.toml", "do usuário");
  grava(pasta() / sql("003"), "create 3 velho");
  grava(pasta() / "ABC.EXECUTADO", "");  // marca abc.sql, caixa diferente
  fs::create_directories(pasta() / "pasta.txt");
  fs::create_directories(pasta() / marca("sem_arquivo"));  // marca algo que o pacote não tem

  CopiadosSt copiados;
  mesclar_streamlit(pacote(), raiz(), copiados);

  std::vector<std::string> nomes = {sql("001"), sql("003"), "004.SQL", "B.txt",
                                    "a.txt",    marca("x"), sql("x")};
  ASSERT_EQ(copiados.size(), nomes.size());
  for (std::size_t i = 0; i < nomes.size(); ++i) {
    EXPECT_EQ(copiados[i].first, pasta() / nomes[i]);
    EXPECT_EQ(copiados[i].second, nomes[i] == sql("003")) << nomes[i];
    EXPECT_EQ(retrato(pasta()).at(nomes[i]), retrato(pacote()).at(nomes[i]));  // bits e hora
  }
  EXPECT_EQ(le(pasta() / "config.toml"), "do usuário");
  EXPECT_FALSE(fs::exists(pasta() / sql("abc")));
  EXPECT_FALSE(fs::exists(pasta() / "sub"));
  std::string esperado;
  for (const auto& n : nomes) {
    esperado += formatar_texto<tx::STREAMLIT_COPIADO>(n) + "\n";
    if (n == "a.txt")
      esperado += formatar_texto<tx::STREAMLIT_MANTIDO>("config.toml") + "\n" +
                  formatar_texto<tx::STREAMLIT_MANTIDO>("pasta.txt") + "\n";
  }
  EXPECT_EQ(con.saida, esperado);
}

TEST_F(Streamlit, RaizSemPastaOuPacoteSemArquivos) {
  fs::create_directories(pacote() / "so_pasta");
  CopiadosSt copiados;
  mesclar_streamlit(pacote(), raiz(), copiados);
  EXPECT_TRUE(fs::is_directory(pasta()));
  EXPECT_TRUE(copiados.empty());
  EXPECT_EQ(con.saida, "");

  grava(pacote() / "um", "1");
  grava(pacote() / sql("dois"), "2");
  fs::remove_all(pasta());
  mesclar_streamlit(pacote(), raiz(), copiados);
  ASSERT_EQ(copiados.size(), 2u);
  EXPECT_FALSE(copiados[0].second || copiados[1].second);
  EXPECT_EQ(contar(con.saida, inicio(tx::STREAMLIT_COPIADO)), 2u);
}

// Uma cópia que falha no terceiro de cinco arquivos, com as cópias em série e em paralelo: o
// diário leva, na ordem de nome, cada cópia começada (a que falhou também) e tudo o que foi
// escrito; o registro diz, na ordem, o arquivo mantido e cada cópia que terminou, e nada da que
// falhou. Em série, o que vem depois da falha nem é tocado.
TEST_F(Streamlit, FalhaNoTerceiroDeCincoDizOQueFoiFeito) {
  const std::vector<std::string> nomes = {"1", "2", "3", "4", "5", sql("5")};
  for (unsigned linhas : {1u, 0u}) {
    SCOPED_TRACE(linhas ? "em série" : "em paralelo");
    fs::remove_all(pasta());
    fs::remove_all(pacote());
    con.saida.clear();
    for (const char* n : {"1", "2", "3", "4", "5"}) grava(pacote() / n, n);
    grava(pacote() / "0_mantido", "do pacote");
    grava(pasta() / "0_mantido", "do usuário");
    grava(pasta() / sql("5"), "de antes");
    grava(pacote() / sql("5"), "novo");
    falhas::definir_observador([&](long, std::string_view op, const fs::path& p) {
      if (op == "copiar_arquivo" && p.filename() == "3")
        throw fs::filesystem_error("copiar", std::make_error_code(std::errc::no_space_on_device));
    });
    paralelo::definir_linhas(linhas);
    CopiadosSt copiados;
    EXPECT_THROW(mesclar_streamlit(pacote(), raiz(), copiados), fs::filesystem_error);
    paralelo::definir_linhas(0);
    falhas::definir_observador({});

    ASSERT_GE(copiados.size(), 3u);
    ASSERT_LE(copiados.size(), nomes.size());
    if (linhas == 1) {
      EXPECT_EQ(copiados.size(), 3u);
    }
    std::string esperado = formatar_texto<tx::STREAMLIT_MANTIDO>("0_mantido") + "\n";
    for (std::size_t i = 0; i < copiados.size(); ++i) {
      EXPECT_EQ(copiados[i].first, pasta() / nomes[i]);
      EXPECT_EQ(copiados[i].second, nomes[i] == sql("5")) << nomes[i];
      if (nomes[i] != "3") {
        EXPECT_EQ(le(pasta() / nomes[i]), le(pacote() / nomes[i]));
        esperado += formatar_texto<tx::STREAMLIT_COPIADO>(nomes[i]) + "\n";
      }
    }
    for (const auto& e : fs::directory_iterator(pasta())) {
      const std::string n = e.path().filename().string();
      if (n == "0_mantido" || n == sql("5")) continue;
      EXPECT_NE(std::find_if(copiados.begin(), copiados.end(),
                             [&](const auto& c) { return c.first == e.path(); }),
                copiados.end())
          << n;
    }
    if (linhas == 1) {
      EXPECT_FALSE(fs::exists(pasta() / "4"));
    }
    EXPECT_EQ(le(pasta() / "0_mantido"), "do usuário");
    EXPECT_EQ(con.saida, esperado);
  }
}

}  // namespace
}  // namespace trelm::teste
