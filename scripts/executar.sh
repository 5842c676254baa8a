#!/usr/bin/env bash
# Prepara tudo numa máquina nova (o que a compilação precisa e a compilação do módulo) e roda o
# instalador. Os argumentos vão para o instalador; use --destino para escolher a pasta raiz do produto.
set -euo pipefail
raiz="$(cd "$(dirname "$0")/.." && pwd)"
cd "$raiz"
bash scripts/dependencias.sh

# A compilação mostra o passo em que está numa linha só (em um terminal) ou uma linha por passo; o
# registro inteiro fica em build/compilacao.log e o fim dele aparece quando algo falha.
mkdir -p build
log=build/compilacao.log
progresso() {
  if [ -t 1 ]; then
    awk '/^\[ *[0-9]+%\]/ { printf "\r\033[K  %s", substr($0, 1, 100); fflush() } END { print "" }'
  else
    awk '/^\[ *[0-9]+%\]/ { print "  " $0; fflush() }'
  fi
}
echo "==> Configurando a compilação (na primeira vez, a libzip estática sai do pacote-fonte do Debian)"
if ! cmake -S . -B build -DPython3_EXECUTABLE=/usr/bin/python3 -DTRELM_TESTES=OFF 2>&1 |
  tee "$log" | { grep --line-buffered -E '^(==>|    )' || true; }; then
  tail -n 40 "$log" >&2
  echo "executar: FALHOU ao configurar a compilação (registro em $log)" >&2
  exit 1
fi
echo "==> Compilando o módulo"
if ! cmake --build build -j"$(nproc)" --target trelm_instalador 2>&1 | tee -a "$log" | progresso; then
  tail -n 40 "$log" >&2
  echo "executar: FALHOU a compilação (registro em $log)" >&2
  exit 1
fi
echo "==> Rodando o instalador"
exec /usr/bin/python3 build/dist/instalar.py "$@"
