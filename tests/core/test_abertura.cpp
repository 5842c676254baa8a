// Os arquivos que o instalador mantém na pasta de trabalho (o registro e a trava) nunca são
// gravados através de um link nem abertos quando não são arquivos comuns: cada armadilha no lugar
// do arquivo é recusada, e o destino dela fica como estava (nem criado, nem mudado).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "comum/apoio.h"
#include "comum/console_roteiro.h"
#include "core/abertura.h"
#include "core/disco.h"
#include "core/console.h"
#include "core/formato.h"
#include "core/gravacao.h"
#include "core/registro.h"
#include "core/tabela.h"
#include "core/utilidades.h"

namespace trelm {
namespace {

using teste::gravar_arquivo;
using teste::ler_arquivo;
using teste::PastaTemp;

struct Armadilha {
  const char* nome;
  // Planta em `p` a armadilha; `alvo` é o arquivo de fora para onde ela aponta.
  std::function<void(const fs::path& p, const fs::path& alvo)> plantar;
};

const std::vector<Armadilha>& armadilhas() {
  static const std::vector<Armadilha> a = {
      {"link para um arquivo de fora",
       [](const fs::path& p, const fs::path& alvo) {
         gravar_arquivo(alvo, "segredo\n");
         ::chmod(alvo.c_str(), 0644);
         fs::create_symlink(alvo, p);
       }},
      {"link para um nome que falta",
       [](const fs::path& p, const fs::path& alvo) { fs::create_symlink(alvo, p); }},
      {"pasta", [](const fs::path& p, const fs::path&) { fs::create_directory(p); }},
      {"pipe com nome sem leitor",
       [](const fs::path& p, const fs::path&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  return a;
}

// O que se sabe do alvo: ausente, ou o conteúdo e o modo.
std::string retrato(const fs::path& alvo) {
  struct stat st {};
  if (::lstat(alvo.c_str(), &st) != 0) return "ausente";
  return ler_arquivo(alvo) + " " + std::to_string(st.st_mode & 07777);
}

TEST(Abertura, ArmadilhasNoLugarDoRegistroEDaTrava) {
  struct Usuario {
    const char* nome;
    std::function<void(const fs::path&)> usar;
  };
  const Usuario usuarios[] = {
      {"registro", [](const fs::path& p) { acrescentar_so_dono(p, "linha\n"); }},
      {"trava", [](const fs::path& p) { disco::Trava t(p); }},
  };
  for (const Usuario& u : usuarios)
    for (const Armadilha& a : armadilhas()) {
      PastaTemp t;
      const fs::path p = t() / "arquivo", alvo = t() / "fora";
      a.plantar(p, alvo);
      const std::string antes = retrato(alvo);
      try {
        u.usar(p);
        ADD_FAILURE() << u.nome << ", " << a.nome << ": abriu";
      } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), abertura::nao_arquivo_comum()) << u.nome << ", " << a.nome;
      }
      EXPECT_EQ(retrato(alvo), antes) << u.nome << ", " << a.nome;
    }
}

TEST(Abertura, ArquivoComumCriadoOuAcrescentado) {
  PastaTemp t;
  const fs::path p = t() / "instalador.log";
  acrescentar_so_dono(p, "um\n");
  acrescentar_so_dono(p, "dois\n");
  EXPECT_EQ(ler_arquivo(p), "um\ndois\n");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const fs::path trava = t() / "instalador.trava";
  EXPECT_TRUE(disco::Trava(trava).obtida());
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(trava)));
}

// A gravação ao lado (diário, arquivo de segredos, registro das skills): uma armadilha no nome do
// provisório ou no do destino nunca recebe os bytes; o destino termina um arquivo comum com o
// conteúdo novo, ou (uma pasta no caminho do provisório) a gravação falha sem tocar em nada.
TEST(Abertura, GravacaoAoLadoNaoSegueArmadilhas) {
  for (const bool no_provisorio : {true, false})
    for (const Armadilha& a : armadilhas()) {
      PastaTemp t;
      const fs::path destino = t() / "transacao.json", alvo = t() / "fora";
      const fs::path lugar = no_provisorio ? fs::path(destino.string() + ".novo") : destino;
      a.plantar(lugar, alvo);
      const std::string antes = retrato(alvo);
      const bool pasta = fs::is_directory(fs::symlink_status(lugar));
      const std::string onde =
          std::string(a.nome) + (no_provisorio ? " no provisório" : " no destino");
      try {
        ArquivoProvisorio p(destino, ".novo", true);
        p.escrever("novo");
        p.colocar_no_lugar();
        EXPECT_FALSE(pasta) << onde << ": gravou com uma pasta no caminho";
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(destino))) << onde;
        EXPECT_EQ(ler_arquivo(destino), "novo") << onde;
      } catch (const fs::filesystem_error&) {
        EXPECT_TRUE(pasta) << onde << ": falhou";
      }
      EXPECT_EQ(retrato(alvo), antes) << onde;
    }
}

// Um link já no lugar do registro: a execução diz no console que não registra, e nada chega ao
// destino do link, nem a mensagem seguinte.
TEST(Abertura, RegistroQueEhLinkNaoEhUsado) {
  const Estado antes = estado();
  for (const Armadilha& a : armadilhas()) {
    PastaTemp t;
    const fs::path p = t() / "instalador.log", alvo = t() / "fora";
    a.plantar(p, alvo);
    const std::string antes_alvo = retrato(alvo);
    teste::ConsoleRoteiro c;
    definir_registro(p.string());
    EXPECT_EQ(estado().log, std::nullopt) << a.nome;
    EXPECT_NE(c.saida.find(formatar_texto<tx::REGISTRO_RECUSADO>(p.string())), std::string::npos)
        << a.nome << ": " << c.saida;
    log("mensagem da execução");
    EXPECT_EQ(retrato(alvo), antes_alvo) << a.nome;
  }
  {
    PastaTemp t;
    teste::ConsoleRoteiro c;
    definir_registro((t() / "instalador.log").string());
    EXPECT_EQ(estado().log, (t() / "instalador.log").string());
    EXPECT_EQ(c.saida, "");
  }
  estado() = antes;
}

}  // namespace
}  // namespace trelm
