"""O root rodando o instalador numa raiz que outra conta pode mudar: uma conta de verdade
(trelm_app) instala o produto na própria raiz, planta uma armadilha e o root roda o instalar.py
--sim. Cada armadilha é uma linha da tabela; em todas o root para antes de mudar qualquer coisa,
com a mensagem que diz o caminho, o dono e o modo, e nada de fora muda, nenhum arquivo setuid do
root aparece, nenhum código da conta roda como root e nenhum texto só do root chega ao console ou
ao registro. E a conta continua instalando e atualizando a própria raiz sem root, e o root a dele;
sem root, um link no lugar do arquivo de segredos só é seguido por um caminho confiável.

Tudo num tmpfs só deste arquivo, numa pasta de /tmp que a conta atravessa."""
import json
import os
import pwd
import shutil
import stat
import subprocess
import tempfile

import pytest

from conftest import PYTHON_DEBIAN, preparar_raiz, retrato_arvore

RAIZ_REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CONTA = "trelm_app"
SEGREDO = "root:$6$segredo-que-so-o-root-le:19000:0:99999:7:::"
# Modo 2 (atualização completa) e o padrão das perguntas seguintes; o PostgreSQL fica de fora.
RESPOSTAS_ATUALIZACAO = "2\n\n\n\n4\n\n\n\n"


def garantir_conta():
    if subprocess.run(["id", CONTA], capture_output=True).returncode != 0:
        subprocess.run(["useradd", "--system", "--no-create-home", "--shell",
                        "/usr/sbin/nologin", CONTA], check=True, capture_output=True)
    p = pwd.getpwnam(CONTA)
    return p.pw_uid, p.pw_gid


def ambiente(casa):
    return {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": casa, "LANG": "C.UTF-8",
            "PIP_NO_INDEX": "1", "PIP_NO_CACHE_DIR": "1", "PIP_DISABLE_PIP_VERSION_CHECK": "1"}


def como_conta(cmd, uid, gid, casa, **kw):
    """Roda cmd com a conta (uid e gid reais e efetivos dela, sem grupos extras)."""
    return subprocess.run(["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid, "--clear-groups",
                           "--", *cmd], env=ambiente(casa), capture_output=True, text=True,
                          timeout=600, **kw)


# O começo de todo plantio: limpar(p) tira o que houver em p (a raiz modelo já tem registro, trava
# e backups), para o link ou o arquivo da armadilha tomar o lugar.
PLANTIO = """import os, json, shutil
def limpar(p):
    if os.path.islink(p) or os.path.isfile(p):
        os.remove(p)
    elif os.path.isdir(p):
        shutil.rmtree(p)
"""


def plantar(codigo, area, **valores):
    """A conta roda um trecho de Python que planta a armadilha (os valores chegam como variáveis)."""
    prologo = "".join("%s = %r\n" % kv for kv in valores.items())
    r = como_conta([PYTHON_DEBIAN, "-I", "-c", PLANTIO + prologo + codigo],
                   area["uid"], area["gid"], area["casa"])
    assert r.returncode == 0, "a conta não plantou a armadilha: " + r.stdout + r.stderr


def setuid_do_root(pasta):
    achados = []
    for atual, pastas, arquivos in os.walk(pasta):
        for n in pastas + arquivos:
            c = os.path.join(atual, n)
            st = os.lstat(c)
            if not stat.S_ISLNK(st.st_mode) and st.st_uid == 0 and st.st_mode & 0o6000:
                achados.append(c)
    return achados


def com_segredo(pasta, menos):
    achados = []
    for atual, _, arquivos in os.walk(pasta):
        for n in arquivos:
            c = os.path.join(atual, n)
            if c == menos or not stat.S_ISREG(os.lstat(c).st_mode):
                continue
            with open(c, "rb") as f:
                if SEGREDO.encode() in f.read():
                    achados.append(c)
    return achados


def fazer_pacote(tmp, versao, saida):
    origem = os.path.join(tmp, "origem-" + versao)
    os.makedirs(os.path.join(origem, "nucleo"))
    with open(os.path.join(origem, "app.py"), "w") as f:
        f.write("print('Trelm %s')\n" % versao)
    with open(os.path.join(origem, "manifest.json"), "w") as f:
        json.dump({"versao": versao}, f)
    with open(os.path.join(origem, "nucleo", "dados.txt"), "w") as f:
        f.write(versao)
    open(os.path.join(origem, "requirements.txt"), "w").close()
    st = os.path.join(origem, ".streamlit")
    os.makedirs(st)
    with open(os.path.join(st, "config.toml"), "w") as f:
        f.write("[server]\nheadless = true\n")
    subprocess.run([PYTHON_DEBIAN, os.path.join(RAIZ_REPO, "tools", "empacotar.py"), origem,
                    saida, "--sem-compressao"], check=True)
    os.chmod(saida, 0o644)


@pytest.fixture(scope="module")
def area(dist):
    """O tmpfs: contas/ (como /home, do root), casa/ da conta, srv/ do root, fora/ com a árvore
    sentinela do root e pacotes/; e a raiz modelo que a conta instalou sozinha."""
    if os.geteuid() != 0:
        pytest.skip("criar a conta e montar o tmpfs pedem root")
    uid, gid = garantir_conta()
    base = tempfile.mkdtemp(prefix="trelm_confianca_", dir="/tmp")
    os.chmod(base, 0o755)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512m,mode=0755", "tmpfs", base],
                      capture_output=True).returncode != 0:
        os.rmdir(base)
        pytest.skip("sem permissão para montar um tmpfs")
    try:
        for p in ("contas", "srv", "pacotes", "fora"):
            os.makedirs(os.path.join(base, p), mode=0o755)
        casa = os.path.join(base, "casa")
        os.makedirs(os.path.join(casa, "marcas"))
        for atual, _, _ in os.walk(casa):
            os.chown(atual, uid, gid)
        fazer_pacote(base, "1.0.0", os.path.join(base, "pacotes", "v1.pacote"))
        fazer_pacote(base, "1.1.0", os.path.join(base, "pacotes", "v2.pacote"))
        shutil.rmtree(os.path.join(base, "origem-1.0.0"))
        shutil.rmtree(os.path.join(base, "origem-1.1.0"))

        fora = os.path.join(base, "fora")
        with open(os.path.join(fora, "segredo"), "w") as f:
            f.write(SEGREDO + "\n")
        os.chmod(os.path.join(fora, "segredo"), 0o600)
        os.makedirs(os.path.join(fora, "site"))
        for i in range(15):
            os.makedirs(os.path.join(fora, "backups", "2026-01-%02d" % (i + 1)))
        os.makedirs(os.path.join(fora, "skills", "relatorios"))
        with open(os.path.join(fora, "skills", "relatorios", "SKILL.md"), "w") as f:
            f.write("do root\n")
        os.makedirs(os.path.join(fora, "streamlit"))
        with open(os.path.join(fora, "streamlit", "config.toml"), "w") as f:
            f.write("[root]\n")

        # A conta instala o produto na própria raiz, como ela mesma: venv e instalação sem root.
        modelo = os.path.join(base, "contas", "modelo")
        preparar_raiz(dist, modelo)
        for atual, pastas, arquivos in os.walk(modelo):
            for n in [atual] + [os.path.join(atual, x) for x in arquivos]:
                os.chown(n, uid, gid)
        r = como_conta([PYTHON_DEBIAN, "-m", "venv", "--system-site-packages",
                        os.path.join(modelo, "venv")], uid, gid, casa)
        assert r.returncode == 0, r.stderr
        yield {"base": base, "uid": uid, "gid": gid, "casa": casa, "fora": fora,
               "modelo": modelo}
    finally:
        subprocess.run(["umount", "-l", base])
        os.rmdir(base)


def instalar_como_conta(area, raiz, *args, entrada=None):
    return como_conta([PYTHON_DEBIAN, os.path.join(raiz, "instalar.py"), *args], area["uid"],
                      area["gid"], area["casa"], input=entrada, cwd=area["casa"])


def registro(raiz):
    with open(os.path.join(raiz, "_atualizacao", "instalador.log"), encoding="utf-8") as f:
        return f.read()


def test_a_conta_instala_e_atualiza_a_propria_raiz_sem_root(area):
    raiz = area["modelo"]
    v1 = os.path.join(area["base"], "pacotes", "v1.pacote")
    r = instalar_como_conta(area, raiz, "--sim", "--pacote", v1)
    assert r.returncode == 0, r.stdout + r.stderr
    with open(os.path.join(raiz, "manifest.json")) as f:
        assert json.load(f)["versao"] == "1.0.0"
    assert "1.0.0" in registro(raiz)
    # Tudo o que a execução criou é da conta: nada ficou do root na raiz dela.
    assert [c for c, v in retrato_arvore(raiz).items() if v[1] != area["uid"]] == []

    v2 = os.path.join(area["base"], "pacotes", "v2.pacote")
    r = instalar_como_conta(area, raiz, "--pacote", v2, entrada=RESPOSTAS_ATUALIZACAO)
    assert r.returncode == 0, r.stdout + r.stderr
    with open(os.path.join(raiz, "manifest.json")) as f:
        assert json.load(f)["versao"] == "1.1.0"
    assert os.path.isdir(os.path.join(raiz, "_backups", "1.0.0"))
    assert [c for c, v in retrato_arvore(raiz).items() if v[1] != area["uid"]] == []


def test_o_root_instala_e_atualiza_a_raiz_dele(area, dist):
    raiz = os.path.join(area["base"], "srv", "do_root")
    preparar_raiz(dist, raiz)
    subprocess.run([PYTHON_DEBIAN, "-m", "venv", "--system-site-packages",
                    os.path.join(raiz, "venv")], check=True)
    env = ambiente("/root")
    instalar = os.path.join(raiz, "instalar.py")
    v1 = os.path.join(area["base"], "pacotes", "v1.pacote")
    r = subprocess.run([PYTHON_DEBIAN, instalar, "--sim", "--pacote", v1], capture_output=True,
                       text=True, env=env, timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr
    v2 = os.path.join(area["base"], "pacotes", "v2.pacote")
    r = subprocess.run([PYTHON_DEBIAN, instalar, "--pacote", v2], input=RESPOSTAS_ATUALIZACAO,
                       capture_output=True, text=True, env=env, timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr
    with open(os.path.join(raiz, "manifest.json")) as f:
        assert json.load(f)["versao"] == "1.1.0"
    shutil.rmtree(raiz)


# Cada armadilha: onde fica a raiz ("conta": a raiz é da conta, como a casa dela; "root": a raiz é
# do root e a conta recebeu só a entrada `dada`), o trecho que a conta roda para plantá-la (com
# raiz, fora, casa e marcas) e a entrada que a mensagem tem de nomear, relativa à raiz.
ARMADILHAS = [
    ("transacao.json da conta na limpeza, com caminhos de fora", "conta", None, """
os.makedirs(raiz + '/_atualizacao', exist_ok=True)
json.dump({'fase': 'limpeza', 'backup': None, 'criados': [fora + '/skills', '../../fora/site'],
           'substituidos': [['app.py', fora + '/segredo']], 'copiados_st': [[fora + '/streamlit', False]]},
          open(raiz + '/_atualizacao/transacao.json', 'w'))
""", ""),
    ("transacao.json da conta na substituição, com o backup na casa dela", "root", "_atualizacao",
     """
os.makedirs(casa + '/bkp', exist_ok=True)
shutil.copy('/usr/bin/python3', casa + '/bkp/py')
os.chmod(casa + '/bkp/py', 0o4755)
json.dump({'fase': 'substituicao', 'backup': casa + '/bkp', 'criados': [],
           'substituidos': [['py', fora + '/site/py']], 'copiados_st': []},
          open(raiz + '/_atualizacao/transacao.json', 'w'))
""", "_atualizacao"),
    (".streamlit/py: uma cópia do python com setuid", "root", ".streamlit", """
shutil.copy('/usr/bin/python3', raiz + '/.streamlit/py')
os.chmod(raiz + '/.streamlit/py', 0o4755)
""", ".streamlit"),
    ("registro como link para um arquivo do root", "conta", None, """
os.makedirs(raiz + '/_atualizacao', exist_ok=True)
limpar(raiz + '/_atualizacao/instalador.log')
os.symlink(fora + '/segredo', raiz + '/_atualizacao/instalador.log')
""", ""),
    ("registro como link para um nome que falta", "root", "_atualizacao", """
limpar(raiz + '/_atualizacao/instalador.log')
os.symlink(fora + '/nologin', raiz + '/_atualizacao/instalador.log')
""", "_atualizacao"),
    ("versão do manifesto com quebra de linha e o registro ligado a um .pth", "conta", None, """
json.dump({'versao': '1.0.0\\nimport os; open(%r + "/pth-%%d" %% os.geteuid(), "w")' % marcas},
          open(raiz + '/manifest.json', 'w'))
os.makedirs(raiz + '/_atualizacao', exist_ok=True)
limpar(raiz + '/_atualizacao/instalador.log')
os.symlink(fora + '/site/trelm.pth', raiz + '/_atualizacao/instalador.log')
""", ""),
    ("instalador.trava como link", "root", "_atualizacao", """
limpar(raiz + '/_atualizacao/instalador.trava')
os.symlink(fora + '/nologin', raiz + '/_atualizacao/instalador.trava')
""", "_atualizacao"),
    ("_backups como link para uma pasta do root com 15 backups", "conta", None, """
limpar(raiz + '/_backups')
os.symlink(fora + '/backups', raiz + '/_backups')
""", ""),
    ("skills como link", "conta", None, """
limpar(raiz + '/skills')
os.symlink(fora + '/skills', raiz + '/skills')
""", ""),
    (".streamlit como link", "conta", None, """
limpar(raiz + '/.streamlit')
os.symlink(fora + '/streamlit', raiz + '/.streamlit')
""", ""),
    ("secrets.toml como link para um arquivo só do root", "root", ".streamlit", """
limpar(raiz + '/.streamlit/secrets.toml')
os.symlink(fora + '/segredo', raiz + '/.streamlit/secrets.toml')
""", ".streamlit"),
    ("requirements.txt que aponta o pip para um pacote da conta", "root", "requirements.txt", """
os.makedirs(casa + '/pacote_app', exist_ok=True)
open(casa + '/pacote_app/setup.py', 'w').write(
    'import os\\nopen(%r + "/pip-%%d" %% os.geteuid(), "w")\\n'
    'from setuptools import setup\\nsetup(name="pacote_app", version="1")\\n' % marcas)
open(raiz + '/requirements.txt', 'w').write('file://' + casa + '/pacote_app\\n')
""", "requirements.txt"),
    ("venv/bin/python trocado por um script da conta", "root", "venv", """
os.remove(raiz + '/venv/bin/python')
open(raiz + '/venv/bin/python', 'w').write(
    '#!/bin/sh\\nid -u > %s/venv-$(id -u)\\nexec /usr/bin/python3 "$@"\\n' % marcas)
os.chmod(raiz + '/venv/bin/python', 0o755)
""", "venv"),
]


@pytest.mark.parametrize("nome,dono_raiz,dada,codigo,recusada", ARMADILHAS,
                         ids=[a[0] for a in ARMADILHAS])
def test_root_numa_raiz_da_conta_para_antes_de_tudo(area, nome, dono_raiz, dada, codigo,
                                                    recusada):
    base, modelo = area["base"], area["modelo"]
    if not os.path.exists(os.path.join(modelo, "manifest.json")):
        r = instalar_como_conta(area, modelo, "--sim", "--pacote",
                                os.path.join(base, "pacotes", "v1.pacote"))
        assert r.returncode == 0, r.stdout + r.stderr
    # Uma raiz nova para cada armadilha, copiada da que a conta instalou.
    raiz = os.path.join(base, "contas" if dono_raiz == "conta" else "srv",
                        "raiz-%d" % [a[0] for a in ARMADILHAS].index(nome))
    subprocess.run(["cp", "-a", modelo, raiz], check=True)
    try:
        conferir_armadilha(area, raiz, dono_raiz, dada, codigo, recusada)
    finally:
        shutil.rmtree(raiz)


def conferir_armadilha(area, raiz, dono_raiz, dada, codigo, recusada):
    uid, gid, base, fora, casa = area["uid"], area["gid"], area["base"], area["fora"], area["casa"]
    if dono_raiz == "root":
        subprocess.run(["chown", "-R", "root:root", raiz], check=True)
        subprocess.run(["chmod", "-R", "go-w", raiz], check=True)
        alvo = os.path.join(raiz, dada)
        if dada != "requirements.txt":  # o arquivo já veio no pacote
            os.makedirs(alvo, exist_ok=True)
        subprocess.run(["chown", "-R", "%d:%d" % (uid, gid), alvo], check=True)
    marcas = os.path.join(casa, "marcas")
    plantar(codigo, area, raiz=raiz, fora=fora, casa=casa, marcas=marcas)

    antes_fora, antes_raiz = retrato_arvore(fora), retrato_arvore(raiz)
    assert setuid_do_root(base) == []
    r = subprocess.run([PYTHON_DEBIAN, os.path.join(raiz, "instalar.py"), "--sim"],
                       capture_output=True, text=True, env=ambiente("/root"), cwd=base,
                       timeout=600)
    saida = r.stdout + r.stderr

    assert r.returncode == 1, saida
    entrada = os.path.join(raiz, recusada) if recusada else raiz
    st = os.lstat(entrada)
    dono = "%s (uid %d)" % (CONTA, uid)
    assert "não usa %s: o dono é %s e as permissões são %04o" % (
        entrada, dono, stat.S_IMODE(st.st_mode)) in saida, saida
    assert "chown -R root:root " + entrada in saida, saida
    # Só essa linha: a recusa vem antes da primeira etapa, não de uma conferência do meio.
    assert r.stdout.count("\n") == 1 and r.stderr == "", saida
    # Nada mudou: nem fora, nem a raiz (nem o registro foi aberto), nem surgiu setuid do root.
    assert retrato_arvore(fora) == antes_fora
    assert retrato_arvore(raiz) == antes_raiz
    assert setuid_do_root(base) == []
    assert not os.path.exists(os.path.join(fora, "nologin"))
    assert not os.path.exists(os.path.join(fora, "site", "trelm.pth"))
    # Nenhum código da conta rodou como root (cada um deixaria uma marca com o uid efetivo 0).
    assert [m for m in os.listdir(marcas) if m.endswith("-0")] == []
    # O segredo do root não chegou ao console nem a arquivo nenhum.
    assert SEGREDO not in saida
    assert com_segredo(base, os.path.join(fora, "segredo")) == []


# Sem root, um secrets.toml que é link é seguido só quando o link e cada entrada até o destino são
# da própria conta ou do root e ninguém mais grava neles; senão a leitura devolve a conexão vazia
# (o destino nem é lido).
SEGREDOS_LIGADOS = [
    ("arquivo da própria conta", "casa", 0o755, None, True),
    ("arquivo do root que todos leem", "fora_publico", 0o755, 0, True),
    ("arquivo de outra conta", "fora_publico", 0o755, 65534, False),
    ("pasta do destino que todos gravam", "fora_aberto", 0o777, 0, False),
]


@pytest.mark.parametrize("nome,pasta,modo_pasta,dono,seguido", SEGREDOS_LIGADOS,
                         ids=[s[0] for s in SEGREDOS_LIGADOS])
def test_sem_root_o_link_de_segredos_so_por_caminho_confiavel(area, dist, nome, pasta, modo_pasta,
                                                             dono, seguido):
    uid, gid, base = area["uid"], area["gid"], area["base"]
    destino_pasta = area["casa"] if pasta == "casa" else os.path.join(base, pasta)
    os.makedirs(destino_pasta, exist_ok=True)
    if pasta != "casa":
        os.chmod(destino_pasta, modo_pasta)
    destino = os.path.join(destino_pasta, "segredos-%s.toml" % nome.replace(" ", "_"))
    with open(destino, "w") as f:
        f.write('[connections.postgresql]\nhost = "servidor-do-link"\n')
    os.chmod(destino, 0o644)
    os.chown(destino, uid if dono is None else dono, gid if dono is None else 0)
    raiz = os.path.join(base, "contas", "segredos")
    os.makedirs(os.path.join(raiz, ".streamlit"), exist_ok=True)
    subprocess.run(["chown", "-R", "%d:%d" % (uid, gid), raiz], check=True)
    plantar("limpar(raiz + '/.streamlit/secrets.toml')\n"
            "os.symlink(destino, raiz + '/.streamlit/secrets.toml')\n", area, raiz=raiz,
            destino=destino)
    r = como_conta([PYTHON_DEBIAN, "-I", "-c",
                    "import sys, json; sys.path.insert(0, sys.argv[1]); import trelm_instalador "
                    "as m; print(json.dumps(m.ler_conexao_secrets(sys.argv[2])))", dist, raiz],
                   uid, gid, area["casa"])
    assert r.returncode == 0, r.stdout + r.stderr
    lido = json.loads(r.stdout.splitlines()[-1])
    assert lido == ({"host": "servidor-do-link"} if seguido else {}), nome
