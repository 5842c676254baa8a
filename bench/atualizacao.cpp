// Uma atualização inteira (a etapa dos arquivos: extração, validação, transação da raiz e remoção
// do estágio) numa raiz já instalada, para bench/atualizacao.py, que marca o tempo de cada linha.
//
//   bench_atualizacao PYTHON PACOTE RAIZ
//
// Imprime "@@TEXTOS {...}" (o começo das mensagens que separam as fases), "@@INICIO", as mensagens
// da etapa e "@@FIM {...}" com o pico de memória residente do instalador e o do maior filho (o
// script de extração) e o tempo de espera das descargas no disco. Cada descarga é medida do seu
// ponto na costura de core/arquivos.h até o próximo ponto da mesma thread (ou o fim da etapa).
#include <sys/resource.h>

#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>

#include "core/arquivos.h"  // falhas::definir_observador
#include "core/json.h"
#include "core/tabela.h"
#include "core/utilidades.h"
#include "install/pacote.h"  // instalar_arquivos

namespace fs = std::filesystem;
using Relogio = std::chrono::steady_clock;

namespace {

struct Soma {
  long vezes = 0;
  double segundos = 0;
};

// As descargas pelo nome da operação na costura: syncfs, fsync de um arquivo ao fechá-lo (o diário
// e o que mais for gravado ao lado) e fsync de uma pasta.
const std::map<std::string_view, std::string> DESCARGAS = {{"sincronizar_arvore", "syncfs"},
                                                           {"fechar", "fsync_arquivo"},
                                                           {"sincronizar_pasta", "fsync_pasta"}};

std::mutex trava;
std::map<std::string, Soma> somas;
thread_local std::optional<std::pair<std::string, Relogio::time_point>> aberta;

void fechar_aberta(Relogio::time_point agora) {
  if (!aberta) return;
  const std::lock_guard<std::mutex> g(trava);
  Soma& s = somas[aberta->first];
  ++s.vezes;
  s.segundos += std::chrono::duration<double>(agora - aberta->second).count();
  aberta.reset();
}

std::string comeco(const std::string& modelo) { return modelo.substr(0, modelo.find('%')); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "uso: bench_atualizacao PYTHON PACOTE RAIZ\n";
    return 2;
  }
  trelm::carregar_tabela();
  const std::string py = argv[1], pacote = argv[2];
  const fs::path raiz = argv[3];
  trelm::definir_interpretador_atual({py, 0, 0});
  const trelm::Json man_local =
      trelm::ler_json(raiz / trelm::caminho_de(trelm::constantes().ARQUIVO_MANIFEST));

  trelm::falhas::definir_observador([](long, std::string_view operacao, const fs::path&) {
    const auto agora = Relogio::now();
    fechar_aberta(agora);
    const auto d = DESCARGAS.find(operacao);
    if (d != DESCARGAS.end()) aberta.emplace(d->second, agora);
  });

  trelm::Json textos = {{"extraido", comeco(trelm::texto_tabela(trelm::tx::PACOTE_EXTRAIDO))},
                        {"instalado", comeco(trelm::texto_tabela(trelm::tx::ARQUIVOS_INSTALADOS))}};
  std::cout << "@@TEXTOS " << textos.dump() << std::endl;
  std::cout << "@@INICIO" << std::endl;
  trelm::instalar_arquivos(py, pacote, raiz, man_local);
  fechar_aberta(Relogio::now());
  trelm::falhas::definir_observador(nullptr);

  rusage eu{}, filhos{};
  getrusage(RUSAGE_SELF, &eu);
  getrusage(RUSAGE_CHILDREN, &filhos);
  trelm::Json fim = {{"pico_instalador_kib", eu.ru_maxrss},
                     {"pico_script_kib", filhos.ru_maxrss},
                     {"descargas", trelm::Json::object()}};
  for (const auto& [nome, s] : somas) fim["descargas"][nome] = {s.vezes, s.segundos};
  std::cout << "@@FIM " << fim.dump() << std::endl;
  return 0;
}
