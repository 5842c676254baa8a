"""Inicia o instalador do Trelm que está nesta mesma pasta."""
import os
import sys

pasta = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, pasta)
try:
    import trelm_instalador
    codigo = trelm_instalador.main(pasta, None)
except KeyboardInterrupt:
    codigo = 130
except Exception as e:  # um erro que escapou do instalador: mostrado sem rodeios
    try:
        print(f"Erro inesperado no instalador: {type(e).__name__}: {e}", file=sys.stderr)
    except OSError:
        pass  # a saída de erros também não aceita
    codigo = 1
sys.exit(codigo)
