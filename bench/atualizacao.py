#!/usr/bin/env python3
"""Uma atualização inteira, fase a fase, contra as ferramentas comuns fazendo o mesmo, numa rodada
só: as razões saem das mesmas rodadas intercaladas (mediana de cada razão), com o pico de memória
do instalador e do script de extração, o tempo das descargas no disco e os núcleos da máquina.

A raiz instalada (1.0.0) e o pacote (2.0.0) trocam todos os arquivos: app.py, manifest.json,
requirements.txt e nucleo/ com o módulo e N arquivos de dados aleatórios. O total cresce com N
(1 GiB a cada 20.000 arquivos, uns 52 KiB por arquivo), a menos que --mib o fixe. Fases:

- extração: o script de extração com a validação do estágio (da primeira mensagem da etapa à de
  pacote extraído) contra `tar -xzf` do mesmo tar com gzip que está dentro do pacote;
- transação da raiz (do backup à poda, até a mensagem de instalado) contra `cp -a` da raiz
  velha e do estágio e `du -s` das duas cópias;
- a atualização inteira (da extração à remoção do estágio) contra o fluxo com as ferramentas:
  `tar -x`, `cp -a` do backup, `du` x2, `mv` dos itens, `cp -a` dos novos, `du` x2, `rm -rf` x2.

Antes de cada medida os dados são gravados no disco (`sync`): a medida é do disco, então a pasta
de trabalho deve ficar num disco de verdade (não num tmpfs). As descargas (o syncfs antes de as
cópias antigas saírem, os fsync do diário e das pastas) são o tempo que a atualização passou
esperando por elas, medido na costura das operações de arquivo.

Uso: bench/atualizacao.py [--build PASTA] [--arquivos N] [--mib M] [--vezes V] [--trabalho PASTA]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

RAIZ = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYTHON = "/usr/bin/python3"  # tem o cryptography do sistema, que o empacotador e a extração usam
ITENS = ["app.py", "manifest.json", "nucleo", "requirements.txt"]


def sh(linha):
    subprocess.run(["sh", "-c", linha], check=True)


def cronometrar(linha):
    """Segundos de um comando do shell, com o disco descarregado antes."""
    sh("sync")
    inicio = time.perf_counter()
    sh(linha)
    return time.perf_counter() - inicio


def gerar_produto(pasta, versao, arquivos, tamanho, semente):
    """Os itens do produto, com `arquivos` arquivos de `tamanho` bytes em nucleo/."""
    dados = os.urandom(tamanho + 4096)
    for i in range(arquivos):
        sub = os.path.join(pasta, "nucleo", "p%03d" % (i // 200))
        if i % 200 == 0:
            os.makedirs(sub)
        with open(os.path.join(sub, "a%05d.bin" % i), "wb") as f:
            f.write(semente + dados[i % 4096:i % 4096 + tamanho - len(semente)])
    with open(os.path.join(pasta, "nucleo", "nucleo.abi3.so"), "wb") as f:
        f.write(semente)
    with open(os.path.join(pasta, "manifest.json"), "w") as f:
        json.dump({"produto": "Trelm", "versao": versao}, f)
    with open(os.path.join(pasta, "app.py"), "w") as f:
        f.write("print('Trelm %s')\n" % versao)
    open(os.path.join(pasta, "requirements.txt"), "w").close()


def chave_da_compilacao(build):
    with open(os.path.join(build, "gerado", "configuracao.json"), encoding="utf-8") as f:
        return json.load(f)["chave_pacote"]


def tar_do_pacote(pacote, chave_hex, saida):
    """O conteúdo em claro do pacote (o tar com gzip), decifrado pelo próprio script de extração."""
    ns = {"__name__": "medida"}
    exec(open(os.path.join(RAIZ, "install", "extrair.py"), encoding="utf-8").read(), ns)
    with open(saida, "wb") as f:
        for bloco in ns["blocos"](pacote, bytes.fromhex(chave_hex)):
            f.write(bloco)


def atualizar(programa, pacote, raiz):
    """Roda a atualização e marca a hora de cada linha; devolve as fases e o que o programa
    informou no fim."""
    sh("sync")
    p = subprocess.Popen([programa, PYTHON, pacote, raiz], stdout=subprocess.PIPE, text=True,
                         bufsize=1)
    textos, marcas, fim, saida = None, {}, None, []
    for linha in p.stdout:
        agora = time.perf_counter()
        saida.append(linha)
        if linha.startswith("@@TEXTOS "):
            textos = json.loads(linha[9:])
        elif linha.startswith("@@INICIO"):
            marcas["inicio"] = agora
        elif linha.startswith("@@FIM "):
            marcas["fim"] = agora
            fim = json.loads(linha[6:])
        elif textos and linha.startswith(textos["extraido"]):
            marcas["extraido"] = agora
        elif textos and linha.startswith(textos["instalado"]):
            marcas["instalado"] = agora
    if p.wait() != 0 or len(marcas) != 4:
        raise SystemExit("a atualização falhou (%d):\n%s" % (p.returncode, "".join(saida[-30:])))
    with open(os.path.join(raiz, "manifest.json")) as f:
        assert json.load(f)["versao"] == "2.0.0"
    assert not os.path.exists(os.path.join(raiz, "_atualizacao", "estagio"))
    fases = {"extracao": marcas["extraido"] - marcas["inicio"],
             "transacao": marcas["instalado"] - marcas["extraido"],
             "inteira": marcas["fim"] - marcas["inicio"]}
    return fases, fim


def fluxo_comum(rp, tar):
    """A atualização feita com as ferramentas, na mesma ordem da transação."""
    estagio = "%s/_atualizacao/estagio" % rp
    itens = " ".join("%s/%s" % (rp, i) for i in ITENS)
    velhos = " ".join("%s/_antigo_%s" % (rp, i) for i in ITENS)
    mover = " && ".join("mv %s/%s %s/_antigo_%s" % (rp, i, rp, i) for i in ITENS)
    return (f"tar -xzf {tar} -C {estagio} && cp -a {itens} {rp}/_backups/1.0.0/ && "
            f"du -s {itens} > /dev/null && du -s {rp}/_backups/1.0.0 > /dev/null && {mover} && "
            f"cp -a {estagio}/. {rp}/ && du -s {estagio} > /dev/null && du -s {itens} > /dev/null"
            f" && rm -rf {velhos} && rm -rf {estagio}")


def rodada(programa, t, pacote, tar):
    r = {}
    # A atualização, numa cópia da raiz instalada.
    raiz = os.path.join(t, "raiz")
    sh(f"rm -rf {raiz} && cp -a {t}/v1 {raiz} && mkdir {raiz}/_atualizacao")
    r["fases"], r["fim"] = atualizar(programa, pacote, raiz)
    sh(f"rm -rf {raiz}")
    # tar -xzf do mesmo conteúdo; a pasta extraída serve de estágio na medida seguinte.
    sh(f"rm -rf {t}/x && mkdir {t}/x")
    r["tar"] = cronometrar(f"tar -xzf {tar} -C {t}/x")
    r["cp_du"] = cronometrar(f"cp -a {t}/v1 {t}/c1 && cp -a {t}/x {t}/c2 && "
                             f"du -s {t}/v1 {t}/c1 > /dev/null")
    sh(f"rm -rf {t}/x {t}/c1 {t}/c2")
    # O fluxo com as ferramentas, noutra cópia da raiz instalada.
    rp = os.path.join(t, "rp")
    sh(f"rm -rf {rp} && cp -a {t}/v1 {rp} && mkdir -p {rp}/_atualizacao/estagio "
       f"{rp}/_backups/1.0.0")
    r["fluxo"] = cronometrar(fluxo_comum(rp, tar))
    sh(f"rm -rf {rp}")
    return r


def mib(kib):
    return kib / 1024.0


def relatorio(rodadas, arquivos, total, nucleos):
    def med(f):
        return statistics.median(f(r) for r in rodadas)

    linhas = [
        ("extração + validação", "tar -xzf do mesmo conteúdo", lambda r: r["fases"]["extracao"],
         lambda r: r["tar"]),
        ("transação da raiz (backup à poda)", "cp -a x2 + du -s x2",
         lambda r: r["fases"]["transacao"], lambda r: r["cp_du"]),
        ("atualização inteira", "tar, cp, du x2, mv, cp, du x2, rm x2",
         lambda r: r["fases"]["inteira"], lambda r: r["fluxo"]),
    ]
    print("atualização de %d arquivos, %.0f MiB (%.1f KiB por arquivo), %d rodadas intercaladas;"
          " máquina com %s" % (arquivos, total / 1048576, total / arquivos / 1024, len(rodadas),
                               nucleos))
    print("%-36s %9s   %-38s %9s   %6s   %s" % ("fase", "nosso", "ferramentas", "tempo", "razão",
                                                 "razões por rodada"))
    for nome, ferramenta, nosso, delas in linhas:
        razoes = [nosso(r) / delas(r) for r in rodadas]
        print("%-36s %7.2f s   %-38s %7.2f s   %6.2f   %s"
              % (nome, med(nosso), ferramenta, med(delas), statistics.median(razoes),
                 " ".join("%.2f" % x for x in razoes)))
    print("pico de memória residente (o maior das rodadas): instalador %.1f MiB (as funções do "
          "módulo num programa, sem o CPython em volta); script de extração %.1f MiB"
          % (max(mib(r["fim"]["pico_instalador_kib"]) for r in rodadas),
             max(mib(r["fim"]["pico_script_kib"]) for r in rodadas)))
    nomes = {"syncfs": "syncfs", "fsync_arquivo": "fsync de arquivos",
             "fsync_pasta": "fsync de pastas"}
    partes, soma = [], []
    for chave, nome in nomes.items():
        vezes = [r["fim"]["descargas"].get(chave, [0, 0.0]) for r in rodadas]
        partes.append("%s %d x, %.2f s" % (nome, statistics.median(v[0] for v in vezes),
                                           statistics.median(v[1] for v in vezes)))
    for r in rodadas:
        soma.append(sum(v[1] for v in r["fim"]["descargas"].values()))
    inteira = med(lambda r: r["fases"]["inteira"])
    print("descargas no disco (medianas; espera dentro da atualização): %s; juntas %.2f s, %.0f%% "
          "da atualização inteira" % ("; ".join(partes), statistics.median(soma),
                                       100 * statistics.median(soma) / inteira))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(RAIZ, "build"), help="pasta de build do CMake")
    ap.add_argument("--arquivos", type=int, default=20000)
    ap.add_argument("--mib", type=int, help="tamanho total (padrão: 1024 MiB por 20.000 arquivos)")
    ap.add_argument("--vezes", type=int, default=5)
    ap.add_argument("--trabalho", help="pasta dos dados, num disco de verdade (padrão: "
                                       "bench-dados na pasta de build); apagada no fim")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    total = (a.mib << 20) if a.mib else (1 << 30) * a.arquivos // 20000
    tamanho = max(total // a.arquivos, 64)
    subprocess.run(["cmake", "--build", build, "--target", "bench_atualizacao"], check=True,
                   stdout=subprocess.DEVNULL)
    programa = os.path.join(build, "bench", "bench_atualizacao")
    t = os.path.abspath(a.trabalho or os.path.join(build, "bench-dados"))
    if os.path.exists(t):
        shutil.rmtree(t)
    os.makedirs(t)
    try:
        gerar_produto(os.path.join(t, "v1"), "1.0.0", a.arquivos, tamanho, b"v1")
        gerar_produto(os.path.join(t, "v2"), "2.0.0", a.arquivos, tamanho, b"v2")
        chave = chave_da_compilacao(build)
        pacote = os.path.join(t, "p.pacote")
        subprocess.run([PYTHON, os.path.join(RAIZ, "tools", "empacotar.py"), os.path.join(t, "v2"),
                        pacote, "--chave", chave], check=True)
        shutil.rmtree(os.path.join(t, "v2"))
        tar = os.path.join(t, "p.tar.gz")
        tar_do_pacote(pacote, chave, tar)
        nucleos = "%d núcleos (%d disponíveis para este processo)" % (
            os.cpu_count(), len(os.sched_getaffinity(0)))
        rodadas = []
        for i in range(a.vezes):
            r = rodada(programa, t, pacote, tar)
            rodadas.append(r)
            print("rodada %d: extração %.2f s / tar %.2f s; transação %.2f s / cp+du %.2f s; "
                  "inteira %.2f s / ferramentas %.2f s" % (
                      i + 1, r["fases"]["extracao"], r["tar"], r["fases"]["transacao"],
                      r["cp_du"], r["fases"]["inteira"], r["fluxo"]), flush=True)
        relatorio(rodadas, a.arquivos, tamanho * a.arquivos, nucleos)
    finally:
        shutil.rmtree(t, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
