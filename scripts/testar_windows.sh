#!/usr/bin/env bash
# Compila os testes do código Win32 com o MinGW-w64 (cmake/mingw-w64.cmake) e os roda no wine,
# sem tela. Sai com erro se a compilação ou algum teste falhar.
#
#   scripts/testar_windows.sh [PASTA]    (padrão: build-windows na raiz do repositório)
#
# PASTA guarda a compilação e o prefixo do wine, reaproveitados na próxima vez.
set -euo pipefail
raiz="$(cd "$(dirname "$0")/.." && pwd)"
pasta="${1:-$raiz/build-windows}"
mkdir -p "$pasta"
pasta="$(cd "$pasta" && pwd)"
tarefas="${TRELM_TAREFAS:-4}"

for prog in x86_64-w64-mingw32-g++-posix cmake python3 wine wineserver; do
  if ! command -v "$prog" >/dev/null; then
    echo "testar_windows: $prog não encontrado (rode scripts/dependencias.sh)" >&2
    exit 1
  fi
done

compilacao="$pasta/testes"
if ! cmake -S "$raiz/tests/windows" -B "$compilacao" -Wno-dev \
  -DCMAKE_TOOLCHAIN_FILE="$raiz/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
  >"$pasta/configurar.log" 2>&1; then
  cat "$pasta/configurar.log" >&2
  echo "Testes do Windows: FALHOU ao configurar" >&2
  exit 1
fi
if ! cmake --build "$compilacao" -j"$tarefas" --target test_windows >"$pasta/compilar.log" 2>&1; then
  cat "$pasta/compilar.log" >&2
  echo "Testes do Windows: FALHOU ao compilar" >&2
  exit 1
fi

# O wine deste prefixo é só nosso: o servidor fica de pé entre as chamadas (sem ele cada captura
# espera uns 3 s) e é encerrado no fim. Sem Mono e Gecko, o primeiro boot não pede nada.
export WINEPREFIX="$pasta/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX"
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wineserver -p 60
if ! timeout 180 wine wineboot >"$pasta/wineboot.log" 2>&1; then
  cat "$pasta/wineboot.log" >&2
  echo "Testes do Windows: FALHOU ao iniciar o wine" >&2
  exit 1
fi

set +e
timeout 300 wine "$compilacao/test_windows.exe" --gtest_brief=1 </dev/null 2>&1 | tee "$pasta/testes.log"
rc=${PIPESTATUS[0]}
set -e
passaram="$(grep -o '\[  PASSED  \] [0-9]* test' "$pasta/testes.log" | grep -o '[0-9]*' || echo 0)"
if [ "$rc" -ne 0 ]; then
  echo "Testes do Windows (wine): FALHOU (código $rc; $passaram testes passaram)" >&2
  exit 1
fi
echo "Testes do Windows (wine): $passaram testes passaram"
