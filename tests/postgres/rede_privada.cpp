// Cada processo de teste deste subsistema roda numa rede só sua: a porta 5432 e o loopback são
// do teste, qualquer que seja o PostgreSQL que a máquina esteja rodando.
#include <sched.h>

#include <cstdlib>

#include "postgres/apoio.h"

namespace trelm::teste {
namespace {
bool g_rede = false;

class RedePrivada : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::unshare(CLONE_NEWNET) != 0) return;
    g_rede = std::system("ip link set lo up") == 0;
  }
};
const auto* const g_ambiente = ::testing::AddGlobalTestEnvironment(new RedePrivada);
}  // namespace

bool rede_privada() { return g_rede; }

}  // namespace trelm::teste
