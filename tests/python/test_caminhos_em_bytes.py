"""Uma raiz e um pacote em pastas cujo caminho não é UTF-8 (o byte 0xFF), pelo instalar.py: o
produto fica exatamente naquela pasta, nada é criado ao lado dela, o pacote informado é achado,
e as mensagens mostram o caminho com os bytes escapados (nunca U+FFFD).

No Linux um caminho são bytes: o que o usuário deu na linha de comando tem de chegar com os mesmos
bytes aos filhos (o script de extração, o pip) e às pastas que o instalador cria.
"""
import json
import os
import subprocess

from conftest import PYTHON_DEBIAN, preparar_raiz, sigint_padrao
from test_pacote_e2e import RESPOSTAS_ATUALIZACAO, ambiente, fazer_pacote


def mostrado(caminho):
    """A forma que o instalador mostra: os bytes que não são UTF-8 como \\xNN."""
    return os.fsencode(caminho).decode("utf-8", "backslashreplace")


def rodar(instalar, *args, entrada=""):
    """O instalar.py num processo; a saída em bytes (o que um terminal receberia)."""
    r = subprocess.run([PYTHON_DEBIAN, instalar, *args], input=entrada.encode(),
                       capture_output=True, env=ambiente(), timeout=600,
                       preexec_fn=sigint_padrao)
    return r.returncode, r.stdout + r.stderr


def registro(raiz):
    with open(os.path.join(raiz, "_atualizacao", "instalador.log"), "rb") as f:
        return f.read()


def versao_instalada(raiz):
    with open(os.path.join(raiz, "manifest.json")) as f:
        return json.load(f)["versao"]


def test_raiz_e_pacote_com_bytes_que_nao_sao_utf8(dist, tmp_path, textos):
    base = str(tmp_path / "casa")
    os.makedirs(base)
    raiz = os.path.join(base, os.fsdecode(b"raiz\xffprod"))
    pasta_pacotes = os.path.join(base, os.fsdecode(b"pacotes \xfe"))
    os.makedirs(pasta_pacotes)
    instalar = preparar_raiz(dist, raiz)
    # O venv do Python recusa criar um ambiente num caminho que não é UTF-8 (ele grava o caminho
    # como texto): o ambiente é feito ao lado e movido para a raiz, onde funciona.
    provisorio = str(tmp_path / "venv-provisorio")
    subprocess.run([PYTHON_DEBIAN, "-m", "venv", "--system-site-packages", provisorio],
                   check=True)
    os.rename(provisorio, os.path.join(raiz, "venv"))
    fazer_pacote(str(tmp_path), "1.0.0", os.path.join(pasta_pacotes, "trelm.pacote"))
    ao_lado = sorted(os.listdir(os.fsencode(base)))

    codigo, saida = rodar(instalar, "--sim", "--pacote",
                          os.path.join(pasta_pacotes, "trelm.pacote"))
    assert codigo == 0, saida.decode("utf-8", "backslashreplace")
    assert versao_instalada(raiz) == "1.0.0"
    assert os.path.isfile(os.path.join(raiz, "app.py"))
    assert sorted(os.listdir(os.fsencode(base))) == ao_lado  # nenhuma pasta nova ao lado
    assert not os.path.exists(os.path.join(raiz, "_atualizacao", "estagio"))
    # O pip mostra o caminho do requirements.txt a seu modo (os bytes crus); as linhas do
    # instalador, com os bytes escapados e nunca U+FFFD.
    texto = saida.decode("utf-8", "backslashreplace")
    linhas = [l for l in texto.splitlines() if not l.startswith(("Requirement", "Looking in"))]
    assert [l for l in linhas if "\ufffd" in l] == []
    assert (textos[203] % ("1.0.0", mostrado(raiz))) in texto
    log = registro(raiz)
    assert b"\xff" not in log and "\ufffd".encode() not in log
    assert (textos[203] % ("1.0.0", mostrado(raiz))).encode() in log

    # Atualização com o pacote novo na mesma pasta: backup, diário e limpeza na raiz certa.
    fazer_pacote(str(tmp_path), "1.1.0", os.path.join(pasta_pacotes, "novo.pacote"))
    codigo, saida = rodar(instalar, "--pacote", os.path.join(pasta_pacotes, "novo.pacote"),
                          entrada=RESPOSTAS_ATUALIZACAO)
    assert codigo == 0, saida.decode("utf-8", "backslashreplace")
    assert versao_instalada(raiz) == "1.1.0"
    assert os.path.isfile(os.path.join(raiz, "nucleo", "sub", "dados-1.1.0.txt"))
    assert os.listdir(os.path.join(raiz, "_backups")) == ["1.0.0"]
    with open(os.path.join(raiz, "_backups", "1.0.0", "manifest.json")) as f:
        assert json.load(f)["versao"] == "1.0.0"
    assert sorted(os.listdir(os.fsencode(base))) == ao_lado
    assert not os.path.exists(os.path.join(raiz, "_atualizacao", "transacao.json"))
    assert (textos[203] % ("1.1.0", mostrado(raiz))) in saida.decode("utf-8", "backslashreplace")


def test_pacote_informado_que_nao_existe_aparece_escapado(dist, tmp_path, textos):
    raiz = str(tmp_path / "raiz")
    instalar = preparar_raiz(dist, raiz)
    falta = os.path.join(str(tmp_path), os.fsdecode(b"nao\xffexiste.pacote"))
    codigo, saida = rodar(instalar, "--sim", "--python", PYTHON_DEBIAN, "--pacote", falta)
    assert codigo == 1
    assert (textos[102] % mostrado(falta)) in saida.decode("utf-8")


def test_venv_recusado_num_caminho_que_nao_eh_utf8_da_a_dica_certa(dist, tmp_path, textos):
    base = str(tmp_path / "casa")
    raiz = os.path.join(base, os.fsdecode(b"sem\xffvenv"))
    instalar = preparar_raiz(dist, raiz)
    fazer_pacote(str(tmp_path), "1.0.0", os.path.join(raiz, textos[101] % textos[0]))
    codigo, saida = rodar(instalar, "--sim")
    texto = saida.decode("utf-8", "backslashreplace")
    assert codigo == 1, texto
    assert (textos[451] % mostrado(os.path.join(raiz, "venv"))) in texto
    assert textos[136].split("%")[0] not in texto  # a falta do pacote do sistema não é a causa
    assert os.listdir(base) == [os.path.basename(raiz)]


# O _ESTADO que main deixa guarda o caminho do registro como os.fsdecode, e a chamada seguinte de
# uma função do módulo escreve no mesmo arquivo (não num nome com U+FFFD, que não existe).
ESTADO_DEPOIS_DE_MAIN = r'''
import os, sys
sys.path.insert(0, sys.argv[1])
import trelm_instalador as m
raiz = sys.argv[2]
m.main(raiz, ["--sim", "--python", sys.executable])
log = m._ESTADO[m._QV_P[48]]
m.log("depois de main")
with open(os.path.join(raiz, "_atualizacao", "instalador.log"), "rb") as f:
    conteudo = f.read()
sys.stdout.write(os.fsencode(log).hex() + " " + str(b"depois de main" in conteudo))
'''


def test_estado_de_main_guarda_o_caminho_do_registro_com_os_mesmos_bytes(dist, tmp_path):
    raiz = os.path.join(str(tmp_path), os.fsdecode(b"estado\xff"))
    preparar_raiz(dist, raiz)
    r = subprocess.run([PYTHON_DEBIAN, "-c", ESTADO_DEPOIS_DE_MAIN, dist, raiz],
                       capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
    esperado = os.fsencode(os.path.join(raiz, "_atualizacao", "instalador.log")).hex()
    assert r.stdout.decode().split()[-2:] == [esperado, "True"], r.stdout + r.stderr
