#!/usr/bin/env bash
# Instala, com apt-get, tudo o que a compilação e os testes precisam.
# Idempotente: só chama o apt-get para os pacotes que ainda faltam.
set -euo pipefail

pacotes=(
  build-essential cmake pkg-config git
  zlib1g-dev nlohmann-json3-dev libtomlplusplus-dev libzip-dev zipcmp zipmerge ziptool
  libcurl4-openssl-dev libpcre2-dev libutf8proc-dev
  libgtest-dev libgmock-dev googletest
  python3 python3-dev python3-venv python3-pip
  python3-cryptography python3-sqlalchemy python3-psycopg python3-psycopg2 python3-pytest
  postgresql postgresql-client
  util-linux iproute2 curl openssl unzip time strace
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64
  ninja-build dpkg-dev debian-archive-keyring
)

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
