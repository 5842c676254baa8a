// A gravação ao lado: blocos pelo mesmo descritor, cada passo pela costura, o modo do dono, o que
// sobra quando o objeto some antes da troca e uma falha em cada passo.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "comum/apoio.h"
#include "core/arquivos.h"
#include "core/gravacao.h"

namespace trelm {
namespace {

using teste::gravar_arquivo;
using teste::ler_arquivo;
using Sobra = ArquivoProvisorio::Sobra;

// Keeps the permission bits and drops the file type. If stat fails the result is 0, so a missing
// file cannot pass for one with mode 0600.
unsigned modo(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class Gravacao : public ::testing::Test {
 protected:
  void SetUp() override {
    falhas::zerar();
    gravar_arquivo(destino, "antigo");
  }
  void TearDown() override {
    falhas::zerar();
    // The observer set by a test captures its local variables by reference, so it must not outlive
    // that test.
    falhas::definir_observador({});
  }
  // Has to stay above the two paths: members are initialized in declaration order, and both paths
  // call pasta().
  teste::PastaTemp pasta;
  const fs::path destino = pasta() / "alvo.json";
  const fs::path provisorio = pasta() / "alvo.json.novo";
};

TEST_F(Gravacao, BlocosVaoDiretoAoDiscoEODestinoSoMudaNaTroca) {
  std::vector<std::string> operacoes;
  falhas::definir_observador([&](long, std::string_view op, const fs::path& p) {
    EXPECT_EQ(p, provisorio);
    operacoes.emplace_back(op);
  });
  {
    ArquivoProvisorio p(destino, ".novo", false);
    EXPECT_EQ(p.caminho(), provisorio);
    std::string escrito;
    // The second block has a zero byte in the middle, so its length is given explicitly. The third
    // is empty and still counts as a write, hence three "escrever" in the list below.
    for (const std::string& bloco :
         {std::string(262144, 'a'), std::string("b\0c", 3), std::string()}) {
      p.escrever(bloco);
      escrito += bloco;
      // Nada fica guardado no processo: o que foi escrito já está no arquivo.
      EXPECT_EQ(ler_arquivo(provisorio), escrito);
    }
    p.fechar();
    // Closing publishes nothing: the destination keeps its old content until colocar_no_lugar.
    EXPECT_EQ(ler_arquivo(destino), "antigo");
    p.colocar_no_lugar();
    EXPECT_EQ(ler_arquivo(destino), escrito);
  }
  EXPECT_FALSE(fs::exists(provisorio));
  EXPECT_EQ(operacoes, (std::vector<std::string>{"criar_provisorio", "escrever", "escrever",
                                                 "escrever", "fechar", "renomear"}));
}

TEST_F(Gravacao, SoDonoCorrigeOModoDeUmProvisorioQueSobrou) {
  gravar_arquivo(provisorio, "de outra execução");
  // The leftover starts out readable by others. A mode given when opening applies only to a file
  // being created, so an existing one needs its mode corrected.
  fs::permissions(provisorio, fs::perms(0644));
  {
    ArquivoProvisorio p(destino, ".novo", true);
    EXPECT_EQ(modo(provisorio), 0600u);
    EXPECT_EQ(ler_arquivo(provisorio), "");  // esvaziado
    p.escrever("segredo");
    p.colocar_no_lugar();  // fecha sozinho
  }
  EXPECT_EQ(ler_arquivo(destino), "segredo");
  EXPECT_EQ(modo(destino), 0600u);
  EXPECT_THROW(ArquivoProvisorio(pasta() / "sem-pasta" / "x", ".novo", true), fs::filesystem_error);
  // The failed attempt must not create the missing folder either.
  EXPECT_FALSE(fs::exists(pasta() / "sem-pasta"));
}

TEST_F(Gravacao, SemATrocaOProvisorioSaiOuFicaConformeASobra) {
  struct Caso {
    Sobra sobra;
    bool descartar;
    std::optional<std::string> fica;  // o que sobra no provisório
  } casos[] = {
      {Sobra::Apagar, false, std::nullopt},
      {Sobra::Manter, false, "metade"},
      {Sobra::Apagar, true, std::nullopt},
      {Sobra::Manter, true, std::nullopt},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(std::string(c.sobra == Sobra::Apagar ? "Apagar" : "Manter") +
                 (c.descartar ? " com descartar" : ""));
    {
      ArquivoProvisorio p(destino, ".novo", false, c.sobra);
      p.escrever("metade");
      // An explicit discard removes the file at once and prevails over Sobra::Manter.
      if (c.descartar) {
        p.descartar();
        EXPECT_FALSE(fs::exists(provisorio));
      }
    }
    EXPECT_EQ(ler_arquivo(destino), "antigo");
    EXPECT_EQ(fs::exists(provisorio), c.fica.has_value());
    if (c.fica) {
      EXPECT_EQ(ler_arquivo(provisorio), *c.fica);
    }
    // Manter leaves the file behind, and the next case must start without it.
    fs::remove(provisorio);
  }
}

TEST_F(Gravacao, FalhaEmCadaPassoDeixaOAntigoOuONovo) {
  // criar, dois blocos, fechar e renomear: cinco operações.
  auto gravar = [&](Sobra sobra) {
    ArquivoProvisorio p(destino, ".novo", false, sobra);
    p.escrever("no");
    p.escrever("vo");
    p.fechar();
    p.colocar_no_lugar();
  };
  falhas::zerar();
  gravar(Sobra::Apagar);
  // The clean run gives the number of steps, which then limits k, so the loop fails each step once
  // for every combination of leftover rule and kind of failure.
  const long n = falhas::chamadas();
  ASSERT_EQ(n, 5);
  for (Sobra sobra : {Sobra::Apagar, Sobra::Manter})
    for (long k = 1; k <= n; ++k)
      for (auto f : {falhas::Falha::Sistema, falhas::Falha::Interrupcao}) {
        SCOPED_TRACE(std::to_string(k) + (sobra == Sobra::Apagar ? " Apagar" : " Manter") +
                     (f == falhas::Falha::Sistema ? " erro" : " Ctrl+C"));
        // Both files return to the same starting point before the failure is armed, since the
        // previous round may have left a provisional file.
        gravar_arquivo(destino, "antigo");
        fs::remove(provisorio);
        falhas::armar(k, f);
        if (f == falhas::Falha::Sistema)
          EXPECT_THROW(gravar(sobra), fs::filesystem_error);
        else
          EXPECT_THROW(gravar(sobra), Interrupcao);
        falhas::zerar();
        // Toda falha vem antes de a troca acontecer: o destino segue o antigo, nunca pela metade.
        EXPECT_EQ(ler_arquivo(destino), "antigo");
        // When k is 1 the creation itself fails, so there is no file to keep.
        const bool criado = k > 1;
        EXPECT_EQ(fs::exists(provisorio), sobra == Sobra::Manter && criado);
        if (sobra == Sobra::Manter && criado) {
          // What remains is what was written before step k: nothing for k = 2, "no" for k = 3, and
          // the whole "novo" for 4 and 5, when closing or renaming fails.
          EXPECT_EQ(ler_arquivo(provisorio),
                    std::string("novo").substr(0, k >= 4 ? 4 : 2 * (k - 2)));
        }
      }
}

}  // namespace
}  // namespace trelm
