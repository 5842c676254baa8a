#!/usr/bin/env bash
# Compila a libzip estática (-fPIC, só deflate pela zlib, sem bzip2 nem criptografia) a partir do
# pacote-fonte do Debian, para ser ligada dentro do módulo do Linux (o Debian só a traz como .so).
#
#   scripts/libzip_estatica.sh PASTA      (a compilação do CMake chama com PASTA=build/libzip)
#
# Resultado: PASTA/prefixo/{include,lib/libzip.a}. Cache: PASTA/libzip-<versão>/, refeito só quando
# a versão do pacote-fonte ou as opções mudam; PASTA/apt e PASTA/fontes guardam o estado do apt-get.
set -euo pipefail
raiz="$(cd "$(dirname "$0")/.." && pwd)"
pasta="$1"
mkdir -p "$pasta"
pasta="$(cd "$pasta" && pwd)"
tarefas="${TRELM_TAREFAS:-4}"

for prog in apt-get dpkg-source cmake; do
  if ! command -v "$prog" >/dev/null; then
    echo "libzip_estatica: $prog não encontrado (rode scripts/dependencias.sh)" >&2
    exit 1
  fi
done

# shellcheck source=fontes_debian.sh
source "$raiz/scripts/fontes_debian.sh"
fontes_debian_preparar "$pasta" libzip_estatica
versao="$(versao_fonte libzip)" || {
  echo "libzip_estatica: pacote-fonte libzip não encontrado" >&2
  exit 1
}

opcoes=(
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DBUILD_SHARED_LIBS=OFF
  -DCMAKE_C_VISIBILITY_PRESET=hidden -DCMAKE_INSTALL_LIBDIR=lib
  -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF -DBUILD_OSSFUZZ=OFF
  -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_COMMONCRYPTO=OFF
  -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=OFF
  # Os números aleatórios do /dev/urandom, não do arc4random (glibc 2.36: o módulo carrega na 2.28).
  -DHAVE_ARC4RANDOM=OFF
)
dir="$pasta/libzip-$versao"
chave="$(printf '%s\n' "libzip $versao" "${opcoes[@]}")"
prefixo="$pasta/prefixo"
if [ -e "$dir/pronto" ] && [ "$(cat "$dir/pronto")" = "$chave" ] &&
  [ "$(cat "$prefixo/.versao" 2>/dev/null)" = "$versao" ]; then
  exit 0
fi
echo "==> libzip estática ($versao)"
t="$EPOCHREALTIME"
mkdir -p "$dir"
rm -f "$dir/pronto"
[ -d "$dir/fonte" ] || desempacotar libzip "$versao" "$dir/fonte"
rm -rf "$dir/compilacao" "$prefixo"
for passo in configurar compilar instalar; do
  case "$passo" in
    configurar) comando=(cmake -S "$dir/fonte" -B "$dir/compilacao" -Wno-dev "${opcoes[@]}"
      -DCMAKE_INSTALL_PREFIX="$prefixo") ;;
    compilar) comando=(cmake --build "$dir/compilacao" -j"$tarefas") ;;
    instalar) comando=(cmake --install "$dir/compilacao") ;;
  esac
  if ! "${comando[@]}" >"$dir/$passo.log" 2>&1; then
    tail -n 40 "$dir/$passo.log" >&2
    echo "libzip_estatica: FALHOU ao $passo" >&2
    exit 1
  fi
done
printf '%s' "$versao" >"$prefixo/.versao"
printf '%s' "$chave" >"$dir/pronto"
for d in "$pasta"/libzip-*/; do
  [ "${d%/}" = "$dir" ] || rm -rf "${d%/}"
done
awk -v a="$t" -v b="$EPOCHREALTIME" 'BEGIN { printf "    compilada, %.1f s\n", b - a }'
