#!/usr/bin/env python3
"""Mede o pico de memória do instalar.py com um script de extração que escreve sem fim (um
interpretador falso que faz exec cat /dev/zero) contra o pico de sempre (o mesmo caminho, com uma
resposta na hora): a saída do filho é drenada e jogada fora, e a diferença fica em poucos MiB.

Uso: bench/filho_que_inunda.py [PASTA_DIST] [--segundos N]     (padrão: build/dist, 10 s)
"""
import argparse
import os
import signal
import sys
import tempfile
from pathlib import Path

AQUI = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(AQUI), "tests", "python"))

from test_filhos_limitados import COMECOU, Execucao, preparar, versao_do_debian  # noqa: E402


def main():
    a = argparse.ArgumentParser()
    a.add_argument("dist", nargs="?", default=os.path.join(os.path.dirname(AQUI), "build", "dist"))
    a.add_argument("--segundos", type=float, default=10)
    args = a.parse_args()
    v = versao_do_debian()
    with tempfile.TemporaryDirectory() as tmp:
        instalar, opcoes, falso = preparar(args.dist, Path(tmp), "sempre", "echo %s" % v,
                                           COMECOU + "sleep 3; echo '@@TRELM@@{\"ok\": false}'")
        e = Execucao(instalar, *opcoes)
        usual = e.pico_quando(os.path.join(falso, "comecou"), 1)
        e.esperar(120)
        instalar, opcoes, falso = preparar(args.dist, Path(tmp), "inunda", "echo %s" % v,
                                           COMECOU + "exec cat /dev/zero")
        e = Execucao(instalar, *opcoes)
        pico = e.pico_quando(os.path.join(falso, "comecou"), args.segundos)
        e.p.send_signal(signal.SIGINT)
        e.esperar(30)
    print("pico de sempre:                    %6.1f MiB" % (usual / 1048576))
    print("pico com o filho inundando por %3.0f s: %6.1f MiB (%+.1f MiB)"
          % (args.segundos, pico / 1048576, (pico - usual) / 1048576))


if __name__ == "__main__":
    main()
