// A trava de arquivo: exclusiva entre descritores (também de outro processo), solta quando o
// objeto sai e quando o processo morre; e as descargas em pastas que existem e que não existem.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "core/arquivos.h"
#include "core/disco.h"

namespace trelm::teste {
namespace {

struct Pasta {
  fs::path p = fs::temp_directory_path() / ("trelm-disco-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(std::random_device{}()));
  Pasta() { fs::create_directories(p); }
  ~Pasta() {
    std::error_code ec;
    fs::remove_all(p, ec);
  }
};

TEST(Trava, ExclusivaSoltaNoFimENaMorteDoProcesso) {
  Pasta d;
  const fs::path arq = d.p / "trava";
  {
    disco::Trava a(arq);
    ASSERT_TRUE(a.obtida());
    disco::Trava b(arq);
    EXPECT_FALSE(b.obtida());
  }
  EXPECT_TRUE(disco::Trava(arq).obtida());

  // Outro processo segura a trava e morre por SIGKILL: o sistema a solta.
  int canal[2];
  ASSERT_EQ(::pipe(canal), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    disco::Trava t(arq);
    char c = t.obtida() ? '1' : '0';
    (void)!::write(canal[1], &c, 1);
    for (;;) ::pause();
  }
  char c = 0;
  ASSERT_EQ(::read(canal[0], &c, 1), 1);
  EXPECT_EQ(c, '1');
  EXPECT_FALSE(disco::Trava(arq).obtida());
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(disco::Trava(arq).obtida());
  ::close(canal[0]);
  ::close(canal[1]);
}

TEST(Descarga, PastaEArvore) {
  Pasta d;
  fs::create_directories(d.p / "a/b");
  EXPECT_NO_THROW(disco::sincronizar_pasta(d.p / "a"));
  EXPECT_NO_THROW(disco::sincronizar_arvore(d.p));
  EXPECT_THROW(disco::sincronizar_pasta(d.p / "nao_existe"), fs::filesystem_error);
  EXPECT_THROW(disco::Trava(d.p / "nao_existe/trava"), fs::filesystem_error);
}

}  // namespace
}  // namespace trelm::teste
