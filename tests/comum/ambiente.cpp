// Todo executável de testes carrega a tabela de textos antes do primeiro teste, como o módulo
// faz na importação.
#include <gtest/gtest.h>

#include "core/tabela.h"

namespace {
class CarregarTabela : public ::testing::Environment {
 public:
  void SetUp() override { trelm::carregar_tabela(); }
};
const auto* const g_ambiente = ::testing::AddGlobalTestEnvironment(new CarregarTabela);
}  // namespace
