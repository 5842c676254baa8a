"""O console visto de fora. Quando ele falha (a saída padrão num pipe cujo leitor já saiu ou em
/dev/full, a saída de erros em /dev/full num erro de uso), o instalador diz em português por que
parou onde ainda dá, sai com 1 (2 no erro de uso) e nenhum texto de exceção do Python aparece. E
o que vem da linha de comando chega ao console e ao registro com os caracteres de controle
escapados: nada reescreve o terminal nem parte uma linha do registro."""
import os
import subprocess

import pytest

from conftest import PYTHON_DEBIAN, preparar_raiz, sigint_padrao


def _fechado():
    """A ponta de escrita de um pipe cujo leitor já saiu."""
    r, w = os.pipe()
    os.close(r)
    return w


# (argumentos, qual saída falha, como, código esperado)
CASOS = [
    (["--help"], "stdout", "cheio", 1),
    (["--help"], "stdout", "fechado", 1),
    (["--sim"], "stdout", "cheio", 1),
    (["--sim"], "stdout", "fechado", 1),
    (["--nao-existe"], "stderr", "cheio", 2),
    (["--nao-existe"], "stderr", "fechado", 2),
]


@pytest.mark.parametrize("args,qual,como,codigo", CASOS)
def test_console_que_falha(dist, tmp_path, textos, args, qual, como, codigo):
    raiz = str(tmp_path / "raiz")
    instalar = preparar_raiz(dist, raiz)
    ruim = os.open("/dev/full", os.O_WRONLY) if como == "cheio" else _fechado()
    outra = tmp_path / "outra"
    with open(outra, "wb") as f:
        saidas = {"stdout": ruim, "stderr": f.fileno()} if qual == "stdout" else \
            {"stdout": f.fileno(), "stderr": ruim}
        r = subprocess.run([PYTHON_DEBIAN, instalar, *args], stdin=subprocess.DEVNULL,
                           cwd=raiz, timeout=120, preexec_fn=sigint_padrao, **saidas)
    os.close(ruim)
    texto = outra.read_text(encoding="utf-8")
    assert r.returncode == codigo, texto
    assert "Traceback" not in texto and "Error" not in texto and "Exception" not in texto
    if qual == "stdout":
        motivo = textos[500] if como == "cheio" else textos[499]
        assert texto == textos[498] % motivo + "\n"
    else:
        assert texto == ""  # nada a dizer: a saída que falhou era a de erros
    if args == ["--sim"]:
        with open(os.path.join(raiz, "_atualizacao", "instalador.log"), encoding="utf-8") as f:
            assert textos[498] % motivo in f.read()
    else:
        assert not os.path.exists(os.path.join(raiz, "_atualizacao"))


HOSTIL = "/x\x1b[2J\x1b[31mFALSO\rEscrito por cima"
HOSTIL_ESCAPADO = "/x\\x1b[2J\\x1b[31mFALSO\\rEscrito por cima"
CONTROLES = ("\x1b", "\r", "\x7f", "\x9b", "\u2028")


@pytest.mark.parametrize("caso", ["pacote", "destino com quebra no fim", "argumento solto"])
def test_controles_da_linha_de_comando_chegam_escapados(dist, tmp_path, textos, caso):
    raiz = str(tmp_path / "raiz")
    instalar = preparar_raiz(dist, raiz)
    if caso == "pacote":
        args, log = ["--sim", "--pacote", HOSTIL], os.path.join(raiz, "_atualizacao")
    elif caso == "destino com quebra no fim":
        destino = str(tmp_path / "destino\n")
        args, log = ["--sim", "--destino", destino], os.path.join(destino, "_atualizacao")
    else:
        args, log = ["--sim", HOSTIL + "\n\u2028\x7f\x9b"], None
    r = subprocess.run([PYTHON_DEBIAN, instalar, *args], stdin=subprocess.DEVNULL, cwd=raiz,
                       capture_output=True, text=True, timeout=300, preexec_fn=sigint_padrao)
    assert r.returncode == (2 if log is None else 1)
    for texto in (r.stdout, r.stderr):
        assert not any(c in texto for c in CONTROLES)
    if caso == "pacote":
        assert textos[102] % HOSTIL_ESCAPADO in r.stdout
    elif caso == "argumento solto":
        assert HOSTIL_ESCAPADO + "\\n\\u2028\\x7f\\x9b" in r.stderr
        return
    else:
        assert "destino\\n" in r.stdout
        # no console, a quebra do valor não vira outra linha: cada uma é a de uma mensagem
        assert "destino\n" not in r.stdout
    with open(os.path.join(log, "instalador.log"), encoding="utf-8") as f:
        linhas = f.read().splitlines()
    assert linhas and all(l.startswith("[") for l in linhas)  # nenhuma linha partida
    texto = "\n".join(linhas)
    assert not any(c in texto for c in CONTROLES)
    if caso == "pacote":
        assert textos[102] % HOSTIL_ESCAPADO in texto
    else:
        assert "destino\\n" in texto
