#!/usr/bin/env bash
# Pacotes-fonte do Debian com um estado do apt-get só desta compilação (lista de fontes, listas e
# cache próprios): a configuração do apt da máquina não é tocada. Para ser lido com `source`.
#
#   fontes_debian_preparar PASTA [NOME]   prepara PASTA/apt e PASTA/fontes; baixa a lista de
#                                         versões uma vez (TRELM_ATUALIZAR_FONTES=1 baixa de novo)
#   versao_fonte PACOTE                   a versão que o apt-get source baixaria (sem época)
#   desempacotar PACOTE VERSÃO DESTINO    baixa (uma vez) o pacote-fonte e o desempacota em DESTINO,
#                                         com os patches do Debian aplicados
# A distribuição é a de TRELM_DISTRIBUICAO (padrão bookworm).

fontes_debian_preparar() {
  local nome="${2:-fontes_debian}" chaveiro=/usr/share/keyrings/debian-archive-keyring.gpg t
  fontes_pasta="$1"
  fontes_distribuicao="${TRELM_DISTRIBUICAO:-bookworm}"
  local apt_pasta="$fontes_pasta/apt"
  mkdir -p "$apt_pasta/lists/partial" "$apt_pasta/cache/archives/partial" "$fontes_pasta/fontes"
  printf 'deb-src [signed-by=%s] http://deb.debian.org/debian %s main\n' "$chaveiro" \
    "$fontes_distribuicao" >"$apt_pasta/sources.list"
  apt_opcoes=(
    -o "Dir::Etc::SourceList=$apt_pasta/sources.list" -o Dir::Etc::SourceParts=/dev/null
    -o "Dir::State::Lists=$apt_pasta/lists" -o "Dir::Cache=$apt_pasta/cache"
    -o APT::Sandbox::User=root
  )
  if [ "${TRELM_ATUALIZAR_FONTES:-0}" = 1 ] || ! compgen -G "$apt_pasta/lists/*_Sources*" >/dev/null; then
    echo "==> Lista de pacotes-fonte do Debian ($fontes_distribuicao)"
    t="$EPOCHREALTIME"
    if ! apt-get "${apt_opcoes[@]}" update >"$apt_pasta/update.log" 2>&1; then
      cat "$apt_pasta/update.log" >&2
      echo "$nome: FALHOU o apt-get update" >&2
      return 1
    fi
    awk -v a="$t" -v b="$EPOCHREALTIME" 'BEGIN { printf "    %.1f s\n", b - a }'
  fi
}

versao_fonte() {
  local dsc
  dsc="$(apt-get "${apt_opcoes[@]}" source --print-uris -qq "$1" 2>/dev/null |
    awk '$2 ~ /\.dsc$/ { print $2; exit }')"
  if [ -z "$dsc" ]; then
    return 1
  fi
  dsc="${dsc#"$1"_}"
  printf '%s' "${dsc%.dsc}"
}

desempacotar() {
  local pacote="$1" versao="$2" destino="$3" dsc
  dsc="$fontes_pasta/fontes/${pacote}_${versao}.dsc"
  if [ ! -e "$dsc" ]; then
    if ! (cd "$fontes_pasta/fontes" && apt-get "${apt_opcoes[@]}" source --download-only -qq \
      "$pacote=$versao") >"$fontes_pasta/fontes/$pacote.log" 2>&1; then
      cat "$fontes_pasta/fontes/$pacote.log" >&2
      return 1
    fi
  fi
  rm -rf "$destino" "$destino.tmp"
  if ! dpkg-source --no-copy -x "$dsc" "$destino.tmp" >"$destino.log" 2>&1; then
    cat "$destino.log" >&2
    return 1
  fi
  mv "$destino.tmp" "$destino"
}
