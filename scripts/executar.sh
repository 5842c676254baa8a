#!/usr/bin/env bash
# Prepara tudo numa máquina nova (o que a compilação precisa e a compilação do módulo) e roda o
# instalador. Os argumentos vão para o instalador; --destino, a pasta raiz do produto, é
# obrigatório.
# Os caminhos relativos dos argumentos valem a partir da pasta de quem chama: o script não muda de
# pasta. Com tudo pronto, a segunda vez não chama o apt-get e só confere a compilação.
#
#   bash scripts/executar.sh --destino PASTA [opções do instalador]
set -euo pipefail
raiz="$(cd "$(dirname "$0")/.." && pwd)"

uso() {
  echo "uso: bash scripts/executar.sh --destino PASTA [opções do instalador]" >&2
  echo "executar: informe com --destino a pasta raiz do produto (a pasta onde o Trelm fica" \
    "instalado; é criada se não existir)." >&2
  exit 2
}
# Sem --destino o instalador usaria a própria pasta dele, build/dist: a pasta que vai para as raízes
# dos produtos viraria uma delas. A ajuda do instalador passa, e as opções abreviadas que ele
# aceita (--dest) valem o mesmo aqui.
prefixo() { [ "${#1}" -ge 3 ] && [ "${1#--}" != "$1" ] && [ "${2#"$1"}" != "$2" ]; }
destino=
ajuda=
valor=
for arg in "$@"; do
  if [ -n "$valor" ]; then
    destino="$arg" valor=
  elif [ "$arg" = -h ] || prefixo "$arg" --help; then
    ajuda=1
  elif prefixo "${arg%%=*}" --destino; then
    case "$arg" in *=*) destino="${arg#*=}" ;; *) valor=1 ;; esac
  fi
done
if [ -z "$destino" ] && [ -z "$ajuda" ]; then
  uso
fi

echo "==> Dependências da compilação (apt-get só para o que falta)"
bash "$raiz/scripts/dependencias.sh"

# A compilação mostra o passo em que está numa linha só (em um terminal) ou uma linha por passo; o
# registro inteiro fica em build/compilacao.log e o fim dele aparece quando algo falha.
build="$raiz/build"
mkdir -p "$build"
log="$build/compilacao.log"
progresso() {
  if [ -t 1 ]; then
    awk '/^\[ *[0-9]+%\]/ { printf "\r\033[K  %s", substr($0, 1, 100); fflush() } END { print "" }'
  else
    awk '/^\[ *[0-9]+%\]/ { print "  " $0; fflush() }'
  fi
}
echo "==> Configurando a compilação (na primeira vez, a libzip estática sai do pacote-fonte do Debian)"
# Uma compilação já configurada guarda as opções dela (os testes, se estavam ligados, ficam).
if ! cmake -S "$raiz" -B "$build" -DPython3_EXECUTABLE=/usr/bin/python3 2>&1 |
  tee "$log" | { grep --line-buffered -E '^(==>|    )' || true; }; then
  tail -n 40 "$log" >&2
  echo "executar: FALHOU ao configurar a compilação (registro em $log)" >&2
  exit 1
fi
echo "==> Compilando o módulo"
if ! cmake --build "$build" -j"$(nproc)" --target trelm_instalador 2>&1 | tee -a "$log" |
  progresso; then
  tail -n 40 "$log" >&2
  echo "executar: FALHOU a compilação (registro em $log)" >&2
  exit 1
fi
echo "==> Rodando o instalador"
exec /usr/bin/python3 "$build/dist/instalar.py" "$@"
