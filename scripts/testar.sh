#!/usr/bin/env bash
# Roda todos os testes: instala o que falta, compila, roda os testes de unidade (ctest), os testes
# em Python (pytest), o ramo do Windows (compilação cruzada e testes sob o wine) e os testes de
# unidade de novo com AddressSanitizer + UBSan.
set -euo pipefail
raiz="$(cd "$(dirname "$0")/.." && pwd)"
cd "$raiz"

bash scripts/dependencias.sh

py=/usr/bin/python3
nucleos=$(nproc)
cmake -S . -B build -DPython3_EXECUTABLE=$py
cmake --build build -j"$nucleos"
ctest --test-dir build --output-on-failure -j"$nucleos"

export TRELM_DIST="$raiz/build/dist"
export TRELM_FONTES="$raiz"
$py -m pytest -q -p no:cacheprovider tests/python

# O ramo do Windows: cada arquivo compilado com o compilador cruzado; as bibliotecas do Windows e o
# módulo .pyd, com a conferência da tabela de importação; os testes sob o wine, com as bibliotecas.
bash scripts/compilar_windows.sh
bash scripts/modulo_windows.sh
bash scripts/testar_windows.sh

if [ "${TRELM_SEM_SANITIZADORES:-}" != 1 ]; then
  cmake -S . -B build-san -DPython3_EXECUTABLE=$py -DTRELM_SANITIZADORES=ON -DCMAKE_BUILD_TYPE=Debug
  cmake --build build-san -j"$nucleos" --target test_core test_install test_postgres test_connection test_instalador
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-san --output-on-failure -j"$nucleos"
fi
