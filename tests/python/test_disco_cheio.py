"""Erros do sistema antes de a atualização mudar a raiz, pelo instalar.py num tmpfs pequeno só
deste teste: o espaço que não basta (recusado antes do backup, com as duas contas), os inodes que
acabam no meio do backup (disco cheio de verdade) e a raiz montada só para leitura. Em cada um, a
mensagem em português diz o caminho e a causa, com o número do erro uma vez, também no registro;
a raiz fica como estava, sem backup pela metade nem diário, e a atualização seguinte passa.
"""
import os
import re
import subprocess

import pytest

from conftest import PYTHON_DEBIAN, arquivo_modulo, preparar_raiz, rodar_instalar
from test_pacote_e2e import RESPOSTAS_ATUALIZACAO, ambiente, fazer_pacote, listagem, registro, \
    versao_instalada


@pytest.fixture
def montagem(tmp_path):
    pasta = tmp_path / "fs"
    pasta.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512m,nr_inodes=100000", "tmpfs",
                       str(pasta)], capture_output=True).returncode != 0:
        pytest.skip("sem permissão para montar um tmpfs (os testes rodam como root)")
    yield str(pasta)
    subprocess.run(["umount", "-l", str(pasta)])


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


def test_espaco_que_nao_basta_recusa_antes_do_backup_com_as_duas_contas(dist, montagem,
                                                                        tmp_path):
    # 30 MiB do produto na raiz e 30 no estágio, num disco de 105 MiB além do módulo: a primeira
    # instalação (pacote, estágio e cópia: 90) cabe; na atualização o backup e a cópia pedem 60 e
    # sobram uns 45.
    modulo = -(-os.path.getsize(arquivo_modulo(dist)) // (1 << 20))
    subprocess.run(["mount", "-o", "remount,size=%dm" % (modulo + 105), montagem], check=True)
    raiz, novo = instalado(dist, montagem, str(tmp_path), grande=30)
    antes = listagem(raiz)
    r = atualizar(raiz, novo)
    conferir_intacta(raiz, antes, r)
    achado = re.search(r"Não há espaço livre bastante em (.+?) para atualizar: .* ainda precisam "
                       r"de ([\d.]+) MiB e há ([\d.]+) MiB livres", r.stdout)
    assert achado, r.stdout
    precisa, livre = float(achado.group(2)), float(achado.group(3))
    assert achado.group(1) == raiz
    assert 60.0 <= precisa < 61.0 and 20.0 < livre < precisa, (precisa, livre)
    assert achado.group(0) in registro(raiz)

    # Com o espaço liberado (um disco maior), a mesma atualização passa.
    subprocess.run(["mount", "-o", "remount,size=%dm" % (modulo + 250), montagem], check=True)
    r = atualizar(raiz, novo)
    assert r.returncode == 0, r.stdout + r.stderr
    assert versao_instalada(raiz) == "2.0.0"


def inodes_usados(pasta):
    s = os.statvfs(pasta)
    return s.f_files - s.f_ffree


def test_disco_cheio_no_meio_do_backup_diz_o_caminho_e_apaga_o_backup(dist, montagem, tmp_path):
    """Bytes sobram, mas os inodes acabam no meio do backup: ENOSPC de verdade na cópia."""
    pequenos = 400
    raiz, novo = instalado(dist, montagem, str(tmp_path), pequenos=pequenos)
    antes = listagem(raiz)
    itens = sum(len(p) + len(a) for _, p, a in os.walk(os.path.join(tmp_path, "origem-2.0.0")))
    # O estágio cabe (com folga para o registro e o diário); o backup, que pede outro tanto, não.
    limite = inodes_usados(montagem) + itens + itens // 2
    subprocess.run(["mount", "-o", "remount,nr_inodes=%d" % limite, montagem], check=True)
    r = atualizar(raiz, novo)
    conferir_intacta(raiz, antes, r)
    achado = re.search(r"A atualização parou antes de mudar a raiz: não há espaço livre no disco "
                       r"\(erro 28\): '([^']+)'", r.stdout)
    assert achado, r.stdout
    assert achado.group(1).startswith(os.path.join(raiz, "_backups") + os.sep)
    # A cópia da árvore segue depois de uma falha e junta as falhas: cada uma traz a sua causa
    # com o número uma vez, sem outro número na frente.
    assert r.stdout.count("(erro 28)") == r.stdout.count("não há espaço livre no disco (erro 28)")
    assert achado.group(0) in registro(raiz)

    # Nenhuma sobra segura a seguinte: com inodes bastantes, ela passa.
    subprocess.run(["mount", "-o", "remount,nr_inodes=%d" % (limite + 3 * itens), montagem],
                   check=True)
    r = atualizar(raiz, novo)
    assert r.returncode == 0, r.stdout + r.stderr
    assert versao_instalada(raiz) == "2.0.0"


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
