#!/bin/sh
# Compila e roda a medida da transação contra as bibliotecas de uma pasta de compilação.
# Uso: bench/transacao.sh [PASTA_DE_COMPILACAO] [ARQUIVOS]
set -e
b=${1:-build}
fontes=$(cd "$(dirname "$0")/.." && pwd)
c++ -std=c++20 -O2 -DPCRE2_CODE_UNIT_WIDTH=8 -I"$fontes" -I"$b/gerado" "$fontes/bench/transacao.cpp" \
  -o "$b/bench_transacao" "$b/install/libtrelm_install.a" "$b/core/libtrelm_core.a" \
  "$b/postgres/libtrelm_postgres.a" "$b/connection/libtrelm_connection.a" \
  "$b/install/libtrelm_install.a" "$b/core/libtrelm_core.a" \
  -lzip -lcurl -lz -lpcre2-8 -lutf8proc
"$b/bench_transacao" "${2:-20000}" | grep -v -e '^Fazendo' -e '^Atualizando' -e '^Backup' -e '^Arquivos' -e '^Skills' -e '^O pacote'
