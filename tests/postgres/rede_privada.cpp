// Cada processo de teste deste subsistema roda numa rede só sua: a porta 5432 e o loopback são
// do teste, qualquer que seja o PostgreSQL que a máquina esteja rodando. A pasta dos soquetes,
// /run/postgresql, também é só dele (um tmpfs numa montagem privada): dois testes que iniciam um
// cluster na 5432 ao mesmo tempo não disputam o mesmo soquete.
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>

#include "postgres/apoio.h"

namespace trelm::teste {
namespace {
bool g_rede = false;

bool soquetes_privados() {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (::mount("tmpfs", "/run/postgresql", "tmpfs", MS_NOSUID | MS_NODEV, "mode=2775") != 0)
    return false;
  const passwd* pg = ::getpwnam("postgres");
  return pg && ::chown("/run/postgresql", pg->pw_uid, pg->pw_gid) == 0;
}

class RedePrivada : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return;
    g_rede = soquetes_privados() && std::system("ip link set lo up") == 0;
  }
};
const auto* const g_ambiente = ::testing::AddGlobalTestEnvironment(new RedePrivada);
}  // namespace

bool rede_privada() { return g_rede; }

}  // namespace trelm::teste
