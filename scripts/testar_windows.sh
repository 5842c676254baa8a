#!/usr/bin/env bash
# Compila os testes do código Win32 com o MinGW-w64, na compilação cruzada do projeto e com as
# bibliotecas de verdade (scripts/modulo_windows.sh prepara as duas), e os roda no wine, sem tela.
# Sai com erro se a compilação ou algum teste falhar.
#
#   scripts/testar_windows.sh [PASTA]    (padrão: build-win na raiz do repositório)
#
# PASTA é a de scripts/modulo_windows.sh: guarda as bibliotecas, a compilação e o prefixo do wine,
# reaproveitados na próxima vez.
set -euo pipefail
raiz="$(cd "$(dirname "$0")/.." && pwd)"
pasta="${1:-$raiz/build-win}"
mkdir -p "$pasta"
pasta="$(cd "$pasta" && pwd)"
tarefas="${TRELM_TAREFAS:-4}"

for prog in x86_64-w64-mingw32-g++-posix cmake python3 wine wineserver; do
  if ! command -v "$prog" >/dev/null; then
    echo "testar_windows: $prog não encontrado (rode scripts/dependencias.sh --testes)" >&2
    exit 1
  fi
done

compilacao="$pasta/compilacao"
if [ ! -e "$compilacao/CMakeCache.txt" ]; then
  bash "$raiz/scripts/modulo_windows.sh" "$pasta"
fi
if ! cmake --build "$compilacao" -j"$tarefas" --target test_windows >"$pasta/compilar_testes.log" 2>&1; then
  cat "$pasta/compilar_testes.log" >&2
  echo "Testes do Windows: FALHOU ao compilar" >&2
  exit 1
fi
testes="$compilacao/tests/windows/test_windows.exe"

# O wine deste prefixo é só nosso: o servidor fica de pé entre as chamadas (sem ele cada captura
# espera uns 3 s) e é encerrado no fim. Sem Mono e Gecko, o primeiro boot não pede nada.
export WINEPREFIX="$pasta/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX"
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wineserver -p 60 2>/dev/null || true  # já de pé, se as bibliotecas acabaram de rodar
if ! timeout 180 wine wineboot >"$pasta/wineboot.log" 2>&1; then
  cat "$pasta/wineboot.log" >&2
  echo "Testes do Windows: FALHOU ao iniciar o wine" >&2
  exit 1
fi

set +e
timeout 300 wine "$testes" --gtest_brief=1 </dev/null 2>&1 | tee "$pasta/testes.log"
rc=${PIPESTATUS[0]}
set -e
contagem() { grep -o "\[  $1 *\] [0-9]* test" "$pasta/testes.log" | grep -o '[0-9]*' || echo 0; }
passaram="$(contagem PASSED)"
# Os pulados mostram o motivo acima (o wine não faz tudo o que o Windows faz).
pulados="$(contagem SKIPPED)"
if [ "$rc" -ne 0 ]; then
  echo "Testes do Windows (wine): FALHOU (código $rc; $passaram passaram, $pulados pulados)" >&2
  exit 1
fi
# Nenhum teste rodado (um executável sem testes, um filtro que não casa) não é um resultado.
if [ "$passaram" -eq 0 ]; then
  echo "Testes do Windows (wine): FALHOU (nenhum teste passou; $pulados pulados)" >&2
  exit 1
fi
echo "Testes do Windows (wine, bibliotecas de verdade): $passaram passaram, $pulados pulados"
