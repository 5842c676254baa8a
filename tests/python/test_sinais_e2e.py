"""O fim pedido de fora durante uma atualização (kill, janela fechada): SIGTERM e SIGHUP são
interrupções como Ctrl+C, o desfazer roda, a saída é 130 e a raiz fica como estava; depois do
fim de main os tratadores de antes voltam."""
import os
import signal
import subprocess
import time

import pytest

from conftest import iniciar_instalar, rodar_instalar
# A fixture da raiz preparada e o pacote de teste são os mesmos dos testes do pacote.
from test_pacote_e2e import (RESPOSTAS_ATUALIZACAO, ambiente, fazer_pacote, listagem, raiz,  # noqa: F401
                             registro, versao_instalada)


# Durante o backup (logo depois da extração) e durante a troca dos itens (logo depois do backup
# conferido), cada sinal de fim.
@pytest.mark.parametrize("sinal,depois_do_texto", [
    (signal.SIGTERM, 198), (signal.SIGTERM, 182), (signal.SIGHUP, 198), (signal.SIGHUP, 182)])
def test_sinal_de_fim_durante_a_copia_desfaz_e_sai_com_130(raiz, tmp_path, textos, sinal,
                                                           depois_do_texto):
    instalar = os.path.join(raiz, "instalar.py")
    tmp = str(tmp_path)
    fazer_pacote(tmp, "1.0.0", os.path.join(raiz, textos[101] % textos[0]), grande=150)
    r = rodar_instalar(instalar, "--sim", env=ambiente())
    assert r.returncode == 0, r.stdout + r.stderr
    antes = listagem(raiz)

    novo = os.path.join(tmp, "novo.pacote")
    fazer_pacote(tmp, "2.0.0", novo, grande=150)
    marca = textos[depois_do_texto].split("%")[0]
    vistas = registro(raiz).count(marca)
    p = iniciar_instalar(instalar, "--pacote", novo, env=ambiente(), stdin=subprocess.PIPE,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    p.stdin.write(RESPOSTAS_ATUALIZACAO.encode())
    p.stdin.close()
    while registro(raiz).count(marca) == vistas and p.poll() is None:
        time.sleep(0.01)
    assert p.poll() is None, "a atualização terminou antes do sinal"
    p.send_signal(sinal)
    assert p.wait(timeout=600) == 130
    assert listagem(raiz) == antes
    assert versao_instalada(raiz) == "1.0.0"
    assert not os.path.exists(os.path.join(raiz, "_atualizacao", "estagio"))


# main numa pasta de desenvolvimento volta logo; os tratadores que o chamador tinha voltam com ele.
TRATADORES = r'''
import signal, sys
sys.path.insert(0, sys.argv[1])
import trelm_instalador as m
def meu(n, f):
    pass
signal.signal(signal.SIGTERM, meu)
antes_hup = signal.getsignal(signal.SIGHUP)
codigo = m.main(sys.argv[2], [])
assert codigo == 2, codigo
assert signal.getsignal(signal.SIGTERM) is meu
assert signal.getsignal(signal.SIGHUP) is antes_hup
print("ok")
'''


def test_main_devolve_os_tratadores_de_antes(dist, python312, textos, tmp_path):
    (tmp_path / textos[88]).write_text("")
    r = subprocess.run([python312, "-I", "-c", TRATADORES, dist, str(tmp_path)],
                       capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip().endswith("ok")
