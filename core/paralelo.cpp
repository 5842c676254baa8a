// O conjunto de threads de core/paralelo.h: uma fila (o índice da próxima tarefa), jthreads que a
// consomem e a primeira exceção guardada para sair depois que todas pararam.
#include "core/paralelo.h"

#include <algorithm>  // min, max
#include <atomic>
#include <chrono>
#include <condition_variable>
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
// De quanto em quanto tempo quem espera olha o Ctrl+C.
constexpr auto VIGIA = std::chrono::milliseconds(50);
}  // namespace

unsigned linhas() {
  if (unsigned n = g_linhas.load()) return n;
  return std::clamp(std::thread::hardware_concurrency(), 2u, MAX_LINHAS);
}

void definir_linhas(unsigned n) { g_linhas = n; }

bool em_tarefa() { return t_em_tarefa; }

void executar(std::size_t n, const std::function<void(std::size_t)>& f) {
  if (n == 0) return;
  const unsigned k = static_cast<unsigned>(std::min<std::size_t>(linhas(), n));
  if (k <= 1) {
    for (std::size_t i = 0; i < n; ++i) f(i);
    return;
  }
  std::atomic<std::size_t> proxima{0};
  std::atomic<bool> parar{false};
  std::mutex m;
  std::condition_variable cv;
  std::exception_ptr erro;
  unsigned ativas = k;
  auto guardar = [&](std::exception_ptr e) {
    std::lock_guard l(m);
    if (!erro) erro = e;
    parar = true;
  };
  {
    std::vector<std::jthread> threads;
    threads.reserve(k);
    for (unsigned t = 0; t < k; ++t)
      threads.emplace_back([&] {
        t_em_tarefa = true;
        while (!parar) {
          const std::size_t i = proxima++;
          if (i >= n) break;
          try {
            f(i);
          } catch (...) {
            guardar(std::current_exception());
          }
        }
        std::lock_guard l(m);
        if (--ativas == 0) cv.notify_all();
      });
    std::unique_lock l(m);
    while (ativas > 0) {
      if (cv.wait_for(l, VIGIA, [&] { return ativas == 0; })) break;
      if (parar) continue;
      l.unlock();
      try {
        verificar_interrupcao();
      } catch (...) {
        guardar(std::current_exception());
      }
      l.lock();
    }
  }  // as jthreads se juntam aqui
  if (erro) std::rethrow_exception(erro);
}

}  // namespace trelm::paralelo
