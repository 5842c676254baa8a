#!/usr/bin/env bash
# Roda todos os testes: instala o que falta, compila, roda os testes de unidade (ctest), os testes
# em Python (pytest), o ramo do Windows (compilação cruzada e testes sob o wine) e os testes de
# unidade de novo com AddressSanitizer + UBSan (TRELM_SEM_SANITIZADORES=1 pula esta fase).
# Cada fase começa com um título; os testes pulados aparecem com a razão de cada um. Uma fase que
# não roda teste nenhum falha, como uma com teste falhando: passar sem testar não é passar.
#
#   bash scripts/testar.sh [FASE...]
#
# FASE: dependencias, configuracao, compilacao, unidade, python, windows, sanitizadores; sem
# nenhuma, todas, nesta ordem.
set -euo pipefail
raiz="$(cd "$(dirname "$0")/.." && pwd)"
cd "$raiz"

todas=(dependencias configuracao compilacao unidade python windows sanitizadores)
fases=("$@")
if [ ${#fases[@]} -eq 0 ]; then
  fases=("${todas[@]}")
fi
for f in "${fases[@]}"; do
  case " ${todas[*]} " in
    *" $f "*) ;;
    *)
      echo "uso: bash scripts/testar.sh [FASE...]; FASE: ${todas[*]}" >&2
      exit 2
      ;;
  esac
done

titulo() { printf '\n===== %s =====\n' "$1"; }
falhou() {
  echo "testar: FALHOU: $1" >&2
  exit 1
}

py=/usr/bin/python3
nucleos=$(nproc)

fase_dependencias() {
  titulo "Dependências"
  bash scripts/dependencias.sh --testes
}

# Os testes ligados sempre: uma compilação configurada antes sem eles (a de uma versão antiga do
# scripts/executar.sh, por exemplo) guarda TRELM_TESTES=OFF no cache, e o ctest não acharia nada.
fase_configuracao() {
  titulo "Configuração"
  cmake -S . -B build -DPython3_EXECUTABLE=$py -DTRELM_TESTES=ON
}

fase_compilacao() {
  titulo "Compilação"
  cmake --build build -j"$nucleos"
  # O que o módulo do Linux carrega e a glibc mais nova que ele pede (o teste
  # tests/python/test_modulo_autonomo.py falha se passar da 2.28).
  local modulo=build/dist/trelm_instalador.abi3.so
  echo "Bibliotecas do módulo: $(ldd "$modulo" | awk '{ print $1 }' | tr '\n' ' ')"
  echo "Piso da glibc do módulo: $(objdump -T "$modulo" | grep -o 'GLIBC_[0-9.]*' | sort -Vu | tail -n 1)"
}

fase_unidade() {
  titulo "Testes de unidade"
  ctest --test-dir build --output-on-failure --no-tests=error -j"$nucleos" \
    --output-junit "$raiz/build/ctest.xml" || falhou "testes de unidade (ctest)"
  $py scripts/pulados.py build/ctest.xml
}

fase_python() {
  titulo "Testes em Python"
  local rc=0
  TRELM_DIST="$raiz/build/dist" TRELM_FONTES="$raiz" \
    $py -m pytest -q -rs -p no:cacheprovider tests/python || rc=$?
  # O código 5 do pytest é "nenhum teste coletado".
  if [ "$rc" -eq 5 ]; then
    falhou "o pytest não encontrou nenhum teste em tests/python"
  elif [ "$rc" -ne 0 ]; then
    falhou "testes em Python (pytest, código $rc)"
  fi
}

# O ramo do Windows: cada arquivo compilado com o compilador cruzado; as bibliotecas do Windows e o
# módulo .pyd, com a conferência da tabela de importação; os testes sob o wine, com as bibliotecas.
fase_windows() {
  titulo "Ramo do Windows"
  bash scripts/compilar_windows.sh
  bash scripts/modulo_windows.sh
  bash scripts/testar_windows.sh
}

fase_sanitizadores() {
  titulo "Sanitizadores"
  if [ "${TRELM_SEM_SANITIZADORES:-}" = 1 ]; then
    echo "Pulada: TRELM_SEM_SANITIZADORES=1"
    return
  fi
  cmake -S . -B build-san -DPython3_EXECUTABLE=$py -DTRELM_TESTES=ON -DTRELM_SANITIZADORES=ON \
    -DCMAKE_BUILD_TYPE=Debug
  cmake --build build-san -j"$nucleos" --target test_core test_install test_postgres test_connection test_instalador
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-san --output-on-failure --no-tests=error -j"$nucleos" \
    --output-junit "$raiz/build-san/ctest.xml" || falhou "testes de unidade com os sanitizadores"
  $py scripts/pulados.py build-san/ctest.xml
}

for f in "${fases[@]}"; do
  "fase_$f"
done
