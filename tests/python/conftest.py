"""Bases comuns dos testes de ponta a ponta: a pasta dist com o módulo compilado, os
interpretadores da máquina e a execução do instalar.py num processo filho."""
import glob
import hashlib
import json
import os
import shutil
import signal
import stat
import subprocess

import pytest

DIST_PADRAO = "/work/main/build/dist"
PYTHON_DEBIAN = "/usr/bin/python3"


def pasta_dist():
    return os.environ.get("TRELM_DIST", DIST_PADRAO)


def arquivo_modulo(dist):
    achados = glob.glob(os.path.join(dist, "trelm_instalador*.so")) + glob.glob(
        os.path.join(dist, "trelm_instalador*.pyd"))
    return achados[0] if achados else None


@pytest.fixture(scope="session")
def dist():
    """A pasta com o módulo e o instalar.py (TRELM_DIST, ou build/dist do repositório)."""
    d = pasta_dist()
    if not arquivo_modulo(d) or not os.path.exists(os.path.join(d, "instalar.py")):
        pytest.fail(f"módulo ou instalar.py ausente em {d}: compile antes (cmake --build)")
    return d


@pytest.fixture(scope="session")
def modulo(dist):
    """Caminho do arquivo do módulo compilado."""
    return arquivo_modulo(dist)


def _funciona(py):
    try:
        return subprocess.run([py, "-c", "pass"], capture_output=True, timeout=60).returncode == 0
    except OSError:
        return False


def achar_python(versao):
    """pythonX.Y no PATH (quando funciona: um shim do pyenv pode não ter a versão ativa), senão
    o X.Y instalado pelo pyenv."""
    nome = "python" + versao
    p = shutil.which(nome)
    if p and _funciona(p):
        return p
    raiz = None
    try:
        raiz = subprocess.run(["pyenv", "root"], capture_output=True, text=True,
                              timeout=60).stdout.strip()
    except OSError:
        pass
    raiz = raiz or os.path.expanduser("~/.pyenv")
    for p in sorted(glob.glob(os.path.join(raiz, "versions", versao + ".*", "bin", nome)),
                    reverse=True):
        if _funciona(p):
            return p
    return None


def achar_python312():
    return achar_python("3.12")


# As versões do CPython em que o módulo tem de carregar (a ABI estável vale da 3.11 em diante).
VERSOES_PYTHON = ["3.11", "3.12", "3.13"]


@pytest.fixture(scope="session", params=VERSOES_PYTHON)
def python_da_matriz(request):
    """Cada CPython da matriz; a falta de um é falha, não teste pulado."""
    p = achar_python(request.param)
    if not p:
        pytest.fail(f"CPython {request.param} não encontrado (nem no PATH nem no pyenv)")
    return p


@pytest.fixture(scope="session", params=VERSOES_PYTHON + ["debian"])
def python_carregador(request):
    """Cada CPython da matriz e o do Debian (o que tem os pacotes do sistema)."""
    if request.param == "debian":
        return PYTHON_DEBIAN
    p = achar_python(request.param)
    if not p:
        pytest.fail(f"CPython {request.param} não encontrado (nem no PATH nem no pyenv)")
    return p


@pytest.fixture(scope="session")
def python312():
    p = achar_python312()
    if not p:
        pytest.fail("CPython 3.12 não encontrado (nem python3.12 no PATH nem no pyenv)")
    return p


def sigint_padrao():
    """Para preexec_fn: o filho volta a morrer/ser interrompido pelo SIGINT, mesmo quando o
    teste roda com o SIGINT ignorado (processo em segundo plano de um shell não interativo)."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


@pytest.fixture(scope="session")
def textos(dist, python312):
    """_QV_P lido do módulo compilado, para os testes compararem com o texto certo."""
    r = subprocess.run(
        [python312, "-I", "-c",
         "import sys, json; sys.path.insert(0, sys.argv[1]); import trelm_instalador as m; "
         "sys.stdout.write(json.dumps(m._QV_P))", dist],
        capture_output=True, timeout=60, check=True)
    return json.loads(r.stdout)


def retrato_arvore(pasta, com_a_pasta=False):
    """Caminho relativo -> (tipo, dono, grupo, bits, SHA-256 do conteúdo ou destino do link) de
    tudo abaixo de `pasta`, sem seguir links; com `com_a_pasta`, também a própria pasta (".")."""
    r = {}
    for atual, pastas, arquivos in os.walk(pasta):
        nomes = pastas + arquivos
        if com_a_pasta and atual == pasta:
            nomes = ["."] + nomes
        for n in nomes:
            c = os.path.normpath(os.path.join(atual, n))
            st = os.lstat(c)
            if stat.S_ISLNK(st.st_mode):
                dado = os.readlink(c)
            elif stat.S_ISREG(st.st_mode):
                with open(c, "rb") as f:
                    dado = hashlib.sha256(f.read()).hexdigest()
            else:
                dado = None
            r[os.path.relpath(c, pasta)] = (stat.S_IFMT(st.st_mode), st.st_uid, st.st_gid,
                                            stat.S_IMODE(st.st_mode), dado)
    return r


def tmpfs_proprio(pasta, opcoes):
    """Monta em `pasta` (criada aqui) um tmpfs só de um teste, com as opções do mount; pula o
    teste quando não se pode montar (os testes rodam como root). Gerador para uma fixture: dá
    `pasta` como veio (texto ou Path) e desmonta no fim."""
    os.makedirs(pasta, exist_ok=True)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", opcoes, "tmpfs", str(pasta)],
                      capture_output=True).returncode != 0:
        pytest.skip("sem permissão para montar um tmpfs (os testes rodam como root)")
    yield pasta
    subprocess.run(["umount", "-l", str(pasta)], check=True)


def preparar_raiz(dist, raiz):
    """Copia o instalar.py e o módulo para a pasta raiz de um produto; devolve o instalar.py."""
    os.makedirs(raiz, exist_ok=True)
    shutil.copy2(os.path.join(dist, "instalar.py"), raiz)
    shutil.copy2(arquivo_modulo(dist), raiz)
    return os.path.join(raiz, "instalar.py")


def rodar_instalar(instalar, *args, python=None, entrada=None, env=None, cwd=None,
                   timeout=600, **kw):
    """Roda o instalar.py como uma pessoa rodaria e devolve o CompletedProcess (texto)."""
    ambiente = dict(os.environ if env is None else env)
    return subprocess.run([python or PYTHON_DEBIAN, instalar, *args], input=entrada,
                          capture_output=True, text=True, env=ambiente, cwd=cwd,
                          timeout=timeout, preexec_fn=sigint_padrao, **kw)


def iniciar_instalar(instalar, *args, python=None, env=None, cwd=None, **kw):
    """Como rodar_instalar, mas devolve o Popen (para mandar SIGINT ou conversar)."""
    ambiente = dict(os.environ if env is None else env)
    return subprocess.Popen([python or PYTHON_DEBIAN, instalar, *args], env=ambiente, cwd=cwd,
                            preexec_fn=sigint_padrao, **kw)
