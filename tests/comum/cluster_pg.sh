#!/usr/bin/env bash
# Um cluster PostgreSQL descartável para os testes, só em 127.0.0.1.
#
#   cluster_pg.sh iniciar DIR PORTA [METODO_TCP] [ENDERECO]
#                                                  cria (se preciso) e inicia o cluster em DIR,
#                                                  ouvindo no ENDERECO (padrão 127.0.0.1)
#   cluster_pg.sh parar DIR                        para o cluster (não apaga DIR)
#   cluster_pg.sh reiniciar DIR                    para e inicia de novo (relê toda a configuração;
#                                                  falha se o servidor não sobe com ela)
#
# DIR passa a pertencer à conta postgres: DIR/dados (dados), DIR/servidor.log. O soquete Unix fica
# na pasta padrão dos pacotes, /run/postgresql, onde o instalador procura o servidor de cada porta
# (cada cluster tem a sua porta, e com ela o nome do seu soquete). Logins locais (soquete) são
# peer, então a conta postgres entra como o papel postgres sem senha; logins TCP usam METODO_TCP
# (padrão scram-sha-256). Para falar com o cluster pelo soquete: psql -h /run/postgresql -p PORTA.
# Roda como root (initdb e pg_ctl rodam como postgres com runuser) ou como a própria conta
# postgres.
set -euo pipefail

BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}

como_pg() {
  if [ "$(id -un)" = postgres ]; then "$@"; else runuser -u postgres -- "$@"; fi
}

uso() { echo "uso: $0 iniciar DIR PORTA [METODO_TCP] | parar DIR | reiniciar DIR" >&2; exit 2; }

acao=${1:-}; dir=${2:-}
[ -n "$acao" ] && [ -n "$dir" ] || uso
dir=$(realpath -m "$dir")

case "$acao" in
  iniciar)
    porta=${3:-}; metodo=${4:-scram-sha-256}; endereco=${5:-127.0.0.1}
    [ -n "$porta" ] || uso
    mkdir -p "$dir" /run/postgresql
    [ "$(id -un)" = postgres ] || chown -R postgres: "$dir"
    chmod 700 "$dir"
    if [ ! -f "$dir/dados/PG_VERSION" ]; then
      como_pg "$BIN/initdb" -D "$dir/dados" -U postgres -E UTF8 --locale=C \
        --auth-local=peer --auth-host="$metodo" >"$dir/initdb.log" 2>&1 ||
        { cat "$dir/initdb.log" >&2; exit 1; }
      # Configuração no arquivo (e não na linha do pg_ctl) para valer também depois de um reload.
      cat >>"$dir/dados/postgresql.conf" <<CONF
listen_addresses = '$endereco'
port = $porta
unix_socket_directories = '/run/postgresql'
password_encryption = 'scram-sha-256'
fsync = off
CONF
      if [ "$endereco" != 127.0.0.1 ]; then
        echo "host all all $endereco/32 $metodo" >>"$dir/dados/pg_hba.conf"
      fi
    fi
    como_pg "$BIN/pg_ctl" -D "$dir/dados" -l "$dir/servidor.log" -w -t 60 start >/dev/null ||
      { cat "$dir/servidor.log" >&2; exit 1; }
    ;;
  parar)
    if [ -f "$dir/dados/postmaster.pid" ]; then
      como_pg "$BIN/pg_ctl" -D "$dir/dados" -m immediate -w -t 60 stop >/dev/null
    fi
    ;;
  reiniciar)
    como_pg "$BIN/pg_ctl" -D "$dir/dados" -l "$dir/servidor.log" -m fast -w -t 60 restart \
      >/dev/null || { tail -n 20 "$dir/servidor.log" >&2; exit 1; }
    ;;
  *) uso ;;
esac
