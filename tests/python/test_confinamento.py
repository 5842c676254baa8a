"""Confinamento da camada de arquivos, pelo instalar.py de fora: root atualiza uma raiz que é de
root, onde uma conta sem privilégios (trelm_app) plantou armadilhas: uma pasta de trabalho que é
um link para uma pasta só de root, um arquivo setuid dela num item e na .streamlit, e, durante a
poda, uma sub-pasta de um backup trocada por um link logo depois de listada.

Depois de cada caso: nada fora da raiz mudou (bytes, bits, dono) e não há em todo o tmpfs do
teste um arquivo de root com setuid ou setgid. Tudo roda num tmpfs próprio.
"""
import json
import os
import pwd
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import zipfile

import pytest

from conftest import PYTHON_DEBIAN, preparar_raiz, retrato_arvore, rodar_instalar, tmpfs_proprio
from test_pacote_e2e import RAIZ_REPO, RESPOSTAS_ATUALIZACAO, ambiente, origem_produto, \
    versao_instalada

CONTA = "trelm_app"
TENTATIVAS_DA_PODA = 20
PASTA_DE_TRABALHO_LINK = 518  # o número do texto na tabela


@pytest.fixture(scope="module")
def conta():
    """A conta sem privilégios (uid, gid), criada quando falta."""
    if subprocess.run(["id", CONTA], capture_output=True).returncode != 0:
        subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
                        CONTA], check=True, capture_output=True)
    p = pwd.getpwnam(CONTA)
    return p.pw_uid, p.pw_gid


@pytest.fixture
def area():
    """O tmpfs do teste, numa pasta de root em /tmp (e não na do pytest, que é só de root): a
    conta precisa chegar até a raiz."""
    pasta = tempfile.mkdtemp(prefix="trelm-confinamento-", dir="/tmp")
    os.chmod(pasta, 0o755)
    yield from tmpfs_proprio(pasta, "size=384m,mode=0755")
    os.rmdir(pasta)


def fazer_pacote(area, versao):
    """O produto de test_pacote_e2e com uma .streamlit (um arquivo de configuração e dois de
    banco, de execução única) e uma skill."""
    origem = origem_produto(os.path.join(area, "origem-" + versao), versao)
    st = os.path.join(origem, ".streamlit")
    os.makedirs(st)
    for nome in ("config.toml", "banco.sql", "zz.sql"):
        with open(os.path.join(st, nome), "w") as f:
            f.write("# %s %s\n" % (nome, versao))
    os.makedirs(os.path.join(origem, "skills"))
    with zipfile.ZipFile(os.path.join(origem, "skills", "ajuda.zip"), "w") as z:
        z.writestr("ajuda/SKILL.md", "---\nname: ajuda\n---\nversão %s\n" % versao)
    saida = os.path.join(area, "pacote-" + versao)
    subprocess.run([PYTHON_DEBIAN, os.path.join(RAIZ_REPO, "tools", "empacotar.py"), origem,
                    saida, "--sem-compressao"], check=True)
    return saida


@pytest.fixture
def instalada(dist, area, textos):
    """Uma raiz de root com o 1.0.0 instalado (modelo, copiado para cada caso) e o pacote 1.1.0."""
    modelo = os.path.join(area, "modelo")
    preparar_raiz(dist, modelo)
    subprocess.run([PYTHON_DEBIAN, "-m", "venv", "--system-site-packages",
                    os.path.join(modelo, "venv")], check=True)
    shutil.copy(fazer_pacote(area, "1.0.0"), os.path.join(modelo, textos[101] % textos[0]))
    r = rodar_instalar(os.path.join(modelo, "instalar.py"), "--sim", env=ambiente())
    assert r.returncode == 0, r.stdout + r.stderr
    assert versao_instalada(modelo) == "1.0.0"
    return modelo, fazer_pacote(area, "1.1.0")


def nova_raiz(modelo, destino):
    if os.path.lexists(destino):
        shutil.rmtree(destino)
    shutil.copytree(modelo, destino, symlinks=True)
    return destino


def atualizar(raiz, pacote):
    return rodar_instalar(os.path.join(raiz, "instalar.py"), "--pacote", pacote,
                          entrada=RESPOSTAS_ATUALIZACAO, env=ambiente())


def pasta_de_root(area, nome):
    """Uma pasta só de root fora da raiz, com arquivos e uma sub-pasta."""
    p = os.path.join(area, nome)
    os.makedirs(os.path.join(p, "sub"))
    for rel, texto in (("segredo.txt", "só de root"), ("sub/outro.txt", "também")):
        with open(os.path.join(p, rel), "w") as f:
            f.write(texto)
        os.chmod(os.path.join(p, rel), 0o600)
    os.chmod(p, 0o700)
    return p


def setuid_de_root(area):
    """Os arquivos de root com setuid ou setgid em todo o tmpfs."""
    achados = []
    for atual, pastas, arquivos in os.walk(area):
        for n in arquivos:
            st = os.lstat(os.path.join(atual, n))
            if stat.S_ISREG(st.st_mode) and st.st_uid == 0 and st.st_mode & 0o6000:
                achados.append(os.path.join(atual, n))
    return achados


def da_conta(caminho, conta, modo):
    """O arquivo (ou pasta) passa à conta, com os bits pedidos (depois do chown, que os tiraria)."""
    os.chown(caminho, *conta)
    os.chmod(caminho, modo)


# --- pastas de trabalho que são links -------------------------------------------------------

@pytest.mark.parametrize("nome", ["_atualizacao", "_backups", ".streamlit", "skills"])
def test_pasta_de_trabalho_que_e_link_e_recusada(instalada, area, textos, nome):
    modelo, pacote = instalada
    raiz = nova_raiz(modelo, os.path.join(area, "raiz"))
    fora = pasta_de_root(area, "fora")
    antes = retrato_arvore(fora, com_a_pasta=True)
    alvo = os.path.join(raiz, nome)
    if os.path.lexists(alvo):
        shutil.rmtree(alvo)
    os.symlink(fora, alvo)
    r = atualizar(raiz, pacote)
    assert r.returncode == 1, r.stdout + r.stderr
    assert textos[PASTA_DE_TRABALHO_LINK] % alvo in r.stdout
    assert retrato_arvore(fora, com_a_pasta=True) == antes
    assert versao_instalada(raiz) == "1.0.0"
    assert setuid_de_root(area) == []


# Onde o instalador apaga o que sobrou de outra execução (o estágio, um backup incompleto), um
# link sai ele mesmo: a atualização segue e a pasta que ele aponta fica como estava.
@pytest.mark.parametrize("nome", ["_atualizacao/estagio", "_backups/.incompleto_0.9.0"])
def test_link_onde_o_instalador_apaga_sai_sem_seguir(instalada, area, nome):
    modelo, pacote = instalada
    raiz = nova_raiz(modelo, os.path.join(area, "raiz"))
    fora = pasta_de_root(area, "fora")
    antes = retrato_arvore(fora, com_a_pasta=True)
    alvo = os.path.join(raiz, nome)
    os.makedirs(os.path.dirname(alvo), exist_ok=True)
    os.symlink(fora, alvo)
    r = atualizar(raiz, pacote)
    assert r.returncode == 0, r.stdout + r.stderr
    assert versao_instalada(raiz) == "1.1.0"
    assert not os.path.lexists(alvo)
    assert retrato_arvore(fora, com_a_pasta=True) == antes


# --- setuid e setgid nunca numa cópia ---------------------------------------------------------

def plantar_setuid(raiz, conta):
    """Uma cópia do python com setuid na .streamlit e um programa com setuid e setgid num item
    que a atualização troca, os dois da conta."""
    py = os.path.join(raiz, ".streamlit", "py")
    shutil.copy(sys.executable, py)
    da_conta(py, conta, 0o4755)
    suid = os.path.join(raiz, "nucleo", "sub", "suid")
    shutil.copy(sys.executable, suid)
    da_conta(suid, conta, 0o6755)
    return py, suid


def test_setuid_da_conta_nao_vira_setuid_de_root_no_backup(instalada, area, conta):
    modelo, pacote = instalada
    raiz = nova_raiz(modelo, os.path.join(area, "raiz"))
    py, suid = plantar_setuid(raiz, conta)
    r = atualizar(raiz, pacote)
    assert r.returncode == 0, r.stdout + r.stderr
    assert versao_instalada(raiz) == "1.1.0"
    assert setuid_de_root(area) == []
    bkp = os.path.join(raiz, "_backups", "1.0.0")
    # A .streamlit vai por cópia, o item por link físico, e o setuid dele também por cópia: as
    # duas cópias são de root e sem os bits, com os mesmos bytes.
    for copia in (os.path.join(bkp, ".streamlit", "py"), os.path.join(bkp, "nucleo", "sub", "suid")):
        st = os.lstat(copia)
        assert (st.st_uid, stat.S_IMODE(st.st_mode)) == (0, 0o755), copia
        with open(copia, "rb") as a, open(sys.executable, "rb") as b:
            assert a.read() == b.read()
    # O arquivo da conta na raiz continua dela, como estava.
    st = os.lstat(py)
    assert (st.st_uid, stat.S_IMODE(st.st_mode)) == (conta[0], 0o4755)


def test_desfazer_restaura_do_backup_sem_setuid(instalada, area, conta, textos):
    """Um arquivo de banco da conta com setuid na .streamlit, que a mescla troca, e uma pasta no
    lugar de outro arquivo de banco, que faz a mescla falhar: o desfazer traz o primeiro de volta
    do backup, como cópia de root sem os bits."""
    modelo, pacote = instalada
    raiz = nova_raiz(modelo, os.path.join(area, "raiz"))
    banco = os.path.join(raiz, ".streamlit", "banco.sql")
    shutil.copy(sys.executable, banco)
    da_conta(banco, conta, 0o4755)
    os.remove(os.path.join(raiz, ".streamlit", "zz.sql"))
    os.mkdir(os.path.join(raiz, ".streamlit", "zz.sql"))
    r = atualizar(raiz, pacote)
    assert r.returncode == 1, r.stdout + r.stderr
    assert textos[174] in r.stdout
    assert versao_instalada(raiz) == "1.0.0"
    st = os.lstat(banco)
    assert stat.S_IMODE(st.st_mode) & 0o6000 == 0, oct(st.st_mode)
    with open(banco, "rb") as a, open(sys.executable, "rb") as b:
        assert a.read() == b.read()
    assert setuid_de_root(area) == []


# --- a poda com uma sub-pasta trocada por um link ---------------------------------------------

# Quem troca, como a conta: espera a primeira abertura de `dados` (a listagem da poda) e troca
# cada sub-pasta dele por um link para a pasta só de root.
TROCADOR = r"""
import ctypes, os, struct, sys
dados, alvo = sys.argv[1], sys.argv[2]
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init1(0)
IN_OPEN = 0x20
if fd < 0 or libc.inotify_add_watch(fd, dados.encode(), IN_OPEN) < 0:
    sys.exit("inotify: %d" % ctypes.get_errno())
print("pronto", flush=True)
os.read(fd, 4096)
nomes = sorted(n for n in os.listdir(dados) if n.startswith("x"))
for n in nomes:
    os.rename(os.path.join(dados, n), os.path.join(dados, "_" + n))
    os.symlink(alvo, os.path.join(dados, n))
print("trocou", len(nomes), flush=True)
"""


def plantar_backups(raiz, conta):
    """Onze backups antigos em _backups; o mais velho tem a pasta `dados` da conta (como a que o
    produto grava), com sub-pastas dela."""
    bkp = os.path.join(raiz, "_backups")
    os.makedirs(bkp)
    agora = time.time()
    for i in range(11):
        d = os.path.join(bkp, "0.%d.0" % i)
        os.makedirs(d)
        with open(os.path.join(d, "manifest.json"), "w") as f:
            json.dump({"versao": "0.%d.0" % i}, f)
        if i == 0:
            dados = os.path.join(d, "dados")
            os.makedirs(dados)
            for k in range(4):
                sub = os.path.join(dados, "x%d" % k)
                os.makedirs(sub)
                for j in range(3):
                    with open(os.path.join(sub, "segredo.txt" if j == 0 else "f%d" % j), "w") as f:
                        f.write("da conta")
                    os.chown(os.path.join(sub, "segredo.txt" if j == 0 else "f%d" % j), *conta)
                os.chown(sub, *conta)
            os.chown(dados, *conta)
        os.utime(d, (agora - 86400 * (20 - i), agora - 86400 * (20 - i)))
    return os.path.join(bkp, "0.0.0", "dados")


def test_poda_com_sub_pasta_trocada_por_link_nao_apaga_nada_fora(instalada, area, conta):
    modelo, pacote = instalada
    fora = pasta_de_root(area, "fora")
    # O mesmo nome dos arquivos da conta: seguir o link apagaria estes.
    with open(os.path.join(fora, "f1"), "w") as f:
        f.write("de root")
    antes = retrato_arvore(fora, com_a_pasta=True)
    trocas = 0
    for tentativa in range(TENTATIVAS_DA_PODA):
        raiz = nova_raiz(modelo, os.path.join(area, "raiz"))
        dados = plantar_backups(raiz, conta)
        trocador = subprocess.Popen([PYTHON_DEBIAN, "-I", "-c", TROCADOR, dados, fora],
                                    stdout=subprocess.PIPE, text=True, cwd="/", user=conta[0],
                                    group=conta[1], extra_groups=[])
        assert trocador.stdout.readline().strip() == "pronto"
        r = atualizar(raiz, pacote)
        assert r.returncode == 0, r.stdout + r.stderr
        try:
            saida, _ = trocador.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            trocador.kill()
            saida, _ = trocador.communicate()
        trocas += saida.startswith("trocou 4")
        assert retrato_arvore(fora, com_a_pasta=True) == antes, "tentativa %d" % tentativa
        assert setuid_de_root(area) == []
        # O outro backup que sobrava saiu (o da armadilha pode ficar: as pastas que a conta
        # tirou do caminho não estavam na listagem), e o novo ficou.
        restantes = sorted(os.listdir(os.path.join(raiz, "_backups")))
        assert "0.1.0" not in restantes and "1.0.0" in restantes, restantes
    # O teste só prova algo se as trocas aconteceram durante a poda.
    assert trocas == TENTATIVAS_DA_PODA
