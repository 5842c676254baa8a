"""O console que falha, de fora: a saída padrão num pipe cujo leitor já saiu ou em /dev/full, e a
saída de erros em /dev/full num erro de uso. O instalador diz em português por que parou onde
ainda dá, sai com 1 (2 no erro de uso) e nenhum texto de exceção do Python aparece."""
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
        motivo = textos[465] if como == "cheio" else textos[464]
        assert texto == textos[463] % motivo + "\n"
    else:
        assert texto == ""  # nada a dizer: a saída que falhou era a de erros
    if args == ["--sim"]:
        with open(os.path.join(raiz, "_atualizacao", "instalador.log"), encoding="utf-8") as f:
            assert textos[463] % motivo in f.read()
    else:
        assert not os.path.exists(os.path.join(raiz, "_atualizacao"))
