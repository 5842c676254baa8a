// Mede o download do instalador sozinho: baixa URL em DESTINO com a mesma função que a etapa do
// pacote usa. Compilado e rodado por bench/medir_pacote.py.
#include <cstdio>

#include "core/tabela.h"
#include "install/pacote.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "uso: baixar URL DESTINO\n");
    return 2;
  }
  trelm::carregar_tabela();
  try {
    trelm::_baixar(argv[2], argv[1], 60);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
