#!/usr/bin/env python3
"""Tempo de importação do módulo (com a decodificação da tabela de textos) e memória de pico.

Cada medida é um processo novo do interpretador: o tempo de parede do processo que importa o
módulo contra o de um processo que não importa nada (`-c pass`), a mediana de muitas rodadas,
o tempo da própria instrução import medido dentro do processo e o ru_maxrss dos dois.

Uso: bench/importacao.py [--dist PASTA] [--python PY] [--rodadas N]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

MEDIR = r'''
import sys, time, resource, json
sys.path.insert(0, sys.argv[1])
antes = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t0 = time.perf_counter()
if sys.argv[2] == "1":
    import trelm_instalador
t1 = time.perf_counter()
depois = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
sys.stdout.write(json.dumps({"import_ms": (t1 - t0) * 1000, "rss_antes_kib": antes,
                             "rss_kib": depois}))
'''


def rodada(py, dist, importar):
    t0 = time.perf_counter()
    r = subprocess.run([py, "-I", "-c", MEDIR, dist, "1" if importar else "0"],
                       capture_output=True, check=True)
    parede = (time.perf_counter() - t0) * 1000
    dados = json.loads(r.stdout)
    dados["parede_ms"] = parede
    return dados


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--dist", default=os.environ.get("TRELM_DIST", "build/dist"))
    ap.add_argument("--python", default=sys.executable)
    ap.add_argument("--rodadas", type=int, default=50)
    a = ap.parse_args()
    dist = os.path.abspath(a.dist)

    rodada(a.python, dist, True)  # aquece o cache de páginas do .so
    com, sem = [], []
    for _ in range(a.rodadas):  # intercaladas, para que a carga da máquina pese igual nas duas
        sem.append(rodada(a.python, dist, False))
        com.append(rodada(a.python, dist, True))

    def med(lista, chave):
        return statistics.median(d[chave] for d in lista)

    print(f"interpretador: {a.python}")
    print(f"módulo: {dist}  ({a.rodadas} rodadas, medianas)")
    print(f"  import trelm_instalador (dentro do processo): {med(com, 'import_ms'):7.2f} ms")
    print(f"  processo com o import:                         {med(com, 'parede_ms'):7.2f} ms")
    print(f"  processo sem o import (python -c pass):        {med(sem, 'parede_ms'):7.2f} ms")
    print(f"  diferença:                                     "
          f"{med(com, 'parede_ms') - med(sem, 'parede_ms'):7.2f} ms")
    print(f"  memória de pico (ru_maxrss) sem / com:         "
          f"{med(sem, 'rss_kib') / 1024:6.1f} / {med(com, 'rss_kib') / 1024:6.1f} MiB")


if __name__ == "__main__":
    main()
