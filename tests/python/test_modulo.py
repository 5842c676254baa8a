"""O módulo na importação: os nomes com seus tipos e valores, a importação silenciosa que não
toca em arquivos, a guarda de script principal e a senha lida sem eco num pseudo-terminal."""
import json
import os
import pty
import select
import shutil
import subprocess
import time

import pytest

from conftest import PYTHON_DEBIAN, preparar_raiz, sigint_padrao

# Roda no interpretador testado: confere cada nome do módulo contra a tabela _QV_P.
CONFERIR_NOMES = r'''
import sys
sys.path.insert(0, sys.argv[1])
import trelm_instalador as m
P = m._QV_P
assert type(P) is tuple and len(P) >= 452, (type(P), len(P))
assert all(type(t) is str for t in P)
esperado = {
    "URL_DOWNLOAD": {P[0]: P[2], P[1]: P[3]},
    "PASTA_UPDATE": P[4], "PASTA_BACKUP": P[5], "PASTA_ESTAGIO": P[6], "PREFIXO_ANTIGO": P[7],
    "ARQUIVO_LOG": P[8], "ARQUIVO_MANIFEST": P[9],
    "OBRIGATORIOS": [P[10], P[9], P[11], P[12]],
    "PASTAS_STREAMLIT": [P[13], P[14], P[15]],
    "MAX_BACKUPS": 10, "IGNORAR": {P[16]}, "PG_WINGET_ID": P[17], "PG_PORTA": 5432,
    "PG_DOWNLOAD": P[18], "MARCA": P[19], "CHAVES_CONEXAO": tuple(P[20:28]),
    "PARAM_INICIALIZACAO": P[28], "HOSTS_LOCAIS": (P[29], P[30], P[31]),
    "COMANDOS_PG_LINUX": {
        P[32]: [([P[36], P[37]], True), ([P[36], P[38], "-y", P[39], P[40]], False)],
        P[33]: [([P[33], P[38], "-y", P[41], P[40]], False), ([P[42], P[43]], True),
                ([P[44], P[45], P[46], P[39]], False)],
        P[34]: [([P[34], P[38], "-y", P[41], P[40]], False), ([P[42], P[43]], True),
                ([P[44], P[45], P[46], P[39]], False)],
        P[35]: [([P[35], P[47], P[38], P[41], P[40]], False), ([P[44], P[45], P[46], P[39]], False)],
    },
    "HELPER_EXTRAIR": P[50], "HELPER_BANCO": P[51],
}
for nome, valor in esperado.items():
    atual = getattr(m, nome)
    assert type(atual) is type(valor), (nome, type(atual))
    assert atual == valor, (nome, atual, valor)
assert list(m.URL_DOWNLOAD) == [P[0], P[1]]
assert list(m.COMANDOS_PG_LINUX) == [P[32], P[33], P[34], P[35]]
for passos in m.COMANDOS_PG_LINUX.values():
    for passo in passos:
        assert type(passo) is tuple and type(passo[0]) is list and type(passo[1]) is bool
assert type(m.PG_PORTA) is int and type(m.MAX_BACKUPS) is int
assert type(m._ESTADO) is dict and m._ESTADO == {P[48]: None, P[49]: False}, m._ESTADO
assert issubclass(m.Abortar, Exception) and m.Abortar is not Exception
try:
    raise m.Abortar("mensagem ao usuário")
except Exception as e:
    assert str(e) == "mensagem ao usuário" and e.args == ("mensagem ao usuário",)
k1, k2 = m._chave_pacote(), m._chave_pacote()
assert type(k1) is bytes and len(k1) == 32 and k1 == k2 and k1 is not k2
assert callable(m.main)
assert not hasattr(m, "_qv_init")
print("ok", sys.version_info[:2])
'''


@pytest.fixture
def interpretador(python_carregador):
    return python_carregador


def test_nomes_tipos_e_valores(dist, interpretador):
    r = subprocess.run([interpretador, "-I", "-c", CONFERIR_NOMES, dist], capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("ok")


# Registra, do começo ao fim da importação, todo evento de auditoria que abre arquivo, cria
# pasta, inicia programa ou abre conexão; grava o que viu depois, num arquivo dado.
IMPORTAR_AUDITADO = r'''
import sys
dist, saida = sys.argv[1], sys.argv[2]
sys.path.insert(0, dist)
VIGIADOS = ("open", "os.mkdir", "os.remove", "os.rename", "os.listdir", "os.scandir",
            "subprocess.Popen", "os.system", "os.exec", "os.posix_spawn", "os.spawn", "os.fork",
            "socket.connect", "socket.bind", "shutil.copyfile")
eventos, gravando = [], [True]
def vigiar(ev, args):
    if gravando[0] and ev in VIGIADOS:
        eventos.append([ev, repr(args)])
sys.addaudithook(vigiar)
import trelm_instalador
gravando[0] = False
import json
with open(saida, "w") as f:
    json.dump({"eventos": eventos, "arquivo": trelm_instalador.__file__}, f)
'''


def test_importacao_silenciosa_nao_toca_em_arquivos(dist, interpretador, tmp_path):
    trabalho = tmp_path / "vazia"
    trabalho.mkdir()
    relatorio = tmp_path / "relatorio.json"
    r = subprocess.run([interpretador, "-I", "-c", IMPORTAR_AUDITADO, dist, str(relatorio)],
                       cwd=trabalho, capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"" and r.stderr == b""
    assert list(trabalho.iterdir()) == []
    visto = json.loads(relatorio.read_text())
    # O sistema de importação lista a pasta para achar o módulo; o módulo em si não abre nada.
    eventos = [e for e in visto["eventos"]
               if not (e[0] in ("os.listdir", "os.scandir") and dist in e[1])]
    assert eventos == []


def test_importacao_nao_carrega_a_biblioteca_de_download(dist, interpretador):
    # A libcurl e as suas dependências são a maior parte do tempo de carga: só o download a traz.
    r = subprocess.run([interpretador, "-I", "-c",
                        "import sys; sys.path.insert(0, sys.argv[1]); import trelm_instalador; "
                        "print(open('/proc/self/maps').read())", dist],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert "trelm_instalador" in r.stdout and "libcurl" not in r.stdout


GUARDA = r'''
import importlib.machinery, importlib.util, sys
caminho = sys.argv[1]
sys.argv = ["trelm_instalador"] + sys.argv[2:]
carregador = importlib.machinery.ExtensionFileLoader("__main__", caminho)
spec = importlib.util.spec_from_file_location("__main__", caminho, loader=carregador)
modulo = importlib.util.module_from_spec(spec)
spec.loader.exec_module(modulo)
print("a guarda não encerrou o processo")
sys.exit(99)
'''


def test_guarda_de_script_principal(dist, python312, textos, tmp_path):
    # O módulo numa pasta de desenvolvimento do produto: main com essa pasta (e não a pasta
    # atual) recusa a pasta e devolve 2, que vira o código de saída do processo.
    raiz = tmp_path / "produto"
    preparar_raiz(dist, raiz)
    (raiz / textos[88]).write_text("")
    outra = tmp_path / "outra"
    outra.mkdir()
    modulo = next(p for p in raiz.iterdir() if p.name.startswith("trelm_instalador"))
    r = subprocess.run([python312, "-I", "-c", GUARDA, str(modulo)], cwd=outra,
                       capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
    assert r.returncode == 2, (r.stdout, r.stderr)
    assert textos[422] in r.stdout
    assert not (raiz / textos[4]).exists() and list(outra.iterdir()) == []

    # Importado com o próprio nome, não roda nada.
    r = subprocess.run([python312, "-I", "-c",
                        "import sys; sys.path.insert(0, sys.argv[1]); import trelm_instalador",
                        str(raiz)], cwd=outra, capture_output=True, timeout=60)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")


def test_so_duas_funcoes_de_inicio_exportadas(modulo):
    nm = shutil.which("nm")
    if not nm:
        pytest.skip("nm não disponível")
    r = subprocess.run([nm, "-D", "--defined-only", modulo], capture_output=True, text=True,
                       check=True)
    exportados = sorted(linha.split()[-1] for linha in r.stdout.splitlines()
                        if linha.split()[-2] in ("T", "W", "D", "B", "V", "R", "i", "u"))
    assert exportados == ["PyInit___main__", "PyInit_trelm_instalador"]


# Lê uma senha pelo módulo no terminal e diz o que recebeu e se o eco voltou.
SENHA = r'''
import sys, termios
sys.path.insert(0, sys.argv[1])
import trelm_instalador as m
try:
    s = m._senha("Senha do banco: ")
    print("LIDO=" + repr(s))
except KeyboardInterrupt:
    print("INTERROMPIDO")
print("ECO=" + str(bool(termios.tcgetattr(0)[3] & termios.ECHO)))
'''


def _conversar(python, dist, resposta):
    """Roda SENHA num pseudo-terminal; espera o prompt, digita `resposta` e junta toda a saída."""
    pid, fd = pty.fork()
    if pid == 0:
        sigint_padrao()
        os.execv(python, [python, "-I", "-c", SENHA, dist])
    saida = b""
    prazo = time.monotonic() + 60

    def ler_ate(marca=None):
        """Lê até a marca aparecer; sem marca, até o fim (o filho terminou)."""
        nonlocal saida
        while (marca is None or marca not in saida) and time.monotonic() < prazo:
            pronto, _, _ = select.select([fd], [], [], 1)
            if pronto:
                try:
                    pedaco = os.read(fd, 4096)
                except OSError:
                    return
                if not pedaco:
                    return
                saida += pedaco

    ler_ate(b"Senha do banco: ")
    antes = len(saida)
    os.write(fd, resposta)
    ler_ate()
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    return saida, antes, status


def test_senha_nao_aparece_no_terminal(dist, python312):
    saida, antes, status = _conversar(python312, dist, b"segredo-123\r")
    assert os.waitstatus_to_exitcode(status) == 0, saida
    assert b"Senha do banco: " in saida
    depois = saida[antes:]
    assert b"segredo-123" not in depois.split(b"LIDO=")[0], saida
    assert b"LIDO='segredo-123'" in depois
    assert b"ECO=True" in depois


def test_ctrl_c_na_senha_interrompe_e_devolve_o_eco(dist, python312):
    saida, _, status = _conversar(python312, dist, b"meia-sen\x03")
    assert os.waitstatus_to_exitcode(status) == 0, saida
    assert b"INTERROMPIDO" in saida and b"meia-sen" not in saida
    assert b"ECO=True" in saida


# O console do módulo sobre sys.stdin / sys.stdout com a entrada num canal, e a fronteira que
# transforma o fim da entrada (Abortar do instalador) na exceção Abortar do módulo.
CONSOLE = r'''
import sys
sys.path.insert(0, sys.argv[1])
import trelm_instalador as m
r = [m.ler_senha("Senha"), m._senha("De novo: ")]
try:
    m._senha("Mais uma: ")
except m.Abortar as e:
    r.append("Abortar:" + str(e))
sys.stderr.write(repr(r))
'''


def test_console_do_python_com_entrada_redirecionada(dist, python312, textos):
    r = subprocess.run([python312, "-I", "-c", CONSOLE, dist],
                       input=b"primeira\r\n\xffsegunda\n", capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    # Sem terminal nada é escondido: o prompt vai para a saída padrão e a linha vem como está,
    # o byte que não é UTF-8 trocado por U+FFFD.
    assert r.stdout.decode() == "Senha: De novo: Mais uma: "
    fim = "Abortar:" + textos[56] % "Mais uma:"
    assert eval(r.stderr.decode()) == ["primeira", "\ufffdsegunda", fim]


ESTADO = r'''
import sys, json
sys.path.insert(0, sys.argv[1])
import trelm_instalador as m
codigo = m.main(sys.argv[2], [m._QV_P[412]])
sys.stderr.write(json.dumps([codigo, m._ESTADO]))
'''


def test_estado_espelha_o_que_main_define(dist, python312, textos, tmp_path):
    # Numa pasta de desenvolvimento main para logo depois de ligar o modo sem perguntas.
    (tmp_path / textos[88]).write_text("")
    r = subprocess.run([python312, "-I", "-c", ESTADO, dist, str(tmp_path)],
                       capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stderr) == [2, {textos[48]: None, textos[49]: True}]
