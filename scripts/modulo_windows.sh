#!/usr/bin/env bash
# O módulo do Windows: compila as bibliotecas (scripts/bibliotecas_windows.sh, do cache quando já
# prontas), liga build-win/dist/trelm_instalador.pyd com o CMake do projeto e o toolchain do
# MinGW-w64, põe o instalar.py ao lado e confere a tabela de importação e as exportações.
#
#   scripts/modulo_windows.sh [PASTA]    (padrão: build-win na raiz do repositório)
#
# Resultado: PASTA/dist/{trelm_instalador.pyd,instalar.py}; a compilação fica em PASTA/compilacao.
# Sai com erro se o .pyd precisar de alguma DLL além da python3.dll e das que todo Windows 10 tem
# (as do runtime do GCC ou de uma biblioteca, que teriam de ir junto), ou se não exportar as duas
# funções de início do módulo.
set -euo pipefail
raiz="$(cd "$(dirname "$0")/.." && pwd)"
pasta="${1:-$raiz/build-win}"
mkdir -p "$pasta"
pasta="$(cd "$pasta" && pwd)"
tarefas="${TRELM_TAREFAS:-4}"
alvo=x86_64-w64-mingw32

bash "$raiz/scripts/bibliotecas_windows.sh" "$pasta"

# -O2 como a compilação do Linux: com -O3 o GCC 12 acusa um -Wrestrict falso nas concatenações de
# std::string.
compilacao="$pasta/compilacao"
echo "==> Módulo do Windows"
if ! cmake -S "$raiz" -B "$compilacao" -G Ninja -Wno-dev \
  -DCMAKE_TOOLCHAIN_FILE="$raiz/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DTRELM_WIN_BIBLIOTECAS="$pasta" -DTRELM_WERROR=ON -DPython3_EXECUTABLE=/usr/bin/python3 \
  >"$pasta/configurar.log" 2>&1; then
  cat "$pasta/configurar.log" >&2
  echo "Módulo do Windows: FALHOU ao configurar" >&2
  exit 1
fi
if ! cmake --build "$compilacao" -j"$tarefas" --target trelm_instalador >"$pasta/compilar.log" 2>&1; then
  cat "$pasta/compilar.log" >&2
  echo "Módulo do Windows: FALHOU ao compilar" >&2
  exit 1
fi
# Sem os símbolos de depuração, conferido numa pasta ao lado: build-win/dist só recebe um .pyd que
# passou.
novo="$pasta/conferencia/trelm_instalador.pyd"
mkdir -p "$pasta/conferencia" "$pasta/dist"
"$alvo-strip" --strip-all -o "$novo" "$compilacao/dist/trelm_instalador.pyd"
if ! bash "$raiz/scripts/conferir_pyd.sh" "$novo"; then
  rm -f "$novo"
  echo "Módulo do Windows: FALHOU a conferência" >&2
  exit 1
fi
mv "$novo" "$pasta/dist/trelm_instalador.pyd"
cp "$raiz/instalar.py" "$pasta/dist/instalar.py"
tamanho="$(stat -c %s "$pasta/dist/trelm_instalador.pyd")"
echo "Módulo do Windows: $pasta/dist/trelm_instalador.pyd ($((tamanho / 1024)) KiB): ok"
