"""Erros do sistema antes de a atualização mudar a raiz, pelo instalar.py num tmpfs só deste teste:
o espaço que não basta (recusado antes do backup, com as duas contas), os inodes que acabam no
meio do backup (disco cheio de verdade) e a raiz montada só para leitura. No disco da raiz o
backup divide os bytes com ela (links físicos) e não gasta espaço; por isso os dois primeiros
casos montam a pasta de backups de outro tmpfs pequeno, onde cada arquivo do backup é cópia. Em cada um, a
mensagem em português diz o caminho e a causa, com o número do erro uma vez, também no registro;
a raiz fica como estava, sem backup pela metade nem diário, e a atualização seguinte passa.
"""
import os
import re
import subprocess

import pytest

from conftest import PYTHON_DEBIAN, preparar_raiz, rodar_instalar, tmpfs_proprio
from test_pacote_e2e import RESPOSTAS_ATUALIZACAO, ambiente, fazer_pacote, listagem, registro, \
    versao_instalada


@pytest.fixture
def montagem(tmp_path):
    yield from tmpfs_proprio(str(tmp_path / "fs"), "size=512m,nr_inodes=100000")


def instalado(dist, montagem, tmp, grande=0, pequenos=0):
    """Uma raiz no tmpfs com o 1.0.0 instalado (o pacote dele já apagado) e o pacote 2.0.0 fora
    do tmpfs."""
    raiz = os.path.join(montagem, "raiz")
    preparar_raiz(dist, raiz)
    subprocess.run([PYTHON_DEBIAN, "-m", "venv", "--system-site-packages", "--without-pip",
                    os.path.join(raiz, "venv")], check=True)

    def pacote(versao, saida):
        origem = os.path.join(tmp, "origem-" + versao)
        os.makedirs(os.path.join(origem, "nucleo", "pequenos"))
        for i in range(pequenos):
            with open(os.path.join(origem, "nucleo", "pequenos", "p%04d.txt" % i), "w") as f:
                f.write("%s %d\n" % (versao, i))
        fazer_pacote(tmp, versao, saida, grande=grande)

    primeiro = os.path.join(raiz, "trelm-linux.pacote")
    pacote("1.0.0", primeiro)
    r = rodar_instalar(os.path.join(raiz, "instalar.py"), "--pacote", primeiro, "--sim",
                       env=ambiente())
    assert r.returncode == 0, r.stdout + r.stderr
    os.remove(primeiro)
    novo = os.path.join(tmp, "novo.pacote")
    pacote("2.0.0", novo)
    return raiz, novo


def atualizar(raiz, novo):
    return rodar_instalar(os.path.join(raiz, "instalar.py"), "--pacote", novo,
                          entrada=RESPOSTAS_ATUALIZACAO, env=ambiente())


def conferir_intacta(raiz, antes, r):
    assert r.returncode == 1, r.stdout + r.stderr
    assert "Erro inesperado" not in r.stderr and "Errno" not in r.stdout + r.stderr, r.stderr
    assert listagem(raiz) == antes
    assert versao_instalada(raiz) == "1.0.0"
    assert not os.path.exists(os.path.join(raiz, "_atualizacao", "transacao.json"))
    assert not os.path.exists(os.path.join(raiz, "_atualizacao", "estagio"))
    bkp = os.path.join(raiz, "_backups")
    assert not os.path.isdir(bkp) or os.listdir(bkp) == []


def montar_backups(raiz, opcoes):
    """A pasta de backups da raiz num tmpfs próprio (outro disco), só do root como a raiz (a raiz
    de um tmpfs nasce 1777, e o instalador que roda como root não usa uma pasta de backups em que
    todos gravam)."""
    pasta = os.path.join(raiz, "_backups")
    os.makedirs(pasta, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", opcoes + ",mode=0755", "tmpfs", pasta],
                   check=True)
    return pasta


def test_espaco_que_nao_basta_recusa_antes_do_backup_com_as_duas_contas(dist, montagem,
                                                                        tmp_path):
    # 30 MiB do produto na raiz; a pasta de backups, noutro disco de 20 MiB, pede a cópia deles.
    raiz, novo = instalado(dist, montagem, str(tmp_path), grande=30)
    backups = montar_backups(raiz, "size=20m")
    try:
        antes = listagem(raiz)
        r = atualizar(raiz, novo)
        conferir_intacta(raiz, antes, r)
        achado = re.search(r"Não há espaço livre bastante em (.+?) para atualizar: .* ainda "
                           r"precisam de ([\d.]+) MiB e há ([\d.]+) MiB livres", r.stdout)
        assert achado, r.stdout
        precisa, livre = float(achado.group(2)), float(achado.group(3))
        assert achado.group(1) == raiz
        assert 30.0 <= precisa < 31.0 and 19.0 < livre <= 20.0, (precisa, livre)
        assert achado.group(0) in registro(raiz)

        # Com espaço bastante na pasta de backups, a mesma atualização passa.
        subprocess.run(["mount", "-o", "remount,size=64m", backups], check=True)
        r = atualizar(raiz, novo)
        assert r.returncode == 0, r.stdout + r.stderr
        assert versao_instalada(raiz) == "2.0.0"
    finally:
        subprocess.run(["umount", "-l", backups])


def test_disco_cheio_no_meio_do_backup_diz_o_caminho_e_apaga_o_backup(dist, montagem, tmp_path):
    """Bytes sobram, mas os inodes da pasta de backups acabam no meio da cópia: ENOSPC de
    verdade."""
    pequenos = 400
    raiz, novo = instalado(dist, montagem, str(tmp_path), pequenos=pequenos)
    backups = montar_backups(raiz, "size=64m,nr_inodes=%d" % (pequenos // 2))
    try:
        antes = listagem(raiz)
        r = atualizar(raiz, novo)
        conferir_intacta(raiz, antes, r)
        achado = re.search(r"A atualização parou antes de mudar a raiz: não há espaço livre no "
                           r"disco \(erro 28\): '([^']+)'", r.stdout)
        assert achado, r.stdout
        assert achado.group(1).startswith(backups + os.sep)
        # A cópia da árvore segue depois de uma falha e junta as falhas: cada uma traz a sua
        # causa com o número uma vez, sem outro número na frente.
        assert r.stdout.count("(erro 28)") == \
            r.stdout.count("não há espaço livre no disco (erro 28)")
        assert achado.group(0) in registro(raiz)

        # Nenhuma sobra segura a seguinte: com inodes bastantes, ela passa.
        subprocess.run(["mount", "-o", "remount,nr_inodes=%d" % (4 * pequenos), backups],
                       check=True)
        r = atualizar(raiz, novo)
        assert r.returncode == 0, r.stdout + r.stderr
        assert versao_instalada(raiz) == "2.0.0"
    finally:
        subprocess.run(["umount", "-l", backups])


def test_raiz_so_para_leitura_diz_a_causa(dist, montagem, tmp_path):
    raiz, novo = instalado(dist, montagem, str(tmp_path))
    antes = listagem(raiz)
    ro = os.path.join(str(tmp_path), "ro")
    os.makedirs(ro)
    subprocess.run(["mount", "--bind", raiz, ro], check=True)
    try:
        subprocess.run(["mount", "-o", "remount,bind,ro", ro], check=True)
        r = atualizar(ro, novo)
        assert r.returncode == 1, r.stdout + r.stderr
        assert "Erro inesperado" not in r.stderr and "Errno" not in r.stdout + r.stderr, r.stderr
        assert "o sistema de arquivos é somente leitura (erro 30)" in r.stdout, r.stdout
        assert os.path.join(ro, "_atualizacao") in r.stdout
    finally:
        subprocess.run(["umount", "-l", ro])
    assert listagem(raiz) == antes
    assert versao_instalada(raiz) == "1.0.0"
