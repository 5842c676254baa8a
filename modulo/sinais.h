// Durante main, o fim pedido de fora (SIGTERM, SIGHUP; no Windows o fechamento do console, o fim
// da sessão e o desligamento) é uma interrupção como Ctrl+C: o desfazer roda e a saída é 130.
#pragma once

#include <utility>
#include <vector>

#include "modulo/python.h"

namespace trelm::py {

// Enquanto vive, os sinais de fim levantam KeyboardInterrupt; no fim, os tratadores anteriores
// voltam. Fora da thread principal o Python não aceita tratadores, e nada muda.
class FimComoInterrupcao {
 public:
  FimComoInterrupcao();
  ~FimComoInterrupcao();
  FimComoInterrupcao(const FimComoInterrupcao&) = delete;
  FimComoInterrupcao& operator=(const FimComoInterrupcao&) = delete;

 private:
  Ref signal_;
  std::vector<std::pair<Ref, Ref>> anteriores_;  // (número do sinal, tratador anterior)
};

}  // namespace trelm::py
