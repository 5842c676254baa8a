"""O que uma execução diz a quem a lê depois, pelo instalar.py numa raiz de verdade: o pacote dado
e não usado numa raiz instalada, o interpretador do resumo final, o cryptography que não se instala
no ambiente virtual (a causa, o comando e o fim do pip no registro), o pip das dependências que
falha e o registro que não pôde ser gravado (o arquivo de outra conta, um disco só para leitura)."""
import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile

import pytest

from conftest import PYTHON_DEBIAN, preparar_raiz, rodar_instalar, tmpfs_proprio

AQUI = os.path.dirname(os.path.abspath(__file__))
FONTES = os.environ.get("TRELM_FONTES", os.path.abspath(os.path.join(AQUI, "..", "..")))
sys.path.insert(0, os.path.join(FONTES, "tools"))

# Os números dos textos usados aqui (a tabela do módulo).
BANNER, TITULO_FINAL, PYTHON_DO_VENV, ONDE_ESTA_LOG = 55, 405, 129, 424
REQUIREMENTS_FALHARAM = 206
PACOTE_NAO_USADO, REGISTRO_NAO_GRAVADO, RESUMO_INTERPRETADOR = 519, 520, 521
CRYPTOGRAPHY_NO_VENV, DICA_SISTEMA, CAUSA_SEM_PIP, CAUSA_SEM_INDICE = 522, 523, 524, 525
FILHO_ULTIMAS_LINHAS = 530


def ambiente(**extra):
    """Sem rede: o pip vai a um índice numa porta fechada local, sem os pacotes da máquina."""
    env = dict(os.environ)
    for nome in ("TRELM_PG_SENHA", "PIP_NO_INDEX", "PIP_FIND_LINKS"):
        env.pop(nome, None)
    env.update({"https_proxy": "http://127.0.0.1:9", "HTTPS_PROXY": "http://127.0.0.1:9",
                "http_proxy": "http://127.0.0.1:9", "HTTP_PROXY": "http://127.0.0.1:9",
                "no_proxy": "", "NO_PROXY": "", "PIP_INDEX_URL": "http://127.0.0.1:9/simple",
                # Uma tentativa: com nenhuma, o pip nem diz que a conexão falhou.
                "PIP_RETRIES": "1", "PIP_DISABLE_PIP_VERSION_CHECK": "1"})
    env.update(extra)
    return env


def registro(raiz):
    with open(os.path.join(raiz, "_atualizacao", "instalador.log"), encoding="utf-8") as f:
        return f.read()


def antes_do_valor(modelo, *valores):
    """O texto de um modelo até o lugar do primeiro valor que falta (marcado com \\0)."""
    return (modelo % (valores + ("\0",))).split("\0")[0]


def venv(pasta, *opcoes):
    subprocess.run([PYTHON_DEBIAN, "-m", "venv", *opcoes, pasta], check=True, timeout=300)
    return os.path.join(pasta, "bin", "python")


def instalada(dist, raiz):
    instalar = preparar_raiz(dist, raiz)
    with open(os.path.join(raiz, "manifest.json"), "w") as f:
        f.write('{"versao": "1.0.0"}')
    return instalar


def com_pacote(dist, raiz, requisitos=""):
    """Uma raiz nova com o pacote dela (feito com a chave da compilação de `dist`)."""
    import empacotar
    instalar = preparar_raiz(dist, raiz)
    origem = raiz + "-origem"
    os.makedirs(os.path.join(origem, "nucleo"))
    with open(os.path.join(origem, "app.py"), "w") as f:
        f.write("print('Trelm')\n")
    with open(os.path.join(origem, "manifest.json"), "w") as f:
        f.write('{"versao": "2.0.0"}')
    with open(os.path.join(origem, "requirements.txt"), "w") as f:
        f.write(requisitos)
    empacotar.empacotar(origem, os.path.join(raiz, "trelm-linux.pacote"), empacotar.chave_padrao())
    return instalar


def resumo(saida, textos):
    """As linhas do resumo final (depois do banner da etapa 8)."""
    linhas = saida.splitlines()
    return linhas[linhas.index(textos[BANNER] % (8, textos[TITULO_FINAL])):]


@pytest.mark.parametrize("caso", ["pacote dado, outro python", "sem pacote, venv"])
def test_raiz_instalada_sem_perguntas(dist, tmp_path, textos, caso, monkeypatch):
    """--sim numa raiz instalada fica no padrão do menu (só configurar): um --pacote dado é dito
    não usado, com o modo de atualizar; o resumo só diz "ambiente virtual" para um."""
    monkeypatch.setenv("TRELM_DIST", dist)
    raiz = str(tmp_path / "raiz")
    instalar = instalada(dist, raiz)
    if caso.startswith("pacote"):
        py, args = PYTHON_DEBIAN, ["--pacote", "p/v2.pacote"]
    else:
        py, args = venv(str(tmp_path / "py"), "--system-site-packages"), []
    r = rodar_instalar(instalar, "--sim", "--python", py, *args, env=ambiente(), cwd=tmp_path,
                       stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stdout[-4000:] + r.stderr
    log = registro(raiz)
    nao_usado = textos[PACOTE_NAO_USADO] % "p/v2.pacote"
    assert "opção 2" in nao_usado and "sem --sim" in nao_usado  # o texto diz como atualizar
    if args:
        assert nao_usado in r.stdout.splitlines()
        assert "] " + nao_usado + "\n" in log
    else:
        assert antes_do_valor(textos[PACOTE_NAO_USADO]) not in r.stdout + log
    fim = resumo(r.stdout, textos)
    do_venv, do_produto = textos[PYTHON_DO_VENV] % py, textos[RESUMO_INTERPRETADOR] % py
    assert (do_venv in fim, do_produto in fim) == ((False, True) if args else (True, False)), fim


def falha_do_cryptography(raiz, r, textos, venv_pasta, causa):
    """A mensagem do fim da execução para o ambiente virtual: a causa e o comando de pip."""
    comando = "%s -m pip install cryptography" % os.path.join(venv_pasta, "bin", "python")
    linhas = r.stdout.splitlines()
    log = os.path.join(raiz, "_atualizacao", "instalador.log")
    assert linhas[-1] == textos[ONDE_ESTA_LOG] % log, r.stdout[-3000:]
    mensagem = linhas[-2]
    assert mensagem.startswith(textos[CRYPTOGRAPHY_NO_VENV] % (venv_pasta, causa, comando))
    assert "Use um venv" not in mensagem
    return mensagem, comando


@pytest.mark.parametrize("com_pip", [False, True], ids=["venv sem pip", "índice inalcançável"])
def test_cryptography_que_nao_se_instala_no_venv(dist, tmp_path, textos, com_pip, monkeypatch):
    """O ambiente virtual da raiz (o recomendado) sem o cryptography e sem como instalá-lo: a
    mensagem dá a causa e o comando à mão; o registro, o código e as últimas linhas do pip."""
    monkeypatch.setenv("TRELM_DIST", dist)
    raiz = str(tmp_path / "raiz")
    instalar = com_pacote(dist, raiz)
    pasta = os.path.join(raiz, "venv")
    venv(pasta, *([] if com_pip else ["--without-pip"]))
    r = rodar_instalar(instalar, "--sim", env=ambiente(), cwd=tmp_path, stdin=subprocess.DEVNULL)
    assert r.returncode == 1, r.stdout[-4000:] + r.stderr
    causa = textos[CAUSA_SEM_INDICE] if com_pip else textos[CAUSA_SEM_PIP]
    mensagem, comando = falha_do_cryptography(raiz, r, textos, pasta, causa)
    dica = textos[DICA_SISTEMA] % (PYTHON_DEBIAN, pasta)
    assert mensagem.endswith(" " + dica) == com_pip, mensagem
    log = registro(raiz)
    fim = log.find(textos[FILHO_ULTIMAS_LINHAS] % (comando, 1))
    assert fim >= 0, log[-3000:]
    esperado = "Failed to establish a new connection" if com_pip else "No module named pip"
    assert re.search(r"\n    .*" + esperado, log[fim:]), log[fim:]
    assert not os.path.exists(os.path.join(raiz, "app.py"))  # nada foi instalado


def test_dependencias_que_falham_deixam_o_fim_do_pip_no_registro(dist, tmp_path, textos,
                                                                 monkeypatch):
    monkeypatch.setenv("TRELM_DIST", dist)
    raiz = str(tmp_path / "raiz")
    instalar = com_pacote(dist, raiz, "trelm-pacote-que-nao-existe==1.0\n")
    venv(os.path.join(raiz, "venv"), "--system-site-packages")
    r = rodar_instalar(instalar, "--sim", env=ambiente(), cwd=tmp_path, stdin=subprocess.DEVNULL)
    assert r.returncode == 1, r.stdout[-4000:] + r.stderr
    assert textos[REQUIREMENTS_FALHARAM] % 1 in r.stdout.splitlines()
    # O pip passou pelo console como antes...
    assert "trelm-pacote-que-nao-existe" in r.stdout
    log = registro(raiz)
    comando = "%s -m pip install -r %s" % (os.path.join(raiz, "venv", "bin", "python"),
                                           os.path.join(raiz, "requirements.txt"))
    fim = log.find(textos[FILHO_ULTIMAS_LINHAS] % (comando, 1))
    assert fim >= 0, log[-3000:]
    # ...e o registro guarda o fim dele antes do código, não só "código 1".
    trecho = log[fim:log.find(textos[REQUIREMENTS_FALHARAM] % 1, fim)]
    assert re.search(r"\n    ERROR: .*trelm-pacote-que-nao-existe", trecho), trecho


@pytest.fixture(scope="module")
def conta_comum():
    """A conta sem privilégios dos testes (criada aqui quando falta)."""
    if os.geteuid() != 0:
        pytest.skip("criar e usar outra conta pede root")
    if subprocess.run(["id", "trelm_app"], capture_output=True).returncode != 0:
        subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
                        "trelm_app"], capture_output=True)
    return pwd.getpwnam("trelm_app")


@pytest.fixture
def pasta_publica():
    """Uma pasta que a outra conta alcança (a de tmp_path fica sob uma pasta só do root)."""
    pasta = tempfile.mkdtemp(prefix="trelm-registro-", dir="/tmp")
    os.chmod(pasta, 0o755)
    yield pasta
    shutil.rmtree(pasta, ignore_errors=True)


@pytest.fixture
def pasta_so_leitura(tmp_path):
    yield from tmpfs_proprio(tmp_path / "ro", "size=8m,mode=0755")


def test_registro_que_nao_foi_gravado_nao_e_anunciado(dist, textos, conta_comum, pasta_publica,
                                                     pasta_so_leitura):
    """O fim de uma execução que parou só aponta o registro quando ele tem a execução: um registro
    de outra conta (0600) ou num disco só para leitura é dito não gravado."""
    casos = []
    # Como a conta comum, numa raiz dela com o registro de outra (do root, só para o dono).
    raiz = os.path.join(pasta_publica, "raiz")
    instalada(dist, raiz)
    os.makedirs(os.path.join(raiz, "_atualizacao"))
    for d, _, arquivos in os.walk(raiz):
        for n in [d] + [os.path.join(d, a) for a in arquivos]:
            os.chown(n, conta_comum.pw_uid, conta_comum.pw_gid)
    log = os.path.join(raiz, "_atualizacao", "instalador.log")
    with open(log, "w") as f:
        f.write("do root\n")
    os.chmod(log, 0o600)
    casos.append((raiz, ["runuser", "-u", "trelm_app", "--"]))
    # Como root, numa raiz que passou a ser só para leitura.
    raiz_ro = os.path.join(str(pasta_so_leitura), "raiz")
    instalada(dist, raiz_ro)
    os.makedirs(os.path.join(raiz_ro, "_atualizacao"))
    subprocess.run(["mount", "-o", "remount,ro", str(pasta_so_leitura)], check=True)
    casos.append((raiz_ro, []))

    for raiz, como in casos:
        log = os.path.join(raiz, "_atualizacao", "instalador.log")
        antes = open(log).read() if os.path.exists(log) else None
        r = subprocess.run(como + [PYTHON_DEBIAN, os.path.join(raiz, "instalar.py"), "--sim",
                                   "--python", "/nao/existe/python3"],
                           capture_output=True, text=True, timeout=300, env=ambiente(),
                           cwd="/", stdin=subprocess.DEVNULL)
        assert r.returncode == 1, (raiz, r.stdout[-3000:], r.stderr)
        linhas = r.stdout.splitlines()
        assert linhas[-1] == textos[REGISTRO_NAO_GRAVADO] % log, r.stdout[-3000:]
        assert antes_do_valor(textos[ONDE_ESTA_LOG]) not in r.stdout
        assert (open(log).read() if os.path.exists(log) else None) == antes
