#!/usr/bin/env bash
# Compila para o Windows de 64 bits, com o MinGW-w64 e a partir dos pacotes-fonte do Debian, as
# bibliotecas estáticas que o módulo do Windows liga (libcurl com Schannel, libzip, PCRE2, utf8proc,
# mais a zlib do libz-mingw-w64-dev), e prepara os cabeçalhos do CPython com o pyconfig.h do Windows
# e a biblioteca de importação da python3.dll (ABI estável).
#
#   scripts/bibliotecas_windows.sh [PASTA]    (padrão: build-win na raiz do repositório)
#
# Resultado:
#   PASTA/prefix/{include,lib}         as cinco bibliotecas .a e seus cabeçalhos
#   PASTA/python/{include,lib}         Include/ do CPython + PC/pyconfig.h; libpython3.a e python3.def
# Cache:
#   PASTA/libs/<pacote>-<versão>/      fonte, compilação e instalação de cada biblioteca; refeita só
#                                      quando a versão do pacote-fonte ou as opções mudam
#   PASTA/apt/                         lista de fontes e estado do apt-get desta compilação: a
#                                      configuração do apt da máquina não é tocada
# A lista de versões do apt é baixada uma vez; TRELM_ATUALIZAR_FONTES=1 a baixa de novo (e, se o
# Debian publicou versões novas, as bibliotecas são recompiladas).
set -euo pipefail
raiz="$(cd "$(dirname "$0")/.." && pwd)"
pasta="${1:-$raiz/build-win}"
mkdir -p "$pasta"
pasta="$(cd "$pasta" && pwd)"
tarefas="${TRELM_TAREFAS:-4}"
alvo=x86_64-w64-mingw32
sysroot="/usr/$alvo"
distribuicao=bookworm

for prog in "$alvo-gcc-posix" "$alvo-g++-posix" "$alvo-dlltool" "$alvo-objdump" cmake ninja \
  apt-get dpkg-source python3 wine wineserver; do
  if ! command -v "$prog" >/dev/null; then
    echo "bibliotecas_windows: $prog não encontrado (rode scripts/dependencias.sh --testes)" >&2
    exit 1
  fi
done
for arq in "$sysroot/lib/libz.a" "$sysroot/include/zlib.h" "$sysroot/include/zconf.h"; do
  if [ ! -e "$arq" ]; then
    echo "bibliotecas_windows: $arq não encontrado (rode scripts/dependencias.sh --testes)" >&2
    exit 1
  fi
done

agora() { printf '%s' "$EPOCHREALTIME"; }
desde() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }'; }
inicio_total="$(agora)"
compiladas=()
reaproveitadas=()
falharam=()

# ---- apt-get com estado próprio -------------------------------------------------------------------
# shellcheck source=fontes_debian.sh
source "$raiz/scripts/fontes_debian.sh"
TRELM_DISTRIBUICAO="$distribuicao" fontes_debian_preparar "$pasta" bibliotecas_windows || exit 1

# descartar_antigas PACOTE PASTA: apaga do cache as outras versões do pacote, já substituídas pela de
# PASTA (o cache não cresce a cada versão nova do Debian).
descartar_antigas() {
  local d
  for d in "$pasta/libs/$1"-*/; do
    [ "${d%/}" = "$2" ] || rm -rf "${d%/}"
  done
}

# mostrar_falha LOG: o fim do log de um passo que falhou.
mostrar_falha() {
  echo "---- $1" >&2
  tail -n 40 "$1" >&2
}

# ---- bibliotecas com CMake ------------------------------------------------------------------------
prefixo="$pasta/prefix"
cmake_comum=(
  -G Ninja -Wno-dev
  -DCMAKE_TOOLCHAIN_FILE="$raiz/cmake/mingw-w64.cmake"
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG"
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG"
  -DCMAKE_INSTALL_PREFIX="$prefixo"
  -DCMAKE_INSTALL_LIBDIR=lib
  -DBUILD_SHARED_LIBS=OFF
  # A zlib estática do Debian, não a de importação (libz.dll.a) que o FindZLIB acharia antes.
  -DZLIB_INCLUDE_DIR="$sysroot/include"
  -DZLIB_LIBRARY="$sysroot/lib/libz.a"
)
# Compilações prontas (pasta de compilação de cada uma), instaladas no prefixo no fim.
prontas=()

# compilar_cmake TÍTULO PACOTE OPÇÕES...: baixa, configura e compila o pacote, se a versão ou as
# opções mudaram desde a última vez; a instalação no prefixo vem depois, para todas juntas.
compilar_cmake() {
  local titulo="$1" pacote="$2" versao dir chave t
  shift 2
  t="$(agora)"
  if ! versao="$(versao_fonte "$pacote")"; then
    echo "==> $titulo: pacote-fonte $pacote não encontrado" >&2
    falharam+=("$titulo")
    return 0
  fi
  echo "==> $titulo ($pacote $versao)"
  dir="$pasta/libs/$pacote-$versao"
  chave="$(printf '%s\n' "$pacote $versao" "${cmake_comum[@]}" "$@" \
    "$(sha256sum <"$raiz/cmake/mingw-w64.cmake")")"
  if [ -e "$dir/pronto" ] && [ "$(cat "$dir/pronto")" = "$chave" ]; then
    echo "    do cache, $(desde "$t") s"
    reaproveitadas+=("$titulo")
    prontas+=("$dir/compilacao")
    return 0
  fi
  mkdir -p "$dir"
  rm -f "$dir/pronto"
  if [ ! -d "$dir/fonte" ] && ! desempacotar "$pacote" "$versao" "$dir/fonte"; then
    echo "    $titulo: FALHOU ao baixar ou desempacotar o fonte" >&2
    falharam+=("$titulo")
    return 0
  fi
  rm -rf "$dir/compilacao"
  if ! cmake -S "$dir/fonte" -B "$dir/compilacao" "${cmake_comum[@]}" "$@" >"$dir/configurar.log" 2>&1; then
    mostrar_falha "$dir/configurar.log"
    echo "    $titulo: FALHOU ao configurar" >&2
    falharam+=("$titulo")
    return 0
  fi
  if ! cmake --build "$dir/compilacao" -j"$tarefas" >"$dir/compilar.log" 2>&1; then
    mostrar_falha "$dir/compilar.log"
    echo "    $titulo: FALHOU ao compilar" >&2
    falharam+=("$titulo")
    return 0
  fi
  printf '%s' "$chave" >"$dir/pronto"
  descartar_antigas "$pacote" "$dir"
  echo "    compilada, $(desde "$t") s"
  compiladas+=("$titulo")
  prontas+=("$dir/compilacao")
}

# Só HTTP e HTTPS, TLS pelo Schannel, autenticação pelo SSPI: nada além das DLLs do sistema.
compilar_cmake libcurl curl \
  -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DPICKY_COMPILER=OFF -DENABLE_MANUAL=OFF \
  -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
  -DCURL_USE_SCHANNEL=ON -DCURL_WINDOWS_SSPI=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_MBEDTLS=OFF \
  -DCURL_USE_BEARSSL=OFF -DCURL_USE_NSS=OFF -DCURL_USE_WOLFSSL=OFF \
  -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DUSE_NGHTTP2=OFF \
  -DUSE_NGTCP2=OFF -DUSE_QUICHE=OFF -DUSE_MSH3=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF \
  -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_ZLIB=ON -DENABLE_ARES=OFF \
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none

# Deflate pela zlib; a criptografia (zip com senha AES), se pedida, pela BCrypt do Windows.
compilar_cmake libzip libzip \
  -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF \
  -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF \
  -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=ON

# Só a de 8 bits, com UTF-8 e propriedades Unicode (\p{...}).
compilar_cmake PCRE2 pcre2 \
  -DBUILD_STATIC_LIBS=ON -DPCRE2_BUILD_PCRE2_8=ON -DPCRE2_BUILD_PCRE2_16=OFF \
  -DPCRE2_BUILD_PCRE2_32=OFF -DPCRE2_SUPPORT_UNICODE=ON -DPCRE2_SUPPORT_JIT=OFF \
  -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_BUILD_TESTS=OFF -DPCRE2_SUPPORT_LIBBZ2=OFF \
  -DPCRE2_SUPPORT_LIBZ=OFF -DPCRE2_SUPPORT_LIBEDIT=OFF -DPCRE2_SUPPORT_LIBREADLINE=OFF \
  -DPCRE2_SHOW_REPORT=OFF

compilar_cmake utf8proc utf8proc -DUTF8PROC_INSTALL=ON -DUTF8PROC_ENABLE_TESTING=OFF

# ---- CPython: cabeçalhos do Windows e biblioteca de importação da python3.dll ---------------------
# A .def sai do manifesto da ABI estável do jeito que o próprio CPython gera o python3dll.c: funções
# e dados (estes como DATA), inclusive os só de ABI, e os condicionais só quando a macro de que
# dependem vale no Windows.
gerar_def() {  # gerar_def MANIFESTO SAÍDA
  python3 - "$1" "$2" <<'FIM'
import sys, tomllib
with open(sys.argv[1], "rb") as f:
    manifesto = tomllib.load(f)
no_windows = {nome for nome, item in manifesto.get("feature_macro", {}).items() if item.get("windows")}
def itens(tipo):
    return sorted((nome for nome, item in manifesto.get(tipo, {}).items()
                   if item.get("ifdef") is None or item["ifdef"] in no_windows), key=str.lower)
funcoes, dados = itens("function"), itens("data")
if not funcoes or not dados:
    sys.exit("manifesto sem funções ou sem dados: " + sys.argv[1])
with open(sys.argv[2], "w") as f:
    f.write("LIBRARY python3.dll\nEXPORTS\n")
    f.writelines(f"  {n}\n" for n in funcoes)
    f.writelines(f"  {n} DATA\n" for n in dados)
print(f"{len(funcoes)} funções, {len(dados)} dados")
FIM
}

preparar_python() {
  local titulo=CPython pacote=python3.11 versao dir chave t contagem
  t="$(agora)"
  if ! versao="$(versao_fonte "$pacote")"; then
    echo "==> $titulo: pacote-fonte $pacote não encontrado" >&2
    falharam+=("$titulo")
    return 0
  fi
  echo "==> $titulo ($pacote $versao): cabeçalhos do Windows e libpython3.a"
  dir="$pasta/libs/$pacote-$versao"
  chave="$pacote $versao $(declare -f gerar_def | sha256sum | cut -c1-16)"
  if [ -e "$dir/pronto" ] && [ "$(cat "$dir/pronto")" = "$chave" ]; then
    echo "    do cache, $(desde "$t") s"
    reaproveitadas+=("$titulo")
    python_pronto="$dir/instalado"
    return 0
  fi
  mkdir -p "$dir"
  rm -rf "$dir/pronto" "$dir/instalado"
  if [ ! -d "$dir/fonte" ] && ! desempacotar "$pacote" "$versao" "$dir/fonte"; then
    echo "    $titulo: FALHOU ao baixar ou desempacotar o fonte" >&2
    falharam+=("$titulo")
    return 0
  fi
  mkdir -p "$dir/instalado/include" "$dir/instalado/lib"
  cp -a "$dir/fonte/Include/." "$dir/instalado/include/"
  cp "$dir/fonte/PC/pyconfig.h" "$dir/instalado/include/pyconfig.h"
  if ! contagem="$(gerar_def "$dir/fonte/Misc/stable_abi.toml" "$dir/instalado/lib/python3.def" 2>&1)" ||
    ! "$alvo-dlltool" -d "$dir/instalado/lib/python3.def" -D python3.dll \
      -l "$dir/instalado/lib/libpython3.a" >"$dir/dlltool.log" 2>&1; then
    printf '%s\n' "$contagem" >&2
    [ -s "$dir/dlltool.log" ] && mostrar_falha "$dir/dlltool.log"
    echo "    $titulo: FALHOU ao gerar a libpython3.a" >&2
    falharam+=("$titulo")
    return 0
  fi
  echo "    python3.def: $contagem"
  # Do fonte (uma centena de MB) só se aproveita o que já foi copiado.
  rm -rf "$dir/fonte"
  printf '%s' "$chave" >"$dir/pronto"
  descartar_antigas "$pacote" "$dir"
  echo "    pronto, $(desde "$t") s"
  compiladas+=("$titulo")
  python_pronto="$dir/instalado"
}
python_pronto=""
preparar_python

# ---- prefixo e pasta do Python: refeitos só quando o que está no cache mudou ----------------------
conteudo="$(printf '%s\n' "${prontas[@]}" "$python_pronto" | while read -r d; do
  [ -n "$d" ] && cat "${d%/*}/pronto" && echo
done; sha256sum "$sysroot/lib/libz.a")"
if [ ! -e "$prefixo/.conteudo" ] || [ "$(cat "$prefixo/.conteudo")" != "$conteudo" ] ||
  [ ! -d "$pasta/python" ]; then
  echo "==> Instalando em $prefixo"
  rm -rf "$prefixo" "$pasta/python"
  mkdir -p "$prefixo/include" "$prefixo/lib"
  for d in "${prontas[@]}"; do
    if ! cmake --install "$d" >"${d%/*}/instalar.log" 2>&1; then
      mostrar_falha "${d%/*}/instalar.log"
      echo "bibliotecas_windows: FALHOU ao instalar ${d%/*}" >&2
      exit 1
    fi
  done
  cp "$sysroot/include/zlib.h" "$sysroot/include/zconf.h" "$prefixo/include/"
  cp "$sysroot/lib/libz.a" "$prefixo/lib/"
  if [ -n "$python_pronto" ]; then
    cp -a "$python_pronto" "$pasta/python"
  fi
  printf '%s' "$conteudo" >"$prefixo/.conteudo"
fi

# ---- conferência --------------------------------------------------------------------------------
echo "==> Conferência"
t="$(agora)"
esperadas=(libcurl.a libzip.a libpcre2-8.a libutf8proc.a libz.a)
faltam=()
for a in "${esperadas[@]}"; do
  [ -e "$prefixo/lib/$a" ] || faltam+=("prefix/lib/$a")
done
for a in include/Python.h include/pyconfig.h lib/libpython3.a; do
  [ -e "$pasta/python/$a" ] || faltam+=("python/$a")
done
if [ ${#faltam[@]} -ne 0 ]; then
  echo "bibliotecas_windows: faltam ${faltam[*]}" >&2
  falharam+=(conferência)
else
  for a in "${esperadas[@]}"; do
    printf '    %-16s %8s KiB\n' "$a" "$(($(stat -c %s "$prefixo/lib/$a") / 1024))"
  done
  printf '    %-16s %8s KiB\n' libpython3.a "$(($(stat -c %s "$pasta/python/lib/libpython3.a") / 1024))"
fi

# DLLs de que um binário depende, tiradas da tabela de importação.
dlls_de() { "$alvo-objdump" -p "$1" | awk '/DLL Name:/ { print $3 }' | sort -fu; }
# Das DLLs da entrada, as que não são do Windows nem do runtime C dele (as do GCC, da MinGW ou de
# bibliotecas de terceiros, que teriam de ir junto com o módulo).
dlls_do_sistema='kernel32|advapi32|user32|ws2_32|crypt32|secur32|bcrypt|shell32|ole32|oleaut32|normaliz'
dlls_do_sistema+='|iphlpapi|wldap32|gdi32|winmm|msvcrt|ucrtbase|api-ms-win-[a-z0-9-]+'
fora_do_sistema() { grep -viE "^($dlls_do_sistema)\.dll$" || true; }

sonda="$pasta/sonda"
if [ ${#faltam[@]} -eq 0 ]; then
  rm -rf "$sonda"
  mkdir -p "$sonda"
  # -static: as bibliotecas de terceiros e também o runtime do GCC (libstdc++, libgcc, winpthread).
  if ! "$alvo-g++-posix" -std=c++20 -O2 -Wall -Wextra -Werror \
    -DCURL_STATICLIB -DPCRE2_STATIC -DPCRE2_CODE_UNIT_WIDTH=8 -DUTF8PROC_STATIC \
    -I"$prefixo/include" "$raiz/scripts/sonda_windows/bibliotecas.cpp" -o "$sonda/bibliotecas.exe" \
    -static -L"$prefixo/lib" -lcurl -lzip -lpcre2-8 -lutf8proc -lz \
    -lws2_32 -lcrypt32 -lsecur32 -lbcrypt -ladvapi32 >"$sonda/compilar.log" 2>&1; then
    mostrar_falha "$sonda/compilar.log"
    echo "bibliotecas_windows: FALHOU ao ligar o programa de conferência" >&2
    falharam+=(conferência)
  else
    dlls="$(dlls_de "$sonda/bibliotecas.exe")"
    echo "    DLLs do programa de conferência: $(printf '%s' "$dlls" | tr '\n' ' ')"
    estranhas="$(printf '%s\n' "$dlls" | fora_do_sistema)"
    if [ -n "$estranhas" ]; then
      echo "bibliotecas_windows: o programa de conferência depende de DLLs fora do sistema: $estranhas" >&2
      falharam+=(conferência)
    fi
    # O wine já de pé (wineboot) para que a primeira execução não pague a criação do prefixo.
    export WINEDEBUG=-all WINEPREFIX="${WINEPREFIX:-$pasta/wine}"
    mkdir -p "$WINEPREFIX"
    wineserver -p 60 </dev/null >/dev/null 2>&1 || true  # falha se já estiver de pé
    wine wineboot </dev/null >/dev/null 2>&1 || true
    if ! saida="$(cd "$sonda" && wine ./bibliotecas.exe 2>&1)"; then
      printf '%s\n' "$saida" >&2
      echo "bibliotecas_windows: o programa de conferência FALHOU no wine" >&2
      falharam+=(conferência)
    else
      printf '%s\n' "$saida" | sed 's/^/    /'
    fi
  fi

  # O módulo do Python liga na python3.dll e em nada mais além do sistema.
  if ! "$alvo-gcc-posix" -O2 -Wall -Wextra -Werror -shared -I"$pasta/python/include" \
    "$raiz/scripts/sonda_windows/modulo.c" -o "$sonda/sonda.pyd" -static-libgcc \
    -L"$pasta/python/lib" -lpython3 >"$sonda/modulo.log" 2>&1; then
    mostrar_falha "$sonda/modulo.log"
    echo "bibliotecas_windows: FALHOU ao ligar o módulo de conferência com a libpython3.a" >&2
    falharam+=(conferência)
  else
    dlls="$(dlls_de "$sonda/sonda.pyd")"
    echo "    DLLs do módulo de conferência: $(printf '%s' "$dlls" | tr '\n' ' ')"
    if ! printf '%s\n' "$dlls" | grep -qx python3.dll ||
      [ -n "$(printf '%s\n' "$dlls" | grep -vx python3.dll | fora_do_sistema)" ]; then
      echo "bibliotecas_windows: o módulo de conferência deve depender só da python3.dll e do sistema" >&2
      falharam+=(conferência)
    fi
  fi
fi
echo "    $(desde "$t") s"

tipo="compiladas: ${compiladas[*]:-nenhuma}; do cache: ${reaproveitadas[*]:-nenhuma}"
if [ ${#falharam[@]} -ne 0 ]; then
  echo "Bibliotecas do Windows: $(desde "$inicio_total") s ($tipo); FALHOU: ${falharam[*]}" >&2
  exit 1
fi
echo "Bibliotecas do Windows: $(desde "$inicio_total") s ($tipo): ok"
