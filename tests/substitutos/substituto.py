#!/usr/bin/python3
"""Programa substituto para os testes: responde com o nome com que foi chamado.

Os testes criam, numa pasta posta à frente do PATH, ligações com os nomes dos programas que não
podem rodar aqui (systemctl, apt-get, dnf, yum, zypper, sudo, powershell, winget) apontando para
este arquivo. Cada chamada acrescenta uma linha JSON ao arquivo de $SUBSTITUTO_REGISTRO:
{"prog", "argv", "stdin", "env", "cwd", "uid"}.

O comportamento vem de $SUBSTITUTO_REGRAS, um arquivo JSON com uma lista de regras; vale a
primeira cujo "prog" é este programa e cujos "args" (se houver) começam os argumentos recebidos:
  "codigo": código de saída (padrão 0)
  "saida": texto para a saída padrão; "saida_de": arquivo cujo conteúdo vai para a saída padrão
  "escrever": [arquivo, texto] gravado antes de sair (para mudar o que uma chamada seguinte vê)
  "repassar": true executa os argumentos como um comando (o sudo faz isso; "-u CONTA" é ignorado)
"""
import json
import os
import select
import sys


def ler_entrada():
    try:
        if os.isatty(0):
            return ""
    except OSError:
        return ""
    dados = b""
    while True:
        try:
            prontos, _, _ = select.select([0], [], [], 0.5)
        except (OSError, ValueError):
            break
        if not prontos:
            break
        bloco = os.read(0, 65536)
        if not bloco:
            break
        dados += bloco
    return dados.decode("utf-8", "replace")


def main():
    prog = os.path.basename(sys.argv[0])
    args = sys.argv[1:]
    registro = os.environ.get("SUBSTITUTO_REGISTRO")
    if registro:
        linha = {"prog": prog, "argv": sys.argv, "stdin": ler_entrada(), "env": dict(os.environ),
                 "cwd": os.getcwd(), "uid": os.geteuid()}
        with open(registro, "a", encoding="utf-8") as f:
            f.write(json.dumps(linha) + "\n")
    regras = []
    if os.environ.get("SUBSTITUTO_REGRAS"):
        with open(os.environ["SUBSTITUTO_REGRAS"], encoding="utf-8") as f:
            regras = json.load(f)
    regra = next((r for r in regras if r.get("prog") == prog
                  and args[:len(r.get("args", []))] == r.get("args", [])), {})
    if regra.get("repassar"):
        resto = args[2:] if args[:1] == ["-u"] else args
        if resto[:1] == ["--"]:
            resto = resto[1:]
        sys.stdout.flush()
        os.execvp(resto[0], resto)
    if "saida" in regra:
        sys.stdout.write(regra["saida"])
    if "saida_de" in regra and os.path.exists(regra["saida_de"]):
        with open(regra["saida_de"], encoding="utf-8") as f:
            sys.stdout.write(f.read())
    if "escrever" in regra:
        with open(regra["escrever"][0], "w", encoding="utf-8") as f:
            f.write(regra["escrever"][1])
    sys.stdout.flush()
    return int(regra.get("codigo", 0))


if __name__ == "__main__":
    sys.exit(main())
