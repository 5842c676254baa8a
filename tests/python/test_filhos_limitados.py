"""Os programas que o instalador roda, vistos de fora com interpretadores falsos (scripts de shell
pequenos): um que escreve sem fim não leva a memória do instalador além de poucos MiB do pico de
sempre, e um que trava deixando um neto (`sleep 301`) é encerrado com o neto no prazo da
conferência da versão e no Ctrl+C durante a extração: nenhum processo fica para trás."""
import os
import signal
import subprocess
import threading
import time

from conftest import PYTHON_DEBIAN, preparar_raiz, sigint_padrao

# O pico do instalador com um filho que inunda pode passar o de sempre só por isto.
FOLGA = 8 << 20

# O interpretador falso: responde à conferência da versão ($1 = -c), à do módulo cryptography
# (-I -c "import ...") e ao script de extração (-I -X utf8 -c ...) com o que o teste pedir.
MODELO = """#!/bin/sh
pasta=$(dirname "$0")
case "$1 $2" in
  "-I -c") exit 0 ;;
  "-I -X") {extrair} ;;
  *) {versao} ;;
esac
"""
NETO = 'sleep 301 & echo $! > "$pasta/neto"; '
COMECOU = 'touch "$pasta/comecou"; '


def versao_do_debian():
    return subprocess.run([PYTHON_DEBIAN, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                          capture_output=True, text=True, check=True).stdout.strip()


def interpretador(pasta, versao, extrair="exit 3"):
    os.makedirs(pasta, exist_ok=True)
    py = os.path.join(pasta, "python")
    with open(py, "w") as f:
        f.write(MODELO.format(versao=versao, extrair=extrair))
    os.chmod(py, 0o755)
    return py


def vivo(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in "ZX"
    except FileNotFoundError:
        return False


def sumiu(pid, limite=5.0):
    fim = time.monotonic() + limite
    while vivo(pid) and time.monotonic() < fim:
        time.sleep(0.05)
    return not vivo(pid)


class Execucao:
    """O instalar.py rodando. O pico de memória é o VmHWM do processo, lido enquanto ele roda: o
    ru_maxrss de um filho guarda também o tamanho que o processo tinha antes do exec (o do pytest,
    que pode ser maior que o do instalador) e não serviria de medida."""

    def __init__(self, instalar, *args):
        self.p = subprocess.Popen([PYTHON_DEBIAN, instalar, "--sim", *args],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, preexec_fn=sigint_padrao)
        self.saida = b""
        self.leitor = threading.Thread(target=self._ler, daemon=True)
        self.leitor.start()

    def _ler(self):
        self.saida = self.p.stdout.read()

    def pico(self):
        with open("/proc/%d/status" % self.p.pid) as f:
            for linha in f:
                if linha.startswith("VmHWM:"):
                    return int(linha.split()[1]) * 1024
        raise AssertionError("sem VmHWM")

    def pico_quando(self, arquivo, depois, limite=60):
        """O pico lido `depois` segundos depois de o interpretador falso criar `arquivo`."""
        fim = time.monotonic() + limite
        while not os.path.exists(arquivo) and time.monotonic() < fim:
            time.sleep(0.05)
        time.sleep(depois)
        assert self.p.poll() is None, self.saida
        return self.pico()

    def esperar(self, limite):
        fim = time.monotonic() + limite
        while time.monotonic() < fim:
            pid, status = os.waitpid(self.p.pid, os.WNOHANG)
            if pid:
                self.p.returncode = os.waitstatus_to_exitcode(status)
                self.leitor.join(10)
                return self.p.returncode
            time.sleep(0.05)
        self.p.kill()
        raise AssertionError("o instalador não terminou em %s s" % limite)


def preparar(dist, tmp_path, nome, versao, extrair="exit 3"):
    raiz = str(tmp_path / nome)
    instalar = preparar_raiz(dist, raiz)
    pacote = os.path.join(raiz, "qualquer.pacote")
    with open(pacote, "wb") as f:
        f.write(b"o interpretador falso nem abre")
    py = interpretador(os.path.join(raiz, "falso"), versao, extrair)
    return instalar, ["--pacote", pacote, "--python", py], os.path.join(raiz, "falso")


def test_extracao_que_inunda_a_saida_nao_leva_a_memoria_e_o_ctrl_c_encerra_o_neto(dist, tmp_path,
                                                                               textos):
    v = versao_do_debian()
    # O pico de sempre: o mesmo caminho, com um script de extração que responde depois de 3 s.
    instalar, args, falso = preparar(
        dist, tmp_path, "sempre", "echo %s" % v,
        COMECOU + "sleep 3; echo '%s{\"ok\": false, \"mensagem\": \"recusado\"}'" % textos[19])
    e = Execucao(instalar, *args)
    usual = e.pico_quando(os.path.join(falso, "comecou"), 1)
    assert e.esperar(120) == 1, e.saida

    instalar, args, falso = preparar(dist, tmp_path, "inunda", "echo %s" % v,
                                     NETO + COMECOU + "exec cat /dev/zero")
    e = Execucao(instalar, *args)
    pico = e.pico_quando(os.path.join(falso, "comecou"), 8)  # gigabytes pelo canal enquanto isso
    e.p.send_signal(signal.SIGINT)
    assert e.esperar(30) == 130, e.saida
    assert textos[425].encode() in e.saida
    assert pico <= usual + FOLGA, (pico >> 20, usual >> 20)
    assert sumiu(int(open(os.path.join(falso, "neto")).read()))


def test_conferencia_da_versao_que_trava_ou_inunda_acaba_no_prazo_sem_deixar_netos(dist, tmp_path,
                                                                                 textos):
    instalar, args, falso = preparar(dist, tmp_path, "sempre", COMECOU + "sleep 3; echo 2.7")
    e = Execucao(instalar, *args)
    usual = e.pico_quando(os.path.join(falso, "comecou"), 1)
    assert e.esperar(120) == 1, e.saida

    # As duas ao mesmo tempo: cada uma espera o prazo inteiro de 60 s.
    trava = preparar(dist, tmp_path, "trava", NETO + 'echo $$ > "$pasta/filho"; exec sleep 300')
    inunda = preparar(dist, tmp_path, "inunda", COMECOU + "exec cat /dev/zero")
    inicio = time.monotonic()
    execucoes = [Execucao(instalar, *args) for instalar, args, _ in (trava, inunda)]
    pico = execucoes[1].pico_quando(os.path.join(inunda[2], "comecou"), 50)
    for e in execucoes:
        assert e.esperar(120) == 1, e.saida
    assert time.monotonic() - inicio < 100
    for (instalar, args, falso), e in zip((trava, inunda), execucoes):
        assert (textos[123] % args[3]).encode() in e.saida
    assert pico <= usual + FOLGA, (pico >> 20, usual >> 20)
    falso = trava[2]
    assert sumiu(int(open(os.path.join(falso, "filho")).read()))
    assert sumiu(int(open(os.path.join(falso, "neto")).read()))
