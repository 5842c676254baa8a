#!/usr/bin/env bash
# Mede cada fase do instalador contra a ferramenta comum, nos mesmos dados, e imprime as razões e
# o pico de memória: download e extração do pacote, transação da raiz, importação do módulo e a
# instalação inteira.
#
#   bench/medir.sh [-b PASTA_DE_BUILD] [MEDIDA...]     (padrão: build, todas as medidas)
#
# MEDIDA: pacote (bench/medir_pacote.py), transacao (bench/transacao.cpp), importacao
# (bench/importacao.py), atualizacao (bench/atualizacao.py: cada fase de uma atualização inteira
# contra as ferramentas comuns), ponta_a_ponta (bench/ponta_a_ponta.py, só como root; sem MEDIDA,
# fica de fora quando não se é root), filhos (bench/filho_que_inunda.py: o pico de memória com um
# filho que escreve sem fim contra o de sempre). TRELM_BENCH_ARQUIVOS muda os 20.000 arquivos da transação e
# da atualização inteira.
set -euo pipefail
raiz="$(cd "$(dirname "$0")/.." && pwd)"
build="$raiz/build"
if [ "${1:-}" = "-b" ]; then
  build="$2"
  shift 2
fi
py=/usr/bin/python3  # tem o cryptography do sistema, que o empacotador e a extração usam
tarefas="${TRELM_TAREFAS:-4}"

medidas=("$@")
if [ ${#medidas[@]} -eq 0 ]; then
  medidas=(pacote transacao importacao atualizacao filhos)
  if [ "$(id -u)" -eq 0 ]; then
    medidas+=(ponta_a_ponta)
  else
    echo "ponta_a_ponta: fica de fora (precisa de root)"
  fi
fi
for m in "${medidas[@]}"; do
  case "$m" in
    pacote | transacao | importacao | atualizacao | ponta_a_ponta | filhos) ;;
    *)
      echo "medir: medida desconhecida: $m (pacote, transacao, importacao, atualizacao," \
        "ponta_a_ponta, filhos)" >&2
      exit 2
      ;;
  esac
done

if [ ! -e "$build/CMakeCache.txt" ]; then
  cmake -S "$raiz" -B "$build" -DPython3_EXECUTABLE="$py"
fi
cmake --build "$build" -j"$tarefas" --target trelm_bench
build="$(cd "$build" && pwd)"
# O pacote da instalação inteira é feito com a chave desta compilação.
export TRELM_DIST="$build/dist"

for m in "${medidas[@]}"; do
  echo "== $m"
  case "$m" in
    pacote) "$py" "$raiz/bench/medir_pacote.py" --build "$build" ;;
    transacao)
      # Só as linhas da medida: as mensagens das etapas que a transação imprime ficam de fora.
      "$build/bench/bench_transacao" "${TRELM_BENCH_ARQUIVOS:-20000}" |
        grep -v -e '^Fazendo' -e '^Atualizando' -e '^Backup' -e '^Arquivos' -e '^Skills' -e '^O pacote'
      ;;
    importacao) "$py" "$raiz/bench/importacao.py" --dist "$TRELM_DIST" ;;
    atualizacao)
      "$py" "$raiz/bench/atualizacao.py" --build "$build" \
        --arquivos "${TRELM_BENCH_ARQUIVOS:-20000}"
      ;;
    ponta_a_ponta) "$py" "$raiz/bench/ponta_a_ponta.py" "$TRELM_DIST" ;;
    filhos) "$py" "$raiz/bench/filho_que_inunda.py" "$TRELM_DIST" ;;
  esac
done
