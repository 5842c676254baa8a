#!/usr/bin/env bash
# Confere no Linux, depressa e sem as bibliotecas do Windows, que o ramo do Windows compila: cada
# unidade de core/, install/, postgres/, connection/ e instalador/ (os *_win.cpp no lugar dos
# *_posix.cpp) passa pelo MinGW-w64 com os avisos como erros, e nenhuma função do projeto chamada
# por elas fica sem definição no Windows. O módulo inteiro, com as bibliotecas, sai de
# scripts/modulo_windows.sh.
#
#   scripts/compilar_windows.sh [PASTA]
#
# PASTA guarda o textos.h gerado e os objetos; sem ela, uma pasta temporária apagada no fim.
# modulo/ fica de fora (o Python.h do Debian descreveria o Linux); ele é compilado, com os
# cabeçalhos do CPython do Windows, por scripts/modulo_windows.sh. Das bibliotecas só entram os
# cabeçalhos, que são portáveis (os do Debian, por uma pasta que expõe só eles).
set -euo pipefail
raiz="$(cd "$(dirname "$0")/.." && pwd)"
cxx="${TRELM_MINGW_CXX:-x86_64-w64-mingw32-g++-posix}"
nm="${TRELM_MINGW_NM:-x86_64-w64-mingw32-nm}"
tarefas="${TRELM_TAREFAS:-4}"

for prog in "$cxx" "$nm" cmake python3; do
  if ! command -v "$prog" >/dev/null; then
    echo "compilar_windows: $prog não encontrado (rode scripts/dependencias.sh --testes)" >&2
    exit 1
  fi
done

if [ $# -ge 1 ]; then
  mkdir -p "$1"
  pasta="$(cd "$1" && pwd)"
else
  pasta="$(mktemp -d)"
  trap 'rm -rf "$pasta"' EXIT
fi
rm -rf "$pasta/tabela" "$pasta/inc" "$pasta/obj"
mkdir -p "$pasta/inc" "$pasta/obj"

# Os cabeçalhos das bibliotecas, e nada mais de /usr/include (que é o da glibc).
multiarch="$(gcc -print-multiarch 2>/dev/null || echo x86_64-linux-gnu)"
expor() {  # expor NOME CAMINHO
  if [ ! -e "$2" ]; then
    echo "compilar_windows: cabeçalho $2 não encontrado (rode scripts/dependencias.sh --testes)" >&2
    exit 1
  fi
  ln -s "$2" "$pasta/inc/$1"
}
expor nlohmann /usr/include/nlohmann
expor toml++ /usr/include/toml++
expor pcre2.h /usr/include/pcre2.h
expor utf8proc.h /usr/include/utf8proc.h
expor zip.h /usr/include/zip.h
# O zipconf.h gerado pelo libzip só depende de <inttypes.h>: o mesmo serve ao Windows.
expor zipconf.h /usr/include/zipconf.h
expor curl "/usr/include/$multiarch/curl"

# A tabela de textos, pela receita e com as configurações da compilação do instalador
# (cmake/textos.cmake), num projeto do CMake que só a gera.
if ! { cmake -S "$raiz/cmake/tabela" -B "$pasta/tabela" -Wno-dev &&
  cmake --build "$pasta/tabela" --target trelm_textos; } >"$pasta/gerador.log" 2>&1; then
  cat "$pasta/gerador.log" >&2
  echo "Windows: FALHOU ao gerar a tabela de textos" >&2
  exit 1
fi
gerado="$pasta/tabela/gerado"

fontes=()
for sub in core install postgres connection instalador; do
  for f in "$raiz/$sub"/*.cpp; do
    [ -e "$f" ] || continue
    case "$f" in *_posix.cpp) continue ;; esac
    fontes+=("$f")
  done
done
fontes+=("$gerado/tabela.cpp")

export cxx pasta raiz
export TRELM_FLAGS="-std=c++20 -O2 -Wall -Wextra -Wpedantic -Werror -DPCRE2_CODE_UNIT_WIDTH=8
  -I$raiz -I$gerado -I$pasta/inc"
# Cada unidade vira um objeto; os erros ficam num .err ao lado, mostrados no fim em ordem.
compilar_um() {
  local f="$1" nome
  nome="${f#"$raiz"/}"
  nome="${nome#"$pasta"/}"
  nome="${nome//\//__}"
  # shellcheck disable=SC2086
  if ! "$cxx" $TRELM_FLAGS -c "$f" -o "$pasta/obj/${nome%.cpp}.o" 2>"$pasta/obj/${nome%.cpp}.err"; then
    echo "$f" >"$pasta/obj/${nome%.cpp}.falhou"
  fi
}
export -f compilar_um
# shellcheck disable=SC2016  # "$0" é do bash de cada tarefa
printf '%s\0' "${fontes[@]}" | xargs -0 -n1 -P"$tarefas" bash -c 'compilar_um "$0"'

falhas=0
for marca in "$pasta"/obj/*.falhou; do
  [ -e "$marca" ] || continue
  falhas=$((falhas + 1))
  echo "---- $(cat "$marca")" >&2
  cat "${marca%.falhou}.err" >&2
done

# Funções do projeto que alguma unidade chama e nenhuma define: no Windows, o módulo não ligaria
# (uma função com corpo só no *_posix.cpp, por exemplo).
sem_definicao=0
if [ "$falhas" -eq 0 ]; then
  objetos=("$pasta"/obj/*.o)
  "$nm" -C --defined-only "${objetos[@]}" 2>/dev/null | awk 'NF >= 3 {$1=""; $2=""; sub(/^  /, ""); print}' |
    sort -u >"$pasta/definidos.txt"
  "$nm" -C -u "${objetos[@]}" 2>/dev/null | awk '$1 == "U" {$1=""; sub(/^ /, ""); print}' |
    grep '^trelm::' | sort -u >"$pasta/usados.txt" || true
  comm -23 "$pasta/usados.txt" "$pasta/definidos.txt" >"$pasta/sem_definicao.txt"
  sem_definicao="$(wc -l <"$pasta/sem_definicao.txt")"
  if [ "$sem_definicao" -gt 0 ]; then
    echo "---- funções usadas e não definidas no Windows:" >&2
    cat "$pasta/sem_definicao.txt" >&2
  fi
fi

resumo="Windows: ${#fontes[@]} unidades de core/ install/ postgres/ connection/ instalador/ com $cxx, $falhas com erro, $sem_definicao funções sem definição (modulo/: scripts/modulo_windows.sh)"
if [ "$falhas" -ne 0 ] || [ "$sem_definicao" -ne 0 ]; then
  echo "$resumo: FALHOU" >&2
  exit 1
fi
echo "$resumo: ok"
