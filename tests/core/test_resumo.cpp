// O SHA-256 contra os vetores conhecidos: vazio, um bloco, o tamanho que pede um segundo bloco de
// enchimento e um texto de vários blocos.
#include <gtest/gtest.h>

#include <string>

#include "core/resumo.h"

namespace trelm {
namespace {

TEST(Resumo, VetoresConhecidosDoSha256) {
  const struct {
    std::string entrada, esperado;
  } casos[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string(55, 'x'), "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072"},
      {std::string(64, 'x'), "7ce100971f64e7001e8fe5a51973ecdfe1ced42befe7ee8d5fd6219506b5393c"},
  };
  for (const auto& c : casos)
    EXPECT_EQ(sha256_hex(c.entrada), c.esperado) << "tamanho " << c.entrada.size();
}

}  // namespace
}  // namespace trelm
