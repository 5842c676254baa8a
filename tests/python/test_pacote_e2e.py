"""O caminho do pacote de ponta a ponta pelo instalar.py: instalação, atualização, pacote mais
antigo, pacote adulterado e Ctrl+C no meio da cópia para a raiz.

Com uma instalação na raiz, --sim escolhe "só configurar a conexão" no menu de modo; por isso as
execuções sobre a raiz já instalada respondem ao menu pela entrada padrão.
"""
import hashlib
import importlib.util
import io
import json
import os
import shutil
import signal
import stat
import subprocess
import tarfile
import time

import pytest

from conftest import PYTHON_DEBIAN, iniciar_instalar, preparar_raiz, rodar_instalar, \
    tmpfs_proprio

RAIZ_REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
_spec = importlib.util.spec_from_file_location(
    "empacotar", os.path.join(RAIZ_REPO, "tools", "empacotar.py"))
empacotar = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(empacotar)

# Mode 2 (atualização completa), confirmação, venv existente, dependências, menu do PostgreSQL 4
# (pular o banco), não iniciar o Trelm. A pergunta do pacote mais antigo, quando vem, leva a
# resposta vazia: o padrão, não.
RESPOSTAS_ATUALIZACAO = "2\n\n\n\n4\n\n"


def ambiente():
    e = dict(os.environ)
    e["PIP_NO_INDEX"] = "1"  # nada de rede: as dependências já estão no venv
    return e


def listagem(raiz):
    """Caminho relativo -> (hash do conteúdo, "<pasta>" ou "<link>", modo, destino do link) de
    tudo menos a pasta de trabalho, as cópias de segurança (que uma atualização desfeita guarda),
    o venv e o próprio instalador. Um link fica como link: o texto do destino, nunca seguido."""
    r = {}
    fora = {"_atualizacao", "_backups", "venv", "instalar.py"}
    for atual, pastas, arquivos in os.walk(raiz):
        if atual == raiz:
            pastas[:] = [p for p in pastas if p not in fora]
        for n in pastas + arquivos:
            c = os.path.join(atual, n)
            if atual == raiz and (n in fora or n.startswith("trelm_instalador")):
                continue
            st = os.lstat(c)
            if stat.S_ISLNK(st.st_mode):
                r[os.path.relpath(c, raiz)] = ("<link>", st.st_mode, os.readlink(c))
            elif stat.S_ISDIR(st.st_mode):
                r[os.path.relpath(c, raiz)] = ("<pasta>", st.st_mode, None)
            else:
                with open(c, "rb") as f:
                    r[os.path.relpath(c, raiz)] = (hashlib.sha256(f.read()).hexdigest(),
                                                   st.st_mode, None)
    return r


def origem_produto(pasta, versao, grande=0):
    os.makedirs(os.path.join(pasta, "nucleo", "sub"), exist_ok=True)
    with open(os.path.join(pasta, "app.py"), "w") as f:
        f.write("print('Trelm %s')\n" % versao)
    with open(os.path.join(pasta, "manifest.json"), "w") as f:
        json.dump({"versao": versao, "produto": "Trelm"}, f)
    with open(os.path.join(pasta, "requirements.txt"), "w") as f:
        f.write("cryptography\n")
    with open(os.path.join(pasta, "nucleo", "nucleo.cpython-311-x86_64-linux-gnu.so"), "wb") as f:
        f.write(versao.encode() * 1000)
    with open(os.path.join(pasta, "nucleo", "sub", "dados-%s.txt" % versao), "w") as f:
        f.write(versao)
    for i in range(grande):
        with open(os.path.join(pasta, "nucleo", "sub", "grande%03d.bin" % i), "wb") as f:
            f.write(os.urandom(1 << 20))
    return pasta


def fazer_pacote(tmp, versao, saida, grande=0):
    origem = origem_produto(os.path.join(tmp, "origem-" + versao), versao, grande)
    subprocess.run([PYTHON_DEBIAN, os.path.join(RAIZ_REPO, "tools", "empacotar.py"), origem,
                    saida, "--sem-compressao"], check=True)
    return origem


@pytest.fixture
def raiz(dist, tmp_path):
    r = str(tmp_path / "raiz")
    preparar_raiz(dist, r)
    subprocess.run([PYTHON_DEBIAN, "-m", "venv", "--system-site-packages",
                    os.path.join(r, "venv")], check=True)
    return r


def registro(raiz):
    with open(os.path.join(raiz, "_atualizacao", "instalador.log"), encoding="utf-8") as f:
        return f.read()


def versao_instalada(raiz):
    with open(os.path.join(raiz, "manifest.json")) as f:
        return json.load(f)["versao"]


def test_instalacao_atualizacao_mais_antigo_e_adulterado(raiz, tmp_path, textos):
    instalar = os.path.join(raiz, "instalar.py")
    nome = textos[101] % textos[0]
    tmp = str(tmp_path)

    # Primeira instalação, sem perguntas: o pacote na raiz, o venv da raiz.
    fazer_pacote(tmp, "1.0.0", os.path.join(raiz, nome))
    r = rodar_instalar(instalar, "--sim", env=ambiente())
    assert r.returncode == 0, r.stdout + r.stderr
    assert versao_instalada(raiz) == "1.0.0"
    assert not os.path.exists(os.path.join(raiz, "_atualizacao", "estagio"))
    log = registro(raiz)
    assert textos[203] % ("1.0.0", raiz) in log
    assert textos[205] in log  # dependências instaladas pelo pip do venv

    # Atualização com um pacote mais novo: cópia de segurança feita e conferida.
    novo = os.path.join(tmp, "novo.pacote")
    fazer_pacote(tmp, "1.1.0", novo)
    r = rodar_instalar(instalar, "--pacote", novo, entrada=RESPOSTAS_ATUALIZACAO, env=ambiente())
    assert r.returncode == 0, r.stdout + r.stderr
    assert versao_instalada(raiz) == "1.1.0"
    assert os.path.exists(os.path.join(raiz, "nucleo", "sub", "dados-1.1.0.txt"))
    backups = os.listdir(os.path.join(raiz, "_backups"))
    assert len(backups) == 1
    with open(os.path.join(raiz, "_backups", backups[0], "manifest.json")) as f:
        assert json.load(f)["versao"] == "1.0.0"
    antes = listagem(raiz)

    # Um pacote mais antigo: a pergunta tem o padrão não; a raiz fica como estava.
    velho = os.path.join(tmp, "velho.pacote")
    fazer_pacote(tmp, "0.9.0", velho)
    r = rodar_instalar(instalar, "--pacote", velho, entrada=RESPOSTAS_ATUALIZACAO, env=ambiente())
    assert r.returncode == 1
    assert textos[202] in r.stdout
    assert listagem(raiz) == antes
    assert os.listdir(os.path.join(raiz, "_backups")) == backups

    # Um pacote adulterado (um byte trocado no meio) é recusado antes de qualquer cópia.
    adulterado = os.path.join(tmp, "adulterado.pacote")
    fazer_pacote(tmp, "2.0.0", adulterado)
    with open(adulterado, "r+b") as f:
        f.seek(os.path.getsize(adulterado) // 2)
        b = f.read(1)
        f.seek(-1, 1)
        f.write(bytes([b[0] ^ 0x20]))
    r = rodar_instalar(instalar, "--pacote", adulterado, entrada=RESPOSTAS_ATUALIZACAO,
                       env=ambiente())
    assert r.returncode == 1
    assert "autenticidade" in r.stdout
    assert listagem(raiz) == antes
    assert os.listdir(os.path.join(raiz, "_backups")) == backups
    assert not os.path.exists(os.path.join(raiz, "_atualizacao", "estagio"))


# Um pacote adulterado não instala nada. Achado pelo instalador (na raiz ou na pasta de trabalho,
# onde o download o põe), ele é posto de lado com a mensagem dizendo onde, e a execução seguinte
# não o escolhe de novo (sem perguntas, nenhum pacote: o menu sai); informado fora desses lugares,
# fica onde o usuário o pôs.
@pytest.mark.parametrize("lugar", ["raiz", "trabalho", "informado"])
def test_pacote_adulterado_nao_instala_nada_e_sai_do_caminho(raiz, tmp_path, textos, lugar):
    instalar = os.path.join(raiz, "instalar.py")
    nome = textos[101] % textos[0]
    pasta = {"raiz": raiz, "trabalho": os.path.join(raiz, "_atualizacao"),
             "informado": str(tmp_path)}[lugar]
    os.makedirs(pasta, exist_ok=True)
    pacote = os.path.join(pasta, nome)
    fazer_pacote(str(tmp_path), "1.0.0", pacote)
    with open(pacote, "r+b") as f:
        f.seek(-1, 2)
        b = f.read(1)  # um bit trocado: o último byte poderia já ser o valor escrito
        f.seek(-1, 2)
        f.write(bytes([b[0] ^ 0x20]))
    with open(pacote, "rb") as f:
        conteudo = f.read()
    antes = listagem(raiz)
    args = ["--pacote", pacote] if lugar == "informado" else []
    r = rodar_instalar(instalar, "--sim", *args, env=ambiente())
    assert r.returncode == 1
    assert "autenticidade" in r.stdout
    posto = pacote + textos[494]
    if lugar == "informado":
        assert listagem(raiz) == antes
        with open(pacote, "rb") as f:
            assert f.read() == conteudo
        return
    assert not os.path.exists(pacote)
    with open(posto, "rb") as f:
        assert f.read() == conteudo
    esperado = dict(antes)
    if lugar == "raiz":
        esperado[nome + textos[494]] = esperado.pop(nome)
    assert listagem(raiz) == esperado
    assert ("posto de lado em " + posto) in r.stdout
    assert ("posto de lado em " + posto) in registro(raiz)

    r = rodar_instalar(instalar, "--sim", env=ambiente())
    assert r.returncode == 1
    assert textos[116] in r.stdout
    assert "autenticidade" not in r.stdout


# Ctrl+C logo depois da extração (durante o backup) e logo depois do backup conferido (durante a
# troca dos itens da raiz).
@pytest.mark.parametrize("depois_do_texto", [198, 182])
def test_ctrl_c_durante_a_copia_deixa_a_raiz_como_estava(raiz, tmp_path, textos, depois_do_texto):
    instalar = os.path.join(raiz, "instalar.py")
    tmp = str(tmp_path)
    fazer_pacote(tmp, "1.0.0", os.path.join(raiz, textos[101] % textos[0]), grande=150)
    r = rodar_instalar(instalar, "--sim", env=ambiente())
    assert r.returncode == 0, r.stdout + r.stderr
    antes = listagem(raiz)

    novo = os.path.join(tmp, "novo.pacote")
    fazer_pacote(tmp, "2.0.0", novo, grande=150)
    marca = textos[depois_do_texto].split("%")[0]
    vistas = registro(raiz).count(marca)
    p = iniciar_instalar(instalar, "--pacote", novo, env=ambiente(), stdin=subprocess.PIPE,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    p.stdin.write(RESPOSTAS_ATUALIZACAO.encode())
    p.stdin.close()
    while registro(raiz).count(marca) == vistas and p.poll() is None:
        time.sleep(0.01)
    p.send_signal(signal.SIGINT)
    assert p.wait(timeout=600) == 130
    assert listagem(raiz) == antes
    assert versao_instalada(raiz) == "1.0.0"


def test_ctrl_c_depois_da_atualizacao_termina_dizendo_que_os_arquivos_ficaram(raiz, tmp_path,
                                                                            textos):
    """Com os arquivos instalados e conferidos, um Ctrl+C (aqui nas etapas seguintes: o menu do
    PostgreSQL espera a entrada, que fica aberta) não desfaz nada: a saída é 130, a versão nova
    fica e o fim diz isso, em vez do "interrompida" de uma atualização desfeita."""
    instalar = os.path.join(raiz, "instalar.py")
    tmp = str(tmp_path)
    fazer_pacote(tmp, "1.0.0", os.path.join(raiz, textos[101] % textos[0]))
    r = rodar_instalar(instalar, "--sim", env=ambiente())
    assert r.returncode == 0, r.stdout + r.stderr
    novo = os.path.join(tmp, "novo.pacote")
    fazer_pacote(tmp, "2.0.0", novo)
    marca = textos[203] % ("2.0.0", raiz)
    with open(os.path.join(tmp, "saida.txt"), "w+") as saida:
        p = iniciar_instalar(instalar, "--pacote", novo, env=ambiente(), stdin=subprocess.PIPE,
                             stdout=saida, stderr=subprocess.STDOUT)
        # Modo, confirmação, venv e dependências; a resposta do menu do PostgreSQL não vem.
        p.stdin.write("".join(RESPOSTAS_ATUALIZACAO.splitlines(True)[:4]).encode())
        p.stdin.flush()
        while marca not in registro(raiz) and p.poll() is None:
            time.sleep(0.01)
        assert p.poll() is None, "a execução terminou antes do Ctrl+C"
        time.sleep(0.2)
        p.send_signal(signal.SIGINT)
        assert p.wait(timeout=120) == 130
        p.stdin.close()
        saida.seek(0)
        texto = saida.read()
    fim = "Instalação interrompida pelo usuário depois da atualização dos arquivos"
    assert texto.rstrip().splitlines()[-1].startswith(fim), texto[-1500:]
    assert textos[425] not in texto
    assert registro(raiz).rstrip().splitlines()[-1].split("] ", 1)[1].startswith(fim)
    assert versao_instalada(raiz) == "2.0.0"
    assert not [n for n in os.listdir(raiz) if n.startswith("_antigo_")]


@pytest.fixture
def raiz_no_tmpfs(dist, tmp_path):
    """Uma raiz instalável num tmpfs pequeno, só dela: um backup que seguisse um laço enche só ele."""
    montagem = tmp_path / "fs"
    montagem.mkdir()
    p = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=96m,nr_inodes=30000", "tmpfs",
                        str(montagem)], capture_output=True)
    if p.returncode != 0:
        pytest.skip("sem permissão para montar um tmpfs (os testes rodam como root)")
    try:
        r = str(montagem / "raiz")
        preparar_raiz(dist, r)
        subprocess.run([PYTHON_DEBIAN, "-m", "venv", "--system-site-packages", "--without-pip",
                        os.path.join(r, "venv")], check=True)
        yield r
    finally:
        subprocess.run(["umount", "-l", str(montagem)])


def test_links_na_raiz_e_arquivo_somente_leitura(raiz_no_tmpfs, tmp_path, textos):
    """Um laço, um link para fora e um link quebrado na raiz não impedem a atualização: o backup
    os guarda como links e nada de fora entra nele; um 0444 do pacote fica 0444."""
    raiz = raiz_no_tmpfs
    instalar = os.path.join(raiz, "instalar.py")
    tmp = str(tmp_path)

    def pacote(versao, saida):
        origem = origem_produto(os.path.join(tmp, "origem-" + versao), versao)
        ro = os.path.join(origem, "nucleo", "somente_leitura.txt")
        with open(ro, "w") as f:
            f.write(versao)
        os.chmod(ro, 0o444)
        subprocess.run([PYTHON_DEBIAN, os.path.join(RAIZ_REPO, "tools", "empacotar.py"), origem,
                        saida, "--sem-compressao"], check=True)

    pacote("1.0.0", os.path.join(raiz, textos[101] % textos[0]))
    r = rodar_instalar(instalar, "--sim", env=ambiente())
    assert r.returncode == 0, r.stdout + r.stderr
    ro = os.path.join(raiz, "nucleo", "somente_leitura.txt")
    assert os.stat(ro).st_mode & 0o777 == 0o444

    fora = os.path.join(tmp, "fora")
    os.makedirs(fora)
    with open(os.path.join(fora, "alheio.bin"), "wb") as f:
        f.write(os.urandom(1 << 20))
    nucleo = os.path.join(raiz, "nucleo")
    os.symlink("..", os.path.join(nucleo, "laco"))
    os.symlink(fora, os.path.join(nucleo, "fora"))
    os.symlink("/nao/existe", os.path.join(nucleo, "x"))

    novo = os.path.join(tmp, "novo.pacote")
    pacote("1.1.0", novo)
    r = rodar_instalar(instalar, "--pacote", novo, entrada=RESPOSTAS_ATUALIZACAO, env=ambiente())
    assert r.returncode == 0, r.stdout + r.stderr
    assert versao_instalada(raiz) == "1.1.0"
    assert os.stat(ro).st_mode & 0o777 == 0o444
    with open(ro) as f:
        assert f.read() == "1.1.0"
    bkp = os.path.join(raiz, "_backups", "1.0.0", "nucleo")
    assert os.readlink(os.path.join(bkp, "laco")) == ".."
    assert os.readlink(os.path.join(bkp, "fora")) == fora
    assert os.readlink(os.path.join(bkp, "x")) == "/nao/existe"
    assert os.stat(os.path.join(bkp, "somente_leitura.txt")).st_mode & 0o777 == 0o444
    # Só os arquivos do 1.0.0 e os três links: nada do laço nem de fora.
    guardados = set()
    base = os.path.join(raiz, "_backups", "1.0.0")
    for atual, pastas, arquivos in os.walk(base):
        for n in pastas + arquivos:
            guardados.add(os.path.relpath(os.path.join(atual, n), base))
    assert guardados == {"app.py", "manifest.json", "requirements.txt", "nucleo", "nucleo/sub",
                         "nucleo/sub/dados-1.0.0.txt", "nucleo/somente_leitura.txt",
                         "nucleo/nucleo.cpython-311-x86_64-linux-gnu.so", "nucleo/laco",
                         "nucleo/fora", "nucleo/x"}
    assert os.listdir(fora) == ["alheio.bin"]
    assert not [n for n in os.listdir(raiz) if n.startswith("_antigo")]


def retrato_completo(pasta, fora=()):
    """Caminho relativo -> (tipo, modo, conteúdo) de tudo abaixo de pasta, links sem seguir."""
    r = {}
    for atual, pastas, arquivos in os.walk(pasta):
        for n in pastas + arquivos:
            c = os.path.join(atual, n)
            rel = os.path.relpath(c, pasta)
            if rel in fora:
                continue
            st = os.lstat(c)
            if stat.S_ISREG(st.st_mode):
                with open(c, "rb") as f:
                    r[rel] = ("arquivo", st.st_mode, hashlib.sha256(f.read()).hexdigest())
            else:
                r[rel] = (stat.S_IFMT(st.st_mode), st.st_mode,
                          os.readlink(c) if stat.S_ISLNK(st.st_mode) else None)
    return r


def _tar_do_produto(origem, extra):
    """Um tar (bytes) com o produto de origem e, no fim, as entradas hostis que extra(tar) põe."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for nome in sorted(os.listdir(origem)):
            tar.add(os.path.join(origem, nome), arcname=nome)
        extra(tar)
    return buf.getvalue()


def _cifrar(bruto, saida):
    with open(saida, "wb") as f:
        c = empacotar.Cifrador(f, empacotar.chave_padrao())
        c.write(bruto)
        c.close()


def _entrada(nome, tipo=tarfile.REGTYPE, alvo="", dados=b"hostil", **extra):
    def pôr(tar):
        info = tarfile.TarInfo(nome)
        info.type = tipo
        info.linkname = alvo
        for k, v in extra.items():
            setattr(info, k, v)
        if tipo == tarfile.REGTYPE:
            info.size = len(dados)
            tar.addfile(info, io.BytesIO(dados))
        else:
            tar.addfile(info)
    return pôr


def _zeros(tamanho):
    class Zeros(io.RawIOBase):
        restante = tamanho

        def readable(self):
            return True

        def readinto(self, b):
            n = min(len(b), self.restante)
            b[:n] = bytes(n)
            self.restante -= n
            return n
    return io.BufferedReader(Zeros(), 1 << 20)


@pytest.fixture
def disco(tmp_path):
    """Um tmpfs de 160 MiB só deste teste, onde fica a raiz: uma bomba que passasse o encheria."""
    yield from tmpfs_proprio(str(tmp_path / "disco"), "size=160m")


def test_pacotes_hostis_nao_gravam_fora_do_estagio_nem_mudam_a_raiz(dist, disco, tmp_path, textos):
    """Cada linha é um pacote com a chave certa e o produto completo mais uma entrada hostil: a
    atualização é recusada (código 1, o motivo na tela), nenhum arquivo fica gravado fora do
    estágio (o tmpfs inteiro volta igual, menos o registro da execução) e a raiz não muda."""
    raiz = os.path.join(disco, "raiz")
    instalar = preparar_raiz(dist, raiz)
    subprocess.run([PYTHON_DEBIAN, "-m", "venv", "--system-site-packages",
                    os.path.join(raiz, "venv")], check=True)
    tmp = str(tmp_path)
    fazer_pacote(tmp, "1.0.0", os.path.join(raiz, textos[101] % textos[0]))
    r = rodar_instalar(instalar, "--sim", env=ambiente())
    assert r.returncode == 0, r.stdout + r.stderr
    os.remove(os.path.join(raiz, textos[101] % textos[0]))
    origem = origem_produto(os.path.join(tmp, "origem-2.0.0"), "2.0.0")
    fora_abs = os.path.join(tmp, "absoluto-fora.txt")

    def bomba_gzip(tar):
        info = tarfile.TarInfo("nucleo/zeros.bin")
        info.size = 1 << 30  # 1 GiB de zeros, ~1 MiB comprimido
        tar.addfile(info, _zeros(info.size))

    def esparso():
        d = os.path.join(tmp, "esparso")
        shutil.copytree(origem, d)
        with open(os.path.join(d, "nucleo", "vazio.bin"), "wb") as f:
            f.truncate(1 << 40)
        return subprocess.run(["tar", "--sparse", "--format=gnu", "-cf", "-", "-C", d, "."],
                              stdout=subprocess.PIPE, check=True).stdout

    linhas = {
        "pasta de trabalho": (_entrada("_atualizacao/estagio/app.py"), "_atualizacao"),
        "backups": (_entrada("_backups/1.0.0/app.py"), "_backups"),
        "cópia antiga": (_entrada("_antigo_app.py"), "_antigo_app.py"),
        "venv": (_entrada("venv/bin/python3"), "venv"),
        "link simbólico": (_entrada("nucleo/passwd", tarfile.SYMTYPE, "/etc/passwd"), "link"),
        "link para fora": (_entrada("sai", tarfile.SYMTYPE, "../../.."), "link"),
        "link duro": (_entrada("duro", tarfile.LNKTYPE, "app.py"), "link"),
        "dispositivo": (_entrada("disp", tarfile.CHRTYPE, devmajor=1, devminor=3), "dispositivo"),
        "fila": (_entrada("fila", tarfile.FIFOTYPE), "dispositivo"),
        "..": (_entrada("../../fora.txt"), "sairia"),
        "absoluto": (_entrada(fora_abs), "absoluto"),
        "bomba gzip": (bomba_gzip, "espaço livre"),
        "esparso de 1 TiB": (None, "esparsa"),
        "cabeçalho PAX de 32 MiB": (_entrada("grande.txt",
                                             pax_headers={"comment": "c" * (32 << 20)}),
                                    "registro de cabeçalho"),
    }
    registro_exec = os.path.join("raiz", "_atualizacao", "instalador.log")
    antes_disco = retrato_completo(disco, fora={registro_exec})
    antes_raiz = listagem(raiz)
    resultado = {}
    for nome, (extra, trecho) in linhas.items():
        pacote = os.path.join(tmp, "hostil.pacote")
        if extra is None:
            _cifrar(esparso(), pacote)
        elif nome == "bomba gzip":
            def preencher(tar):
                for n in sorted(os.listdir(origem)):
                    tar.add(os.path.join(origem, n), arcname=n)
                bomba_gzip(tar)
            empacotar.escrever_pacote(pacote, empacotar.chave_padrao(), preencher)
            assert os.path.getsize(pacote) < 8 << 20
        else:
            _cifrar(_tar_do_produto(origem, extra), pacote)
        r = rodar_instalar(instalar, "--pacote", pacote, entrada=RESPOSTAS_ATUALIZACAO,
                           env=ambiente())
        depois = retrato_completo(disco, fora={registro_exec})
        escritos = sorted(set(depois.items()) ^ set(antes_disco.items()))
        resultado[nome] = (r.returncode, trecho in r.stdout, len(escritos),
                           listagem(raiz) == antes_raiz)
        assert r.returncode == 1, (nome, r.stdout[-2000:])
        assert trecho in r.stdout, (nome, r.stdout[-2000:])
        assert escritos == [], (nome, escritos[:5])
        assert listagem(raiz) == antes_raiz, nome
        assert not os.path.lexists(fora_abs) and not os.path.lexists(os.path.join(tmp, "fora.txt"))
        assert versao_instalada(raiz) == "1.0.0"
    print("\n".join("%-26s código %d, motivo %s, %d gravados fora do estágio, raiz igual: %s"
                    % ((n,) + v) for n, v in resultado.items()))
