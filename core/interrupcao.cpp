// Interrupções (Ctrl+C) e esperas interrompíveis.
// O núcleo não conhece o Python: quem hospeda o instalador diz, por um gancho, se há uma
// interrupção pendente; toda espera longa consulta esse gancho.
#include <algorithm>  // min
#include <thread>     // sleep_for

#include "core/base.h"
#include "core/console.h"

namespace trelm {

namespace {
std::function<bool()> g_gancho;
double g_fator = 1.0;
// Fatia de uma espera: curta o bastante para o Ctrl+C parecer imediato.
constexpr double FATIA = 0.05;
}  // namespace

void definir_gancho_interrupcao(std::function<bool()> gancho) { g_gancho = std::move(gancho); }

void verificar_interrupcao() {
  if (g_gancho && g_gancho()) throw Interrupcao{};
}

void definir_fator_espera(double fator) { g_fator = fator < 0 ? 0 : fator; }

void dormir(double segundos) {
  verificar_interrupcao();
  auto resta = std::chrono::duration<double>(std::max(0.0, segundos * g_fator));
  auto fim = std::chrono::steady_clock::now() +
             std::chrono::duration_cast<std::chrono::steady_clock::duration>(resta);
  for (;;) {
    auto agora = std::chrono::steady_clock::now();
    if (agora >= fim) break;
    auto fatia = std::min<std::chrono::steady_clock::duration>(
        fim - agora, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(FATIA)));
    std::this_thread::sleep_for(fatia);
    verificar_interrupcao();
  }
}

}  // namespace trelm
