#!/usr/bin/env bash
# Roda todos os testes: instala o que falta, compila, roda os testes de unidade (ctest), os testes
# em Python (pytest), o ramo do Windows (compilação cruzada e testes sob o wine) e os testes de
# unidade de novo com AddressSanitizer + UBSan (TRELM_SEM_SANITIZADORES=1 pula esta fase).
# Cada fase começa com um título; os testes pulados aparecem com a razão de cada um.
set -euo pipefail
raiz="$(cd "$(dirname "$0")/.." && pwd)"
cd "$raiz"

fase() { printf '\n===== %s =====\n' "$1"; }

fase "Dependências"
bash scripts/dependencias.sh --testes

py=/usr/bin/python3
nucleos=$(nproc)
fase "Compilação"
cmake -S . -B build -DPython3_EXECUTABLE=$py
cmake --build build -j"$nucleos"
# O que o módulo do Linux carrega e a glibc mais nova que ele pede (o teste
# tests/python/test_modulo_autonomo.py falha se passar da 2.28).
modulo=build/dist/trelm_instalador.abi3.so
echo "Bibliotecas do módulo: $(ldd "$modulo" | awk '{ print $1 }' | tr '\n' ' ')"
echo "Piso da glibc do módulo: $(objdump -T "$modulo" | grep -o 'GLIBC_[0-9.]*' | sort -Vu | tail -n 1)"

fase "Testes de unidade"
ctest --test-dir build --output-on-failure -j"$nucleos" --output-junit "$raiz/build/ctest.xml"
$py scripts/pulados.py build/ctest.xml

fase "Testes em Python"
export TRELM_DIST="$raiz/build/dist"
export TRELM_FONTES="$raiz"
$py -m pytest -q -rs -p no:cacheprovider tests/python

# O ramo do Windows: cada arquivo compilado com o compilador cruzado; as bibliotecas do Windows e o
# módulo .pyd, com a conferência da tabela de importação; os testes sob o wine, com as bibliotecas.
fase "Ramo do Windows"
bash scripts/compilar_windows.sh
bash scripts/modulo_windows.sh
bash scripts/testar_windows.sh

fase "Sanitizadores"
if [ "${TRELM_SEM_SANITIZADORES:-}" != 1 ]; then
  cmake -S . -B build-san -DPython3_EXECUTABLE=$py -DTRELM_SANITIZADORES=ON -DCMAKE_BUILD_TYPE=Debug
  cmake --build build-san -j"$nucleos" --target test_core test_install test_postgres test_connection test_instalador
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-san --output-on-failure -j"$nucleos" --output-junit "$raiz/build-san/ctest.xml"
  $py scripts/pulados.py build-san/ctest.xml
else
  echo "Pulada: TRELM_SEM_SANITIZADORES=1"
fi
