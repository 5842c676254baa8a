// O conjunto de threads das cópias: todas as tarefas rodam; a primeira falha e o Ctrl+C param as
// outras, que terminam antes de a exceção sair; o gancho do Ctrl+C só é consultado por quem chama.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <map>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/base.h"
#include "core/console.h"
#include "core/paralelo.h"

namespace trelm {
namespace {

class Paralelo : public ::testing::Test {
 protected:
  void SetUp() override { paralelo::definir_linhas(4); }
  void TearDown() override {
    paralelo::definir_linhas(0);
    definir_gancho_interrupcao(nullptr);
  }
};

// Quem chama é uma das threads; nas outras, em_tarefa() diz que o Ctrl+C não é com elas.
TEST_F(Paralelo, TodasAsTarefasRodamUmaVezEmMaisDeUmaThread) {
  std::vector<std::atomic<int>> vezes(1000);
  std::mutex m;
  std::map<std::thread::id, bool> threads;  // thread -> em_tarefa()
  paralelo::executar(vezes.size(), [&](std::size_t i) {
    ++vezes[i];
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    std::lock_guard l(m);
    threads[std::this_thread::get_id()] = paralelo::em_tarefa();
  });
  for (const auto& v : vezes) ASSERT_EQ(v, 1);
  EXPECT_GT(threads.size(), 1u);
  for (const auto& [id, em] : threads) EXPECT_EQ(em, id != std::this_thread::get_id());
  EXPECT_FALSE(paralelo::em_tarefa());
}

TEST_F(Paralelo, APrimeiraFalhaParaAsOutrasESaiDepoisDeTodasTerminarem) {
  std::atomic<int> rodando = 0, feitas = 0;
  std::atomic<bool> alguma_depois = false;
  try {
    paralelo::executar(10000, [&](std::size_t i) {
      ++rodando;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (i == 20) {
        --rodando;
        throw std::runtime_error("a vigésima");
      }
      ++feitas;
      --rodando;
    });
    FAIL() << "a falha não saiu";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "a vigésima");
    // Nenhuma tarefa segue rodando depois que a exceção sai.
    EXPECT_EQ(rodando, 0);
    const int n = feitas;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    alguma_depois = feitas != n;
  }
  EXPECT_FALSE(alguma_depois);
  EXPECT_LT(feitas, 1000);  // as que faltavam não começaram
}

// Só a thread de quem chama consulta o gancho (no módulo, PyErr_CheckSignals, que só vale com o
// GIL); a interrupção para as tarefas e sai como Interrupcao.
TEST_F(Paralelo, CtrlCVistoPorQuemChamaParaAsTarefas) {
  const auto quem = std::this_thread::get_id();
  std::atomic<bool> outra_thread = false, pendente = false;
  definir_gancho_interrupcao([&] {
    if (std::this_thread::get_id() != quem) outra_thread = true;
    return pendente.load();
  });
  std::atomic<int> feitas = 0;
  EXPECT_THROW(paralelo::executar(100000,
                                  [&](std::size_t i) {
                                    if (i == 50) pendente = true;
                                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                                    ++feitas;
                                  }),
               Interrupcao);
  EXPECT_FALSE(outra_thread);
  EXPECT_LT(feitas, 100000);
}

}  // namespace
}  // namespace trelm
