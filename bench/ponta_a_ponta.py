#!/usr/bin/env python3
"""Mede uma primeira instalação completa pelo instalar.py --sim: o tempo total e quanto dele é
trabalho do próprio instalador, fora dos programas que ele roda (pip, scripts embutidos no
interpretador do produto, psql, instalador das tasks MCP) e fora das esperas.

Roda como root, numa rede privada (unshare --net) com um PostgreSQL próprio na porta padrão, o
mesmo cenário do teste de ponta a ponta. Os programas filhos são vistos pelo strace (execve e fim
de cada processo); o tempo com algum filho rodando é a união desses intervalos.

Uso: bench/ponta_a_ponta.py [PASTA_DIST] [--vezes N]     (padrão: build/dist, 3 vezes)
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

AQUI = os.path.dirname(os.path.abspath(__file__))
FONTES = os.path.dirname(AQUI)
sys.path.insert(0, os.path.join(FONTES, "tests", "python"))

LINHA = re.compile(r"^(\d+)\s+(\d+\.\d+)\s+(.*)$")


def intervalos(traco, principal):
    """(início, fim, chamada execve) de cada processo que fez execve, menos o instalador."""
    inicio, fim, programa = {}, {}, {}
    with open(traco, errors="replace") as f:
        for linha in f:
            m = LINHA.match(linha)
            if not m:
                continue
            pid, t, resto = int(m[1]), float(m[2]), m[3]
            if resto.startswith("execve(") and pid != principal and pid not in inicio:
                inicio[pid] = t
                programa[pid] = resto
            elif resto.startswith("+++ exited") or resto.startswith("+++ killed"):
                fim[pid] = t
    return [(inicio[p], fim.get(p, inicio[p]), programa[p]) for p in inicio]


def uniao(ivs):
    total, ate = 0.0, None
    for a, b, _ in sorted(ivs):
        if ate is None or a > ate:
            total += b - a
            ate = b
        elif b > ate:
            total += b - ate
            ate = b
    return total


def uma_vez(dist, trabalho, py, senha):
    import test_ponta_a_ponta as e2e
    raiz = os.path.join(trabalho, "raiz")
    shutil.rmtree(raiz, ignore_errors=True)
    from conftest import preparar_raiz
    instalar = preparar_raiz(dist, raiz)
    pacote_origem = os.path.join(trabalho, "p")
    shutil.rmtree(pacote_origem, ignore_errors=True)
    e2e.fazer_pacote(pacote_origem, os.path.join(raiz, "trelm-linux.pacote"), "1.0.0", {
        "001_tabelas.sql": "CREATE TABLE clientes (id serial PRIMARY KEY, nome text);",
        "002_dados.sql": "INSERT INTO clientes (nome) VALUES ('Ana'), ('Bia');",
    })
    traco = os.path.join(trabalho, "traco")
    env = {**os.environ, "TRELM_PG_SENHA": senha, "PIP_NO_INDEX": "1"}
    inicio = time.monotonic()
    r = subprocess.run(["strace", "-f", "--seccomp-bpf", "-ttt", "-q", "-e", "trace=execve",
                        "-e", "signal=none", "-o", traco, py, instalar, "--sim", "--python", py],
                       env=env, cwd=trabalho, capture_output=True, text=True)
    total = time.monotonic() - inicio
    if r.returncode != 0:
        raise SystemExit("a instalação falhou (%d):\n%s%s" % (r.returncode, r.stdout[-3000:],
                                                              r.stderr[-3000:]))
    with open(traco) as f:
        principal = int(f.readline().split()[0])
    ivs = intervalos(traco, principal)
    pip = [i for i in ivs if '"pip"' in i[2]]
    filhos = uniao(ivs)
    subprocess.run(["psql", "-h", "127.0.0.1", "-U", "postgres", "-qc",
                    "DROP DATABASE trelm"], env={**env, "PGPASSWORD": senha}, check=True)
    return total, filhos, uniao(pip), len(ivs)


def no_namespace(dist, vezes):
    import test_ponta_a_ponta as e2e
    from cluster_pg import Cluster
    trabalho = tempfile.mkdtemp(prefix="trelm-bench-")
    os.chmod(trabalho, 0o755)
    try:
        venv = os.path.join(trabalho, "venv")
        subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", venv],
                       check=True)
        py = os.path.join(venv, "bin", "python")
        senha = e2e.SENHA
        with Cluster(porta=5432) as c:
            c.sql("ALTER ROLE postgres PASSWORD %s;" % ("'" + senha.replace("'", "''") + "'"))
            medidas = [uma_vez(dist, trabalho, py, senha) for _ in range(vezes)]
    finally:
        shutil.rmtree(trabalho, ignore_errors=True)
    for i, (t, f, p, n) in enumerate(medidas, 1):
        print("vez %d: total %.2f s; com algum programa filho rodando %.2f s (pip %.2f s, %d "
              "programas); o próprio instalador %.2f s" % (i, t, f, p, n, t - f))
    t = statistics.median(m[0] for m in medidas)
    proprio = statistics.median(m[0] - m[1] for m in medidas)
    print("medianas: total %.2f s; o próprio instalador %.2f s (%.0f%%)"
          % (t, proprio, 100 * proprio / t))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("dist", nargs="?", default=os.path.join(FONTES, "build", "dist"))
    ap.add_argument("--vezes", type=int, default=3)
    ap.add_argument("--dentro", action="store_true", help=argparse.SUPPRESS)
    a = ap.parse_args()
    dist = os.path.abspath(a.dist)
    if a.dentro:
        no_namespace(dist, a.vezes)
        return 0
    if os.geteuid() != 0:
        raise SystemExit("precisa de root (o cluster e a rede privada)")
    return subprocess.call(["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$0" "$@"',
                            sys.executable, os.path.abspath(__file__), dist,
                            "--vezes", str(a.vezes), "--dentro"])


if __name__ == "__main__":
    sys.exit(main())
