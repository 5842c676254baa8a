#!/usr/bin/env bash
# Instala, com apt-get, o que falta para compilar e rodar o instalador; com --testes, também o que
# os testes acrescentam (GoogleTest, o servidor PostgreSQL, o MinGW-w64 e o wine do ramo do Windows).
# Idempotente: só chama o apt-get para os pacotes que ainda faltam.
#
#   bash scripts/dependencias.sh [--testes]
set -euo pipefail

# Compilar o módulo (a libzip estática sai do pacote-fonte do Debian: dpkg-dev e o chaveiro),
# rodar o instalar.py (o ambiente virtual do produto) e fazer pacotes com tools/empacotar.py (o
# cryptography, que o ambiente virtual criado com --system-site-packages também enxerga).
compilar=(
  build-essential cmake pkg-config
  zlib1g-dev nlohmann-json3-dev libtomlplusplus-dev libzip-dev
  libcurl4-openssl-dev libpcre2-dev libutf8proc-dev
  dpkg-dev debian-archive-keyring
  python3 python3-dev python3-venv python3-pip python3-cryptography
)
testes=(
  git zipcmp zipmerge ziptool
  libgtest-dev libgmock-dev googletest
  python3-sqlalchemy python3-psycopg python3-psycopg2 python3-pytest
  postgresql postgresql-client
  util-linux iproute2 curl openssl unzip time strace
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64 ninja-build
)

pacotes=("${compilar[@]}")
case "${1:-}" in
  --testes) pacotes+=("${testes[@]}") ;;
  "") ;;
  *)
    echo "uso: bash scripts/dependencias.sh [--testes]" >&2
    exit 2
    ;;
esac

faltam=()
for p in "${pacotes[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    faltam+=("$p")
  fi
done

if [ ${#faltam[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "Faltam pacotes (${faltam[*]}); rode este script como root." >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${faltam[@]}"
