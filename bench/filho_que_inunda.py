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
import time
from pathlib import Path

AQUI = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(AQUI), "tests", "python"))

from test_filhos_limitados import Execucao, preparar, versao_do_debian  # noqa: E402


def main():
    a = argparse.ArgumentParser()
    a.add_argument("dist", nargs="?", default=os.path.join(os.path.dirname(AQUI), "build", "dist"))
    a.add_argument("--segundos", type=float, default=10)
    args = a.parse_args()
    v = versao_do_debian()
    with tempfile.TemporaryDirectory() as tmp:
        instalar, opcoes, _ = preparar(args.dist, Path(tmp), "sempre", "echo %s" % v,
                                       "echo '@@TRELM@@{\"ok\": false}'")
        e = Execucao(instalar, *opcoes)
        e.esperar(120)
        usual = e.pico
        instalar, opcoes, _ = preparar(args.dist, Path(tmp), "inunda", "echo %s" % v,
                                       "exec cat /dev/zero")
        e = Execucao(instalar, *opcoes)
        inicio = time.monotonic()
        time.sleep(args.segundos)
        e.p.send_signal(signal.SIGINT)
        e.esperar(30)
        duracao = time.monotonic() - inicio
    print("pico de sempre:                 %6.1f MiB" % (usual / 1048576))
    print("pico com o filho inundando %3.0f s: %6.1f MiB (%+.1f MiB)"
          % (duracao, e.pico / 1048576, (e.pico - usual) / 1048576))


if __name__ == "__main__":
    main()
