// Medida da transação da raiz: uma raiz gerada de ~1 GiB em 20.000 arquivos, todos substituídos
// pelo pacote, contra `cp -a` da mesma árvore duas vezes mais `du` dela duas vezes. Imprime a
// razão (mediana de 5) e o pico de memória residente do processo.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <vector>

#include "core/instalador.h"
#include "install/raiz.h"

namespace fs = std::filesystem;

namespace {
void gerar(const fs::path& base, int arquivos, std::size_t bytes, char c) {
  std::string dados(bytes, c);
  for (int i = 0; i < arquivos; ++i) {
    fs::path p = base / "app" / ("d" + std::to_string(i / 200)) / ("f" + std::to_string(i));
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(dados.data(), static_cast<std::streamsize>(bytes));
  }
}

double segundos(const std::function<void()>& f) {
  auto t = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("falhou: " + cmd);
}
}  // namespace

int main(int argc, char** argv) {
  trelm::carregar_tabela();
  const int arquivos = argc > 1 ? std::atoi(argv[1]) : 20000;
  const std::size_t bytes = (std::size_t{1} << 30) / static_cast<std::size_t>(arquivos);
  const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "trelm-bench";
  fs::remove_all(base);
  gerar(base / "estagio", arquivos, bytes, 'n');
  std::vector<double> razoes;
  for (int rodada = 0; rodada < 5; ++rodada) {
    fs::remove_all(base / "raiz");
    gerar(base / "raiz", arquivos, bytes, 'v');
    sh("sync");
    double t = segundos([&] { trelm::copiar_para_raiz(base / "estagio", base / "raiz", "1.0"); });
    fs::remove_all(base / "ref");
    sh("sync");
    double ref = segundos([&] {
      const std::string r = base.string();
      sh("cp -a " + r + "/raiz/app " + r + "/ref1 && cp -a " + r + "/estagio/app " + r +
         "/ref2 && du -s " + r + "/raiz/app " + r + "/ref1 > /dev/null");
    });
    fs::remove_all(base / "ref1");
    fs::remove_all(base / "ref2");
    razoes.push_back(t / ref);
    std::cout << "rodada " << rodada + 1 << ": transação " << t << " s, referência " << ref
              << " s, razão " << t / ref << "\n";
  }
  std::sort(razoes.begin(), razoes.end());
  rusage uso{};
  getrusage(RUSAGE_SELF, &uso);
  std::cout << "mediana da razão: " << razoes[2]
            << "; pico de memória residente: " << uso.ru_maxrss / 1024 << " MiB\n";
  fs::remove_all(base);
}
