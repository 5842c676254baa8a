"""Os comandos do README como quem chega os dá: scripts/executar.sh sem a raiz e de outra pasta com
caminhos relativos, a configuração de scripts/testar.sh depois de uma compilação sem os testes, as
fases que não rodam teste nenhum e o módulo de build/dist, que vai para as raízes dos produtos."""
import os
import shutil
import subprocess
import sys

import pytest

from conftest import PYTHON_DEBIAN, arquivo_modulo

AQUI = os.path.dirname(os.path.abspath(__file__))
FONTES = os.environ.get("TRELM_FONTES", os.path.abspath(os.path.join(AQUI, "..", "..")))
sys.path.insert(0, os.path.join(FONTES, "tools"))

# Nenhum teste fala com a rede: um download que escapasse bateria numa porta fechada local.
SEM_REDE = {"https_proxy": "http://127.0.0.1:9", "HTTPS_PROXY": "http://127.0.0.1:9",
            "http_proxy": "http://127.0.0.1:9", "HTTP_PROXY": "http://127.0.0.1:9",
            "no_proxy": "", "NO_PROXY": "", "PIP_NO_INDEX": "1"}


def ambiente(**extra):
    env = dict(os.environ)
    env.pop("TRELM_PG_SENHA", None)
    env.update(SEM_REDE)
    env.update(extra)
    return env


def bash(script, *args, cwd, timeout=900, env=None):
    return subprocess.run(["bash", os.path.join(FONTES, "scripts", script), *args], cwd=cwd,
                          capture_output=True, text=True, timeout=timeout,
                          env=env or ambiente(), stdin=subprocess.DEVNULL)


@pytest.mark.parametrize("args", [[], ["--sim"], ["--destino", ""], ["--destino="], ["--dest="],
                                  ["--pacote", "p.pacote", "--sim"]])
def test_executar_sem_a_raiz_mostra_o_uso_e_para(tmp_path, args):
    """Sem --destino a raiz seria build/dist, a pasta que vai para as raízes: o script para antes
    do apt-get e da compilação."""
    r = bash("executar.sh", *args, cwd=tmp_path, timeout=60)
    assert r.returncode == 2, r.stdout + r.stderr
    assert r.stderr.startswith("uso: bash scripts/executar.sh --destino PASTA"), r.stderr
    assert "--destino a pasta raiz do produto" in r.stderr
    assert r.stdout == ""  # nem o título das dependências: nada começou
    assert os.listdir(tmp_path) == []


def compilado():
    """A compilação que scripts/executar.sh usa (build/ das fontes) já feita, ou o teste é pulado:
    ele mede o comando sobre o que já existe, sem compilar do zero."""
    build = os.path.join(FONTES, "build")
    if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
        pytest.skip("sem a compilação em %s (cmake -S . -B build)" % build)
    return build


def fazer_pacote(origem, destino, chave):
    import empacotar
    os.makedirs(os.path.join(origem, "nucleo"))
    with open(os.path.join(origem, "app.py"), "w") as f:
        f.write("print('Trelm')\n")
    with open(os.path.join(origem, "manifest.json"), "w") as f:
        f.write('{"versao": "1.0.0"}')
    open(os.path.join(origem, "requirements.txt"), "w").close()
    os.makedirs(os.path.dirname(destino), exist_ok=True)
    empacotar.empacotar(origem, destino, chave)


def test_executar_de_outra_pasta_com_caminhos_relativos(tmp_path, monkeypatch):
    """cd /x && bash trelm/scripts/executar.sh --destino raiz --pacote p/... --python ...: a raiz,
    o pacote e o interpretador são os de /x, não os da pasta do repositório; com tudo no lugar, o
    comando não chama o apt-get nem recompila."""
    build = compilado()
    import empacotar
    with monkeypatch.context() as m:  # a chave da compilação que o script vai rodar
        m.setenv("TRELM_DIST", os.path.join(build, "dist"))
        chave = empacotar.chave_padrao()
    fora = tmp_path / "x"
    fazer_pacote(str(tmp_path / "origem"), str(fora / "p" / "trelm-linux.pacote"), chave)
    subprocess.run([PYTHON_DEBIAN, "-m", "venv", "--system-site-packages", str(fora / "py")],
                   check=True)
    antes = sorted(os.listdir(FONTES))
    r = bash("executar.sh", "--destino", "raiz", "--pacote", "p/trelm-linux.pacote",
             "--python", "py/bin/python", "--sim", cwd=fora)
    saida = r.stdout + r.stderr
    assert r.returncode == 0, saida[-6000:]
    raiz = fora / "raiz"
    assert {"app.py", "manifest.json", "nucleo", "requirements.txt"} <= set(os.listdir(raiz))
    registro = (raiz / "_atualizacao" / "instalador.log").read_text(encoding="utf-8")
    assert "raiz %s (Linux)" % raiz in registro
    assert str(fora / "py" / "bin" / "python") in registro
    assert sorted(os.listdir(FONTES)) == antes  # nada de raiz nem de _atualizacao no repositório
    # Os títulos, na ordem, antes da saída de cada passo; nenhum pacote faltava para o apt-get.
    titulos = ["==> Dependências da compilação", "==> Configurando a compilação",
               "==> Compilando o módulo", "==> Rodando o instalador"]
    posicoes = [r.stdout.find(t) for t in titulos]
    assert -1 not in posicoes and posicoes == sorted(posicoes), r.stdout[:3000]
    assert len(r.stdout[posicoes[0]:posicoes[1]].splitlines()) == 1  # o apt-get nem rodou
    assert "Linking" not in r.stdout  # compilado antes: nada a ligar de novo


def copia_das_fontes(destino):
    """As fontes sem as compilações, numa pasta nova: o repositório como um clone o traria; a
    libzip estática já compilada vai junto (a primeira configuração a baixaria do Debian)."""
    build = compilado()
    libzip = os.path.join(build, "libzip")
    if not os.path.isdir(libzip):
        pytest.skip("sem a libzip estática em %s" % libzip)
    shutil.copytree(FONTES, destino, symlinks=True, ignore=lambda pasta, nomes: [
        n for n in nomes if pasta == FONTES and (n.startswith("build") or n == ".git")])
    shutil.copytree(libzip, os.path.join(destino, "build", "libzip"), symlinks=True)
    return destino


def test_testar_liga_os_testes_e_falha_quando_nao_ha_teste(tmp_path):
    """Uma compilação configurada sem os testes (como a do scripts/executar.sh de antes, que passava
    -DTRELM_TESTES=OFF): a fase dos testes de unidade falha em vez de passar sem rodar nada, e a
    configuração do comando de testes liga os testes de volta; o pytest sem teste nenhum falha."""
    clone = copia_das_fontes(str(tmp_path / "trelm"))
    cfg = subprocess.run(["cmake", "-S", clone, "-B", os.path.join(clone, "build"),
                          "-DPython3_EXECUTABLE=" + PYTHON_DEBIAN, "-DTRELM_TESTES=OFF"],
                         capture_output=True, text=True, timeout=600)
    assert cfg.returncode == 0, cfg.stdout[-3000:] + cfg.stderr[-3000:]

    def testar(*fases):
        return subprocess.run(["bash", os.path.join(clone, "scripts", "testar.sh"), *fases],
                              capture_output=True, text=True, timeout=900, env=ambiente(),
                              stdin=subprocess.DEVNULL)

    r = testar("unidade")
    assert r.returncode != 0, r.stdout[-3000:]
    assert "No tests were found" in r.stdout + r.stderr
    assert "testar: FALHOU: testes de unidade" in r.stderr

    r = testar("configuracao")
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    lista = subprocess.run(["ctest", "--test-dir", os.path.join(clone, "build"), "-N",
                            "--no-tests=error"], capture_output=True, text=True, timeout=120)
    assert lista.returncode == 0, lista.stdout + lista.stderr
    assert "test_core" in lista.stdout and "Total Tests: 0" not in lista.stdout

    for nome in os.listdir(os.path.join(clone, "tests", "python")):
        if nome.startswith("test_"):
            os.remove(os.path.join(clone, "tests", "python", nome))
    r = testar("python")
    assert r.returncode != 0
    assert "testar: FALHOU: o pytest não encontrou nenhum teste" in r.stderr, r.stderr[-2000:]

    r = testar("nenhuma")
    assert r.returncode == 2 and "uso: bash scripts/testar.sh" in r.stderr


def test_modulo_da_dist_sem_informacao_de_depuracao(dist):
    """build/dist é o que vai para as raízes: o módulo sem as seções .debug (o completo fica em
    build/modulo, para quem depura)."""
    modulo = arquivo_modulo(dist)
    secoes = subprocess.run(["readelf", "-S", "-W", modulo], capture_output=True, text=True,
                            check=True).stdout
    assert ".text" in secoes
    assert ".debug" not in secoes, [l for l in secoes.splitlines() if ".debug" in l]
    # Sem a depuração, mas com a tabela de símbolos: o que a conferência da glibc lê.
    assert ".symtab" in secoes or ".dynsym" in secoes
    assert os.path.getsize(modulo) < 16 << 20


def test_empacotar_diz_o_que_houve_sem_traceback(tmp_path):
    """A pasta de saída que falta, uma saída que é pasta e o cryptography ausente: uma mensagem em
    português e um código de erro; no sucesso, onde o pacote ficou."""
    origem = tmp_path / "origem"
    origem.mkdir()
    (origem / "app.py").write_text("print(1)\n")
    empacotar = os.path.join(FONTES, "tools", "empacotar.py")
    chave = ["--chave", "ab" * 32]
    casos = [
        ([PYTHON_DEBIAN, empacotar, origem, tmp_path / "nao" / "existe.pacote"], 2,
         "a pasta de SAIDA não existe: %s" % (tmp_path / "nao")),
        ([PYTHON_DEBIAN, empacotar, origem, tmp_path], 2, "SAIDA é uma pasta"),
        # -S: sem as pastas de pacotes do sistema, onde o cryptography do Debian está.
        ([PYTHON_DEBIAN, "-S", empacotar, origem, tmp_path / "p.pacote"], 1,
         "o pacote cryptography do Python não está instalado"),
    ]
    for cmd, codigo, mensagem in casos:
        r = subprocess.run([str(c) for c in cmd] + chave, capture_output=True, text=True,
                           timeout=60)
        assert r.returncode == codigo, (cmd, r.stderr)
        assert mensagem in r.stderr, r.stderr
        assert "Traceback" not in r.stderr
    assert sorted(os.listdir(tmp_path)) == ["origem"]  # nenhum pacote nem temporário
    r = subprocess.run([PYTHON_DEBIAN, empacotar, str(origem), str(tmp_path / "p.pacote")] + chave,
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    tamanho = os.path.getsize(tmp_path / "p.pacote")
    assert r.stdout == "Pacote gravado em %s (%d bytes).\n" % (tmp_path / "p.pacote", tamanho)
