"""Script auxiliar do instalador (ainda não construído): lê o pedido e responde que não sabe atendê-lo."""
import json
import sys

MARCA = "@@TRELM@@"


def main():
    linhas = sys.stdin.read().splitlines()
    pedido = linhas[-1] if linhas else ""
    try:
        json.loads(pedido)
    except ValueError:
        pass
    resposta = {"ok": False, "mensagem": "Esta versão do instalador ainda não sabe atender este pedido."}
    print(MARCA + json.dumps(resposta))


main()
