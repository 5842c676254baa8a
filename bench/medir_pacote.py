#!/usr/bin/env python3
"""Mede o caminho do pacote contra as ferramentas comuns, nos mesmos dados:

- download de 1 GiB de 127.0.0.1: a função de download do instalador contra `curl -o`;
- extração de um pacote de 1 GiB em 20.000 arquivos pelo script de extração contra a decifração
  com `openssl enc -d` seguida de `tar x` do mesmo conteúdo (e contra os dois num cano).

Mostra a mediana de cada tempo, a razão e o pico de memória de cada processo.

Uso: bench/medir_pacote.py --build PASTA_DE_BUILD [--trabalho PASTA] [--vezes N]
     [--tamanho-mib N] [--arquivos N]
A pasta de build é uma já configurada pelo CMake; o programa de download sai do alvo bench_baixar.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

RAIZ = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYTHON = "/usr/bin/python3"  # tem o cryptography do sistema


def rodar(cmd, **kw):
    """Roda cmd; devolve (segundos, pico de memória em MiB)."""
    inicio = time.perf_counter()
    p = subprocess.Popen(cmd, **kw)
    _, estado, uso = os.wait4(p.pid, 0)
    segundos = time.perf_counter() - inicio
    codigo = os.waitstatus_to_exitcode(estado)
    if codigo != 0:
        raise SystemExit("falhou (%d): %s" % (codigo, " ".join(cmd)))
    return segundos, uso.ru_maxrss / 1024.0


def rodar_shell(linha):
    inicio = time.perf_counter()
    subprocess.run(["sh", "-c", linha], check=True)
    return time.perf_counter() - inicio


def compilar_baixar(build):
    """O programa de download (bench/baixar.cpp), compilado pelo alvo bench_baixar."""
    subprocess.run(["cmake", "--build", build, "--target", "bench_baixar"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(build, "bench", "bench_baixar")


def medir_download(build, trabalho, mib, vezes):
    baixar = compilar_baixar(build)
    servida = os.path.join(trabalho, "servida")
    os.makedirs(servida, exist_ok=True)
    arquivo = os.path.join(servida, "pacote.bin")
    with open(arquivo, "wb") as f:
        # O download só põe no lugar um corpo que começa como um pacote: a marca, e depois bytes.
        bloco = os.urandom(1 << 20)
        f.write(b"TRELMPAC" + bloco[8:])
        for _ in range(mib - 1):
            f.write(bloco)
    servidor = subprocess.Popen([PYTHON, "-c", (
        "import functools, http.server, sys\n"
        "class H(http.server.SimpleHTTPRequestHandler):\n"
        "    def log_message(self, *a):\n"
        "        pass\n"
        "h = functools.partial(H, directory=sys.argv[1])\n"
        "s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), h)\n"
        "print(s.server_address[1], flush=True)\n"
        "s.serve_forever()\n"), servida], stdout=subprocess.PIPE, text=True)
    try:
        url = "http://127.0.0.1:%s/pacote.bin" % servidor.stdout.readline().strip()
        destino = os.path.join(trabalho, "baixado.bin")
        nosso, curl, memoria = [], [], []
        for _ in range(vezes):
            s, m = rodar([baixar, url, destino], stdout=subprocess.DEVNULL)
            nosso.append(s)
            memoria.append(m)
            assert os.path.getsize(destino) == mib << 20
            os.remove(destino)
            s, _ = rodar(["curl", "-s", "-o", destino, url])
            curl.append(s)
            os.remove(destino)
    finally:
        servidor.terminate()
        servidor.wait()
    return statistics.median(nosso), statistics.median(curl), max(memoria)


def gerar_arvore(pasta, mib, arquivos):
    tamanho = (mib << 20) // arquivos
    dados = os.urandom(tamanho + 4096)
    for i in range(arquivos):
        sub = os.path.join(pasta, "nucleo", "p%03d" % (i // 200))
        os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, "a%05d.bin" % i), "wb") as f:
            f.write(dados[i % 4096:i % 4096 + tamanho])
    with open(os.path.join(pasta, "manifest.json"), "w") as f:
        f.write('{"versao": "1.0"}')


def medir_extracao(trabalho, mib, arquivos, vezes, comprimir):
    arvore = os.path.join(trabalho, "arvore")
    gerar_arvore(arvore, mib, arquivos)
    chave = os.urandom(32)
    pacote = os.path.join(trabalho, "p.pacote")
    cmd = [PYTHON, os.path.join(RAIZ, "tools", "empacotar.py"), arvore, pacote,
           "--chave", chave.hex()]
    subprocess.run(cmd + ([] if comprimir else ["--sem-compressao"]), check=True)
    # A mesma árvore como tar (gzip quando o pacote é comprimido), cifrada pelo openssl.
    tar = os.path.join(trabalho, "p.tar")
    subprocess.run(["tar", "-cf" if not comprimir else "-czf", tar, "-C", arvore, "."],
                   check=True)
    iv = os.urandom(16).hex()
    cifrado = tar + ".enc"
    subprocess.run(["openssl", "enc", "-aes-256-ctr", "-K", chave.hex(), "-iv", iv, "-in", tar,
                    "-out", cifrado], check=True)
    os.remove(tar)
    script = open(os.path.join(RAIZ, "install", "extrair.py"), encoding="utf-8").read()
    z = "z" if comprimir else ""
    nosso, seq, cano, memoria = [], [], [], []
    for _ in range(vezes):
        estagio = os.path.join(trabalho, "estagio")
        entrada = os.path.join(trabalho, "pedido")
        with open(entrada, "w") as f:
            f.write(chave.hex() + "\n")
            f.write('{"pacote": "%s", "estagio": "%s"}\n' % (pacote, estagio))
        with open(entrada) as f:
            s, m = rodar([PYTHON, "-I", "-X", "utf8", "-c", script], stdin=f,
                         stdout=subprocess.DEVNULL)
        nosso.append(s)
        memoria.append(m)
        shutil.rmtree(estagio)
        os.makedirs(estagio)
        seq.append(rodar_shell(
            "openssl enc -d -aes-256-ctr -K %s -iv %s -in %s -out %s.tar && tar -x%sf %s.tar -C %s"
            " && rm %s.tar" % (chave.hex(), iv, cifrado, estagio, z, estagio, estagio, estagio)))
        shutil.rmtree(estagio)
        os.makedirs(estagio)
        cano.append(rodar_shell("openssl enc -d -aes-256-ctr -K %s -iv %s -in %s | tar -x%sf - -C %s"
                                % (chave.hex(), iv, cifrado, z, estagio)))
        shutil.rmtree(estagio)
    return (statistics.median(nosso), statistics.median(seq), statistics.median(cano),
            max(memoria))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", required=True, help="pasta de build do CMake")
    ap.add_argument("--trabalho", help="pasta para os dados (padrão: uma pasta temporária)")
    ap.add_argument("--vezes", type=int, default=3)
    ap.add_argument("--tamanho-mib", type=int, default=1024)
    ap.add_argument("--arquivos", type=int, default=20000)
    ap.add_argument("--comprimido", action="store_true", help="pacote e tar com gzip")
    a = ap.parse_args()
    trabalho = a.trabalho or tempfile.mkdtemp(prefix="trelm-bench-")
    os.makedirs(trabalho, exist_ok=True)
    try:
        n, c, m = medir_download(os.path.abspath(a.build), trabalho, a.tamanho_mib, a.vezes)
        print("download %d MiB: instalador %.2f s, curl %.2f s, razão %.2f; pico %.1f MiB"
              % (a.tamanho_mib, n, c, n / c, m))
        shutil.rmtree(os.path.join(trabalho, "servida"))
        n, s, p, m = medir_extracao(trabalho, a.tamanho_mib, a.arquivos, a.vezes, a.comprimido)
        print("extração %d MiB / %d arquivos%s: script %.2f s; openssl + tar %.2f s (razão %.2f);"
              " openssl | tar %.2f s (razão %.2f); pico do script %.1f MiB"
              % (a.tamanho_mib, a.arquivos, " (gzip)" if a.comprimido else "", n, s, n / s, p,
                 n / p, m))
    finally:
        if not a.trabalho:
            shutil.rmtree(trabalho, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
