#!/usr/bin/env bash
# Confere, pela tabela de importação e pela de exportação, que um módulo do Windows roda num
# Windows 10 com só o CPython instalado: as DLLs de que depende são a python3.dll e as do sistema
# (o runtime do C++, a libgcc, a winpthread e as bibliotecas de terceiros vão dentro dele), e as
# funções exportadas são exatamente as duas de início do módulo.
#
#   scripts/conferir_pyd.sh ARQUIVO.pyd
set -euo pipefail
alvo=x86_64-w64-mingw32
arq="$1"
tabelas="$("$alvo-objdump" -p "$arq")"

dlls="$(printf '%s\n' "$tabelas" | awk '/DLL Name:/ { print $3 }' | sort -fu)"
# As que todo Windows 10 tem; o runtime C é o msvcrt ou o UCRT (api-ms-win-crt-*).
do_sistema='kernel32|advapi32|user32|ws2_32|crypt32|secur32|bcrypt|shell32|ole32|msvcrt'
do_sistema+='|api-ms-win-crt-[a-z0-9-]+'
estranhas="$(printf '%s\n' "$dlls" | grep -vix python3.dll | grep -viE "^($do_sistema)\.dll$" || true)"
exportadas="$(printf '%s\n' "$tabelas" |
  awk '/\[Ordinal\/Name Pointer\] Table/ { t = 1; next } t && NF == 0 { t = 0 } t { print $NF }' | sort)"
esperadas="$(printf '%s\n' PyInit___main__ PyInit_trelm_instalador)"

falhas=()
printf '%s\n' "$dlls" | grep -qix python3.dll || falhas+=("não importa a python3.dll")
[ -z "$estranhas" ] || falhas+=("depende de DLLs que o Windows não tem: $(printf '%s' "$estranhas" | tr '\n' ' ')")
[ "$exportadas" = "$esperadas" ] ||
  falhas+=("exporta [$(printf '%s' "$exportadas" | tr '\n' ' ')] em vez das duas funções de início")
echo "    $(basename "$arq"): $(($(stat -c %s "$arq") / 1024)) KiB; DLLs: $(printf '%s' "$dlls" | tr '\n' ' ')"
echo "    exporta: $(printf '%s' "$exportadas" | tr '\n' ' ')"
if [ ${#falhas[@]} -ne 0 ]; then
  printf 'conferir_pyd: %s\n' "${falhas[@]}" >&2
  exit 1
fi
