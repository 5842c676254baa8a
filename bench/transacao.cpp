// Medida da transação da raiz: uma raiz gerada de ~1 GiB em 20.000 arquivos, todos substituídos
// pelo pacote, contra `cp -a` da mesma árvore duas vezes mais `du` dela duas vezes, e contra o
// mesmo trabalho feito com as ferramentas comuns (que inclui apagar a raiz antiga depois do
// sucesso). Imprime as razões (medianas de 5) e o pico de memória residente do processo.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <vector>

#include "core/tabela.h"
#include "install/transacao.h"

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
  const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "trelm-bench";
  const std::size_t total = argc > 3 ? std::stoull(argv[3]) << 20 : std::size_t{1} << 30;  // MiB
  const std::size_t bytes = total / static_cast<std::size_t>(arquivos);
  fs::remove_all(base);
  std::vector<double> razoes, razoes_seq;
  const std::string b = base.string();
  for (int rodada = 0; rodada < 5; ++rodada) {
    // A transação leva os itens do estágio para a raiz: os dois são gerados a cada rodada.
    fs::remove_all(base / "raiz");
    fs::remove_all(base / "estagio");
    gerar(base / "estagio", arquivos, bytes, 'n');
    gerar(base / "raiz", arquivos, bytes, 'v');
    sh("cp -a " + b + "/raiz " + b + "/velha && sync");
    double t = segundos([&] { trelm::copiar_para_raiz(base / "estagio", base / "raiz", "1.0"); });
    fs::remove_all(base / "estagio");  // as referências copiam de um estágio inteiro
    gerar(base / "estagio", arquivos, bytes, 'n');
    sh("sync");
    double ref = segundos([&] {
      sh("cp -a " + b + "/velha/app " + b + "/ref1 && cp -a " + b + "/estagio/app " + b +
         "/ref2 && du -s " + b + "/velha/app " + b + "/ref1 > /dev/null");
    });
    sh("rm -rf " + b + "/ref1 " + b + "/ref2 && mkdir " + b + "/bkp && sync");
    // O mesmo trabalho da transação com as ferramentas comuns: cópia de segurança e conferência,
    // a raiz antiga posta de lado, a cópia nova e conferência, a remoção da antiga.
    double seq = segundos([&] {
      const std::string v = b + "/velha";
      sh("cp -a " + v + "/app " + b + "/bkp/app && du -s " + v + "/app " + b +
         "/bkp/app > /dev/null && mv " + v + "/app " + v + "/_antigo_app && cp -a " + b +
         "/estagio/app " + v + "/app && du -s " + b + "/estagio/app " + v +
         "/app > /dev/null && rm -rf " + v + "/_antigo_app");
    });
    sh("rm -rf " + b + "/velha " + b + "/bkp");
    razoes.push_back(t / ref);
    razoes_seq.push_back(t / seq);
    std::cout << "rodada " << rodada + 1 << ": transação " << t << " s; cp -a x2 + du x2 " << ref
              << " s (razão " << t / ref << "); mesma sequência com cp/du/mv/rm " << seq
              << " s (razão " << t / seq << ")\n";
  }
  std::sort(razoes.begin(), razoes.end());
  std::sort(razoes_seq.begin(), razoes_seq.end());
  rusage uso{};
  getrusage(RUSAGE_SELF, &uso);
  std::cout << "medianas: contra cp -a x2 + du x2 " << razoes[2]
            << "; contra a mesma sequência com cp/du/mv/rm " << razoes_seq[2]
            << "; pico de memória residente: " << uso.ru_maxrss / 1024 << " MiB\n";
  fs::remove_all(base);
}
