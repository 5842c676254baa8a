#!/usr/bin/env bash
# Prepara tudo numa máquina nova (dependências e compilação) e roda o instalador.
# Os argumentos vão para o instalador; use --destino para escolher a pasta raiz do produto.
set -euo pipefail
raiz="$(cd "$(dirname "$0")/.." && pwd)"
cd "$raiz"
bash scripts/dependencias.sh
cmake -S . -B build -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build build -j"$(nproc)" --target trelm_instalador >/dev/null
exec /usr/bin/python3 build/dist/instalar.py "$@"
