// O conjunto de threads de core/paralelo.h: uma fila (o índice da próxima tarefa), quem chama e
// algumas jthreads que a consomem, e a primeira exceção guardada para sair depois que todas
// pararam.
#include "core/paralelo.h"

#include <algorithm>  // clamp, min
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "core/console.h"  // verificar_interrupcao

namespace trelm::paralelo {

namespace {
// Mais threads que isso não copiam mais depressa num disco só.
constexpr unsigned MAX_LINHAS = 8;
std::atomic<unsigned> g_linhas{0};
thread_local bool t_em_tarefa = false;
}  // namespace

unsigned linhas() {
  if (unsigned n = g_linhas.load()) return n;
  return std::clamp(std::thread::hardware_concurrency(), 2u, MAX_LINHAS);
}

void definir_linhas(unsigned n) { g_linhas = n; }

bool em_tarefa() { return t_em_tarefa; }

void executar(std::size_t n, const std::function<void(std::size_t)>& f) {
  const unsigned k = static_cast<unsigned>(std::min<std::size_t>(linhas(), n));
  std::atomic<std::size_t> proxima{0};
  std::atomic<bool> parar{false};
  std::mutex m;
  std::exception_ptr erro;
  // Quem chama também pega tarefas e, antes de cada uma (e em cada operação de arquivo dela),
  // atende o Ctrl+C; as outras threads só olham `parar`.
  auto consumir = [&](bool quem_chama) {
    while (!parar) {
      try {
        if (quem_chama) verificar_interrupcao();
        const std::size_t i = proxima++;
        if (i >= n) return;
        f(i);
      } catch (...) {
        std::lock_guard l(m);
        if (!erro) erro = std::current_exception();
        parar = true;
      }
    }
  };
  {
    std::vector<std::jthread> threads;
    for (unsigned t = 1; t < k; ++t)
      threads.emplace_back([&] {
        t_em_tarefa = true;
        consumir(false);
      });
    consumir(true);
  }  // as jthreads se juntam aqui: nenhuma tarefa roda depois
  if (erro) std::rethrow_exception(erro);
}

}  // namespace trelm::paralelo
