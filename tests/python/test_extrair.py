"""O script de extração (install/extrair.py) com pacotes feitos por tools/empacotar.py.

O script roda como o instalador o roda: interpretador isolado, chave e pedido na entrada padrão,
resposta na última linha com a marca.
"""
import importlib.util
import io
import json
import os
import re
import stat
import subprocess
import sys
import tarfile

import pytest

from conftest import tmpfs_proprio

RAIZ = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = open(os.path.join(RAIZ, "install", "extrair.py"), encoding="utf-8").read()
MARCA = "@@TRELM@@"
CHAVE = bytes(range(32))

_spec = importlib.util.spec_from_file_location(
    "empacotar", os.path.join(RAIZ, "tools", "empacotar.py"))
empacotar = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(empacotar)


def extrair(pacote, estagio, chave=CHAVE):
    """Roda o script e devolve a sua resposta."""
    entrada = chave.hex() + "\n" + json.dumps({"pacote": str(pacote), "estagio": str(estagio)}) + "\n"
    p = subprocess.run([sys.executable, "-I", "-X", "utf8", "-c", SCRIPT],
                       input=entrada.encode(), stdout=subprocess.PIPE, cwd=os.path.dirname(estagio))
    linhas = [l for l in p.stdout.decode().splitlines() if l.startswith(MARCA)]
    assert linhas, p.stdout
    return json.loads(linhas[-1][len(MARCA):])


def arvore(pasta):
    """Nome relativo -> (conteúdo, executável) de cada arquivo; pastas com None."""
    r = {}
    for atual, pastas, arquivos in os.walk(pasta):
        for n in pastas:
            r[os.path.relpath(os.path.join(atual, n), pasta)] = None
        for n in arquivos:
            c = os.path.join(atual, n)
            with open(c, "rb") as f:
                r[os.path.relpath(c, pasta)] = (f.read(), bool(os.stat(c).st_mode & stat.S_IXUSR))
    return r


@pytest.fixture
def origem(tmp_path):
    o = tmp_path / "origem"
    (o / "nucleo" / "sub").mkdir(parents=True)
    (o / "vazia").mkdir()
    (o / "app.py").write_text("print('olá')\n", encoding="utf-8")
    (o / "manifest.json").write_text(json.dumps({"versao": "2.5.1", "nome": "Trelm Ação"}),
                                     encoding="utf-8")
    (o / "nucleo" / "sub" / "m.cpython-312-x86_64-linux-gnu.so").write_bytes(os.urandom(300000))
    (o / "nucleo" / "ação ç.txt").write_text("acentos\n", encoding="utf-8")
    rodar = o / "rodar.sh"
    rodar.write_text("#!/bin/sh\n")
    rodar.chmod(0o755)
    return o


@pytest.mark.parametrize("comprimir", [True, False])
def test_ida_e_volta(tmp_path, origem, comprimir):
    pacote = tmp_path / "p.pacote"
    empacotar.empacotar(str(origem), str(pacote), CHAVE, comprimir=comprimir)
    estagio = tmp_path / "trabalho" / "estagio"
    estagio.mkdir(parents=True)
    (estagio / "sobra-de-antes.txt").write_text("x")  # restos de uma extração interrompida
    r = extrair(pacote, estagio)
    assert r == {"ok": True, "manifesto": {"versao": "2.5.1", "nome": "Trelm Ação"}, "arquivos": 5}
    assert arvore(estagio) == arvore(origem)
    assert arvore(estagio)["rodar.sh"][1] is True


def modo_esperado(modo, mascara):
    """Leitura pela umask, escrita só do dono e só se o pacote a dá, execução do pacote, nenhuma
    escrita de grupo ou outros; a leitura do dono sempre."""
    return ((0o444 | (modo & 0o200) | (modo & 0o111)) & ~mascara & ~0o022) | 0o400


def test_bits_de_permissao_ficam_como_no_pacote(tmp_path):
    """Um arquivo 0444 continua somente leitura, na primeira extração e por cima dela."""
    modos = {"ro.txt": 0o444, "exe": 0o555, "grupo": 0o640, "meu": 0o600, "todos": 0o777,
             "sem_leitura": 0o044}

    def preencher(tar):
        for nome, modo in modos.items():
            info = tarfile.TarInfo(nome)
            info.size, info.mode, info.mtime = 3, modo, 1000000000
            tar.addfile(info, io.BytesIO(b"abc"))
    pacote = tmp_path / "p.pacote"
    empacotar.escrever_pacote(str(pacote), CHAVE, preencher)
    estagio = tmp_path / "trabalho" / "estagio"
    estagio.parent.mkdir()
    mascara = os.umask(0)
    os.umask(mascara)
    for vez in range(2):  # a segunda apaga os somente leitura da primeira
        assert extrair(pacote, estagio)["ok"] is True, vez
        for nome, modo in modos.items():
            st = os.stat(estagio / nome)
            assert stat.S_IMODE(st.st_mode) == modo_esperado(modo, mascara), nome
            assert st.st_mtime == 1000000000, nome
            assert (estagio / nome).read_bytes() == b"abc", nome
        assert stat.S_IMODE(os.stat(estagio / "ro.txt").st_mode) & 0o222 == 0


def test_chave_padrao_da_compilacao_e_linha_de_comando(tmp_path, origem):
    with open(os.path.join(RAIZ, "cmake", "configuracoes.cmake"), encoding="utf-8") as f:
        padrao = bytes.fromhex(re.search(r'TRELM_CHAVE_PACOTE\s+"([0-9a-f]{64})"', f.read())[1])
    pacote = tmp_path / "p.pacote"
    cmd = [sys.executable, os.path.join(RAIZ, "tools", "empacotar.py"), str(origem), str(pacote)]
    assert subprocess.run(cmd).returncode == 0
    assert extrair(pacote, tmp_path / "e1", chave=padrao)["ok"] is True
    assert subprocess.run(cmd + ["--chave", CHAVE.hex()]).returncode == 0
    assert extrair(pacote, tmp_path / "e2")["ok"] is True
    assert subprocess.run(cmd + ["--chave", "12"], capture_output=True).returncode == 2
    os.symlink("app.py", origem / "link.py")
    assert subprocess.run(cmd, capture_output=True).returncode != 0


def pacote_em_blocos(tmp_path, bloco=4096):
    """Um pacote de vários blocos pequenos e as posições de cada bloco no arquivo."""
    def preencher(tar):
        for i in range(3):
            dados = os.urandom(5000)
            info = tarfile.TarInfo("arq%d.bin" % i)
            info.size = len(dados)
            tar.addfile(info, io.BytesIO(dados))
    pacote = tmp_path / "p.pacote"
    empacotar.escrever_pacote(str(pacote), CHAVE, preencher, comprimir=False, bloco=bloco)
    return pacote, pacote.read_bytes()


def alterado(dados, onde):
    cab = empacotar.CABECALHO.size
    cheio = 4096 + 16
    n = (len(dados) - cab + cheio - 1) // cheio
    assert n >= 4
    blocos = [dados[cab + i * cheio:cab + (i + 1) * cheio] for i in range(n)]
    casos = {
        "byte no sal": lambda: dados[:20] + bytes([dados[20] ^ 1]) + dados[21:],
        "byte no início": lambda: dados[:cab] + bytes([dados[cab] ^ 1]) + dados[cab + 1:],
        "byte no meio": lambda: (dados[:len(dados) // 2] + bytes([dados[len(dados) // 2] ^ 0x80])
                                 + dados[len(dados) // 2 + 1:]),
        "byte no fim": lambda: dados[:-1] + bytes([dados[-1] ^ 1]),
        "cortado um byte": lambda: dados[:-1],
        "cortado num limite de bloco": lambda: dados[:cab + 2 * cheio],
        "só o cabeçalho": lambda: dados[:cab],
        "um byte a mais": lambda: dados + b"\0",
        "um bloco repetido no fim": lambda: dados + blocos[1],
        "blocos trocados": lambda: dados[:cab] + blocos[1] + blocos[0] + b"".join(blocos[2:]),
        "bloco do meio retirado": lambda: dados[:cab] + blocos[0] + b"".join(blocos[2:]),
    }
    return casos[onde]()


@pytest.mark.parametrize("onde", [
    "byte no sal", "byte no início", "byte no meio", "byte no fim", "cortado um byte",
    "cortado num limite de bloco", "só o cabeçalho", "um byte a mais", "um bloco repetido no fim",
    "blocos trocados", "bloco do meio retirado"])
def test_pacote_alterado_e_recusado_sem_deixar_estagio(tmp_path, onde):
    pacote, dados = pacote_em_blocos(tmp_path)
    pacote.write_bytes(alterado(dados, onde))
    estagio = tmp_path / "estagio"
    r = extrair(pacote, estagio)
    assert r["ok"] is False
    assert re.search(r"autenticidade|incompleto|danificado", r["mensagem"]), r["mensagem"]
    assert not estagio.exists()


# Conta as decifrações do script: o AESGCM trocado por um que conta e diz no fim quantas foram.
# Uma subclasse, que a implementação em Python do cryptography exige; a em Rust não a aceita, e
# então vai um envoltório.
CONTAR_DECIFRACOES = (
    "import cryptography.hazmat.primitives.ciphers.aead as _aead\n"
    "_Original, _vezes = _aead.AESGCM, [0]\n"
    "try:\n"
    "    class _Contado(_Original):\n"
    "        def decrypt(self, *args):\n"
    "            _vezes[0] += 1\n"
    "            return super().decrypt(*args)\n"
    "except TypeError:\n"
    "    class _Contado:\n"
    "        def __init__(self, chave):\n"
    "            self._aes = _Original(chave)\n"
    "        def decrypt(self, *args):\n"
    "            _vezes[0] += 1\n"
    "            return self._aes.decrypt(*args)\n"
    "_aead.AESGCM = _Contado\n")
FIM_DA_CONTAGEM = "\nimport sys as _s\n_s.stderr.write('@@DECIFRADOS@@%d\\n' % _vezes[0])\n"


@pytest.mark.parametrize("comprimir", [False, True])
def test_cada_bloco_e_decifrado_uma_vez_so(tmp_path, comprimir):
    """Conferir e extrair são uma passada só: um pacote de n blocos, n decifrações."""
    def preencher(tar):
        for i in range(8):
            dados = os.urandom(3000)
            info = tarfile.TarInfo("d%d/arq%d.bin" % (i % 2, i))
            info.size = len(dados)
            tar.addfile(info, io.BytesIO(dados))
    pacote = tmp_path / "p.pacote"
    empacotar.escrever_pacote(str(pacote), CHAVE, preencher, comprimir=comprimir, bloco=4096)
    cheio = 4096 + 16
    n = -(-(os.path.getsize(pacote) - empacotar.CABECALHO.size) // cheio)
    assert n >= 6
    estagio = tmp_path / "estagio"
    entrada_ = CHAVE.hex() + "\n" + json.dumps({"pacote": str(pacote),
                                                "estagio": str(estagio)}) + "\n"
    p = subprocess.run([sys.executable, "-I", "-X", "utf8", "-c",
                        CONTAR_DECIFRACOES + SCRIPT + FIM_DA_CONTAGEM],
                       input=entrada_.encode(), capture_output=True)
    resposta = [l for l in p.stdout.decode().splitlines() if l.startswith(MARCA)]
    assert resposta, p.stdout + p.stderr
    assert json.loads(resposta[0][len(MARCA):]).get("arquivos") == 8, resposta
    vezes = [int(l.split("@@")[2]) for l in p.stderr.decode().splitlines()
             if l.startswith("@@DECIFRADOS@@")]
    assert vezes == [n], (vezes, n, p.stderr)


def ataques(dados, cheio):
    """Cada pacote alterado e se a falha já aparece no primeiro bloco: um byte trocado em cada
    bloco, o pacote cortado em cada limite de bloco, cada par de blocos vizinhos trocado, cada
    bloco retirado, um bloco repetido e dados a mais no fim."""
    cab = empacotar.CABECALHO.size
    blocos = [dados[i:i + cheio] for i in range(cab, len(dados), cheio)]
    n = len(blocos)

    def junto(lista):
        return dados[:cab] + b"".join(lista)
    casos = []
    for k in range(n):
        b = bytearray(blocos[k])
        b[len(b) // 2] ^= 0x40
        casos.append(("byte trocado no bloco %d" % k,
                      junto(blocos[:k] + [bytes(b)] + blocos[k + 1:]), k == 0))
        casos.append(("bloco %d retirado" % k, junto(blocos[:k] + blocos[k + 1:]), k == 0))
        if k + 1 < n:
            casos.append(("blocos %d e %d trocados" % (k, k + 1),
                          junto(blocos[:k] + [blocos[k + 1], blocos[k]] + blocos[k + 2:]), k == 0))
            casos.append(("cortado depois do bloco %d" % k, junto(blocos[:k + 1]), k == 0))
    casos += [("cortado um byte", dados[:-1], n == 1),
              ("um bloco repetido no fim", dados + blocos[0], False),
              ("um byte a mais", dados + b"\0", False),
              ("byte trocado no sal", dados[:20] + bytes([dados[20] ^ 1]) + dados[21:], True)]
    return casos


def retrato(pasta):
    """Nome relativo -> conteúdo (None nas pastas) de tudo o que está na pasta."""
    r = {}
    for atual, pastas, arquivos in os.walk(pasta):
        for n in pastas:
            r[os.path.relpath(os.path.join(atual, n), pasta)] = None
        for n in arquivos:
            c = os.path.join(atual, n)
            r[os.path.relpath(c, pasta)] = open(c, "rb").read()
    return r


@pytest.mark.parametrize("comprimir", [False, True])
def test_pacote_danificado_em_qualquer_bloco_nao_deixa_nada_extraido(tmp_path, comprimir):
    """A extração grava à medida que confere: um pacote que falha num bloco qualquer (depois de
    arquivos dos blocos anteriores gravados) termina sem estágio e com a pasta de trabalho como
    estava. Só a falha no primeiro bloco, conferido antes de o estágio ser esvaziado, deixa o
    estágio como estava."""
    def preencher(tar):
        for i in range(8):
            dados = os.urandom(3000)
            info = tarfile.TarInfo("nucleo/arq%d.bin" % i)
            info.size = len(dados)
            tar.addfile(info, io.BytesIO(dados))
    original = tmp_path / "original.pacote"
    empacotar.escrever_pacote(str(original), CHAVE, preencher, comprimir=comprimir, bloco=4096)
    casos = ataques(original.read_bytes(), 4096 + 16)
    assert len(casos) >= 25
    trabalho = tmp_path / "trabalho"
    estagio = trabalho / "estagio"
    (trabalho / "instalador.log").parent.mkdir()
    (trabalho / "instalador.log").write_text("registro\n")
    pacote = tmp_path / "p.pacote"
    for nome, dados, no_primeiro in casos:
        (estagio / "sub").mkdir(parents=True, exist_ok=True)
        (estagio / "sub" / "resto.txt").write_text("de uma extração interrompida")
        antes = retrato(trabalho)
        pacote.write_bytes(dados)
        r = extrair(pacote, estagio)
        assert r["ok"] is False, nome
        assert re.search(r"autenticidade|incompleto|danificado", r["mensagem"]), (nome, r)
        esperado = antes if no_primeiro else {"instalador.log": b"registro\n"}
        assert retrato(trabalho) == esperado, nome
    # O mesmo pacote sem alteração extrai, sobre os restos de antes.
    r = extrair(original, estagio)
    assert r["ok"] is True and r["arquivos"] == 8
    assert sorted(retrato(estagio)) == ["nucleo"] + ["nucleo/arq%d.bin" % i for i in range(8)]


def test_chave_errada_nao_mexe_no_estagio(tmp_path, origem):
    pacote = tmp_path / "p.pacote"
    empacotar.empacotar(str(origem), str(pacote), CHAVE)
    estagio = tmp_path / "estagio"
    estagio.mkdir()
    (estagio / "antes.txt").write_text("x")
    r = extrair(pacote, estagio, chave=bytes(32))
    assert r["ok"] is False and "outra chave" in r["mensagem"]
    assert arvore(estagio) == {"antes.txt": (b"x", False)}


@pytest.mark.parametrize("arquivo,msg", [
    (b"", "não é um pacote"), (b"PK\x03\x04" + os.urandom(200), "não é um pacote"),
    (empacotar.CABECALHO.pack(b"TRELMPAC", 9, 4096, bytes(32)), "formato"),
    (empacotar.CABECALHO.pack(b"TRELMPAC", 1, 1 << 30, bytes(32)), "danificado")])
def test_arquivo_que_nao_e_pacote(tmp_path, arquivo, msg):
    pacote = tmp_path / "p.pacote"
    pacote.write_bytes(arquivo)
    r = extrair(pacote, tmp_path / "estagio")
    assert r["ok"] is False and msg in r["mensagem"]


def entrada(nome, tipo=tarfile.REGTYPE, alvo="", dados=b"mau"):
    def preencher(tar):
        ok = tarfile.TarInfo("boa.txt")
        ok.size = 2
        tar.addfile(ok, io.BytesIO(b"ok"))
        info = tarfile.TarInfo(nome)
        info.type = tipo
        info.linkname = alvo
        if tipo == tarfile.REGTYPE:
            info.size = len(dados)
            tar.addfile(info, io.BytesIO(dados))
        else:
            tar.addfile(info)
    return preencher


@pytest.mark.parametrize("nome,tipo,alvo,msg", [
    ("/tmp/fora.txt", tarfile.REGTYPE, "", "absoluto"),
    ("../fora.txt", tarfile.REGTYPE, "", "sairia"),
    ("a/../../fora.txt", tarfile.REGTYPE, "", "sairia"),
    ("a\\..\\..\\fora.txt", tarfile.REGTYPE, "", "inválido"),
    ("duas\nlinhas.txt", tarfile.REGTYPE, "", "inválido ('duas\\nlinhas.txt')"),
    ("tab\t.txt", tarfile.REGTYPE, "", "inválido"),
    ("C:/fora.txt", tarfile.REGTYPE, "", "absoluto"),
    ("link", tarfile.SYMTYPE, "/etc/passwd", "link"),
    ("sub/link", tarfile.SYMTYPE, "../../fora.txt", "link"),
    ("duro", tarfile.LNKTYPE, "boa.txt", "link"),
    ("disp", tarfile.CHRTYPE, "", "dispositivo"),
    ("bloco", tarfile.BLKTYPE, "", "dispositivo"),
    ("fila", tarfile.FIFOTYPE, "", "dispositivo"),
    ("boa.txt", tarfile.REGTYPE, "", "duas entradas"),
    ("boa.txt/dentro", tarfile.REGTYPE, "", "dentro de um arquivo"),
])
def test_entradas_hostis_sao_recusadas(tmp_path, nome, tipo, alvo, msg):
    pacote = tmp_path / "p.pacote"
    empacotar.escrever_pacote(str(pacote), CHAVE, entrada(nome, tipo, alvo))
    trabalho = tmp_path / "trabalho"
    trabalho.mkdir()
    r = extrair(pacote, trabalho / "estagio")
    assert r["ok"] is False
    assert msg in r["mensagem"], r["mensagem"]
    assert not (tmp_path / "fora.txt").exists() and not (trabalho / "fora.txt").exists()
    for atual, _, arquivos in os.walk(tmp_path):
        for n in arquivos:
            assert not os.path.islink(os.path.join(atual, n))


@pytest.mark.parametrize("manifesto", ["{quebrado", "[1]", "[" * 100000])
def test_manifesto_invalido_e_recusado(tmp_path, origem, manifesto):
    (origem / "manifest.json").write_text(manifesto)
    pacote = tmp_path / "p.pacote"
    empacotar.empacotar(str(origem), str(pacote), CHAVE)
    r = extrair(pacote, tmp_path / "estagio")
    assert r["ok"] is False and "manifest.json" in r["mensagem"]


def test_pedido_e_chave_invalidos(tmp_path):
    for entrada_ in ["zz\n{}\n", CHAVE.hex() + "\n{quebrado\n", CHAVE.hex() + "\n{}\n"]:
        p = subprocess.run([sys.executable, "-I", "-c", SCRIPT], input=entrada_.encode(),
                           capture_output=True)
        resposta = json.loads(p.stdout.decode().splitlines()[-1][len(MARCA):])
        assert resposta["ok"] is False and resposta["mensagem"]


@pytest.mark.parametrize("comprimir", [False, True])
def test_memoria_limitada_com_pacote_grande(tmp_path, comprimir):
    """Um pacote de 256 MiB é extraído com bem menos de 64 MiB de memória; com gzip, de zeros, que
    se descomprimem a mais de mil por um."""
    tamanho = 256 << 20

    def preencher(tar):
        info = tarfile.TarInfo("grande.bin")
        info.size = tamanho
        bloco = bytes(1 << 20) if comprimir else os.urandom(1 << 20)

        class Gerador(io.RawIOBase):
            restante = tamanho

            def readable(self):
                return True

            def readinto(self, b):
                n = min(len(b), self.restante, len(bloco))
                b[:n] = bloco[:n]
                self.restante -= n
                return n
        tar.addfile(info, io.BufferedReader(Gerador()))

    pacote = tmp_path / "p.pacote"
    empacotar.escrever_pacote(str(pacote), CHAVE, preencher, comprimir=comprimir)
    estagio = tmp_path / "estagio"
    entrada_ = CHAVE.hex() + "\n" + json.dumps({"pacote": str(pacote), "estagio": str(estagio)}) + "\n"
    # O script roda sob um Python pequeno que mede o filho: o ru_maxrss de um processo guarda o
    # tamanho de quem o criou até o exec, e o do pytest pode passar sozinho dos 64 MiB.
    medidor = ("import resource, subprocess, sys; "
               "r = subprocess.run(sys.argv[1:], stdin=sys.stdin, stdout=subprocess.PIPE); "
               "sys.stdout.write('%d %d\\n' % (r.returncode, "
               "resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)); "
               "sys.stdout.write(r.stdout.decode())")
    p = subprocess.run([sys.executable, "-I", "-c", medidor,
                        sys.executable, "-I", "-X", "utf8", "-c", SCRIPT],
                       input=entrada_.encode(), stdout=subprocess.PIPE, check=True)
    primeira, saida = p.stdout.decode().split("\n", 1)
    codigo, pico = (int(x) for x in primeira.split())
    assert codigo == 0
    assert '"ok": true' in saida
    assert os.path.getsize(estagio / "grande.bin") == tamanho
    assert pico < 64 * 1024, "pico de %d KiB" % pico


def test_empacotar_sem_restos_e_sem_incluir_o_proprio_pacote(tmp_path, origem):
    # Uma falha no meio não deixa nem o pacote nem o temporário.
    os.symlink("/etc", origem / "link")
    saida = tmp_path / "p.pacote"
    with pytest.raises(SystemExit):
        empacotar.empacotar(str(origem), str(saida), CHAVE)
    assert not saida.exists() and not (tmp_path / "p.pacote.tmp").exists()
    os.remove(origem / "link")
    # SAIDA dentro de ORIGEM: feito duas vezes, o pacote nunca entra em si mesmo.
    dentro = origem / "p.pacote"
    empacotar.empacotar(str(origem), str(dentro), CHAVE)
    empacotar.empacotar(str(origem), str(dentro), CHAVE)
    estagio = tmp_path / "estagio"
    r = extrair(dentro, estagio)
    assert r["ok"] is True, r
    assert not any(n.startswith("p.pacote") for n in os.listdir(estagio))


# O pico de memória do próprio script (VmHWM é do processo depois do exec; o ru_maxrss do wait4
# herdaria o pico do processo dos testes, de onde o filho saiu).
PICO = "\nimport sys as _s\n_s.stderr.write('@@PICO@@' + open('/proc/self/status').read()" \
       ".split('VmHWM:')[1].split()[0] + '\\n')\n"


def rodar_script(pacote, estagio, preexec=None, chave=CHAVE):
    """Roda o script e devolve (código de saída, resposta, pico de memória em KiB)."""
    entrada_ = chave.hex() + "\n" + json.dumps({"pacote": str(pacote), "estagio": str(estagio)}) + "\n"
    p = subprocess.Popen([sys.executable, "-I", "-X", "utf8", "-c", SCRIPT + PICO], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=preexec)
    p.stdin.write(entrada_.encode())
    p.stdin.close()
    saida = p.stdout.read().decode()
    erro = p.stderr.read().decode()
    _, estado, _ = os.wait4(p.pid, 0)
    linhas = [l for l in saida.splitlines() if l.startswith(MARCA)]
    assert len(linhas) == 1, saida + erro
    assert "Traceback" not in erro, erro
    pico = [int(l[len("@@PICO@@"):]) for l in erro.splitlines() if l.startswith("@@PICO@@")]
    return os.waitstatus_to_exitcode(estado), json.loads(linhas[0][len(MARCA):]), \
        pico[0] if pico else None


@pytest.mark.parametrize("mascara", [0o022, 0o077, 0o002, 0])
def test_modos_seguem_a_umask_e_so_execucao_e_somente_leitura_vem_do_pacote(tmp_path, mascara):
    modos = {"tudo.sh": 0o777, "rw.txt": 0o666, "so_dono.txt": 0o600, "grupo_x": 0o070,
             "nada": 0o000}

    def preencher(tar):
        for nome, modo in modos.items():
            info = tarfile.TarInfo(nome)
            info.size = 1
            info.mode = modo
            tar.addfile(info, io.BytesIO(b"x"))
    pacote = tmp_path / "p.pacote"
    empacotar.escrever_pacote(str(pacote), CHAVE, preencher)
    estagio = tmp_path / "estagio"
    codigo, r, _ = rodar_script(pacote, estagio, preexec=lambda: os.umask(mascara))
    assert codigo == 0 and r["ok"] is True, r
    for nome, modo in modos.items():
        esperado = modo_esperado(modo, mascara)
        obtido = stat.S_IMODE(os.stat(estagio / nome).st_mode)
        assert obtido == esperado, (nome, oct(obtido), oct(esperado))
        assert not obtido & 0o022


def info_arquivo(nome, dados=b"x", **extra):
    info = tarfile.TarInfo(nome)
    info.size = len(dados)
    for k, v in extra.items():
        setattr(info, k, v)
    return info, dados


def pacote_com(tmp_path, *entradas, comprimir=True):
    def preencher(tar):
        for info, dados in entradas:
            tar.addfile(info, io.BytesIO(dados) if info.isfile() else None)
    pacote = tmp_path / "p.pacote"
    empacotar.escrever_pacote(str(pacote), CHAVE, preencher, comprimir=comprimir)
    return pacote


def pacote_de_tar_cru(tmp_path, tar_cru):
    """Um pacote cujo conteúdo em claro são os bytes dados (um tar feito por outra ferramenta)."""
    pacote = tmp_path / "p.pacote"
    with open(pacote, "wb") as f:
        c = empacotar.Cifrador(f, CHAVE)
        c.write(tar_cru)
        c.close()
    return pacote


def test_falhas_sem_recusa_prevista_ainda_respondem(tmp_path):
    """Pasta funda demais, data fora dos limites, nome e manifesto que não são UTF-8 e a memória
    que acaba: sempre uma linha de resposta, que se lê, com o motivo em português."""
    fundo = "/".join(["d"] * 2000) + "/f.txt"
    casos = {
        "funda": ([info_arquivo("boa.txt"), info_arquivo(fundo)], "fundo demais|gravar"),
        "data": ([info_arquivo("boa.txt", pax_headers={"mtime": "1e20"})], "data inválida"),
        "nome não UTF-8": ([info_arquivo("boa.txt"), info_arquivo("ma\udcffu.txt")],
                           r"não é UTF-8 válido \(ma\\udcffu.txt\)"),
    }
    for nome, (entradas, msg) in casos.items():
        pacote = pacote_com(tmp_path, *entradas)
        estagio = tmp_path / ("estagio-" + nome.replace(" ", "_"))
        codigo, r, _ = rodar_script(pacote, estagio)
        assert codigo == 0 and r["ok"] is False, (nome, r)
        assert re.search(msg, r["mensagem"]), (nome, r["mensagem"])
        assert not estagio.exists(), nome

    # Um valor do manifesto com um substituto solto chega escapado, e a extração vale.
    man = b'{"versao": "1.0", "nome": "Trelm \\udcff"}'
    pacote = pacote_com(tmp_path, info_arquivo("manifest.json", man))
    codigo, r, _ = rodar_script(pacote, tmp_path / "estagio-man")
    assert r["ok"] is True and r["manifesto"]["nome"] == "Trelm \\udcff", r

    # Sem memória para os blocos de 16 MiB: resposta, sem rastro.
    import resource

    def pouca_memoria():
        resource.setrlimit(resource.RLIMIT_AS, (60 << 20, 60 << 20))

    def grande(tar):
        info = tarfile.TarInfo("g.bin")
        info.size = 40 << 20
        tar.addfile(info, io.BytesIO(os.urandom(40 << 20)))
    pacote = tmp_path / "grande.pacote"
    empacotar.escrever_pacote(str(pacote), CHAVE, grande, comprimir=False,
                              bloco=empacotar.BLOCO_MAXIMO)
    codigo, r, _ = rodar_script(pacote, tmp_path / "estagio-mem", preexec=pouca_memoria)
    assert r["ok"] is False and re.search("memória|cryptography", r["mensagem"]), r


def test_empacotar_deixa_de_fora_os_nomes_do_instalador(tmp_path, origem):
    """Uma raiz instalada empacotada: a pasta de trabalho, os backups, as cópias antigas e o venv
    ficam fora do pacote (o instalador o recusaria), e o empacotador diz quais; só no topo."""
    for n in ["_atualizacao/estagio/x", "_backups/1.0/app.py", "venv/bin/python",
              "_antigo_app.py", "nucleo/venv/fica.txt"]:
        (origem / n).parent.mkdir(parents=True, exist_ok=True)
        (origem / n).write_text("x")
    pacote = tmp_path / "p.pacote"
    cmd = [sys.executable, os.path.join(RAIZ, "tools", "empacotar.py"), str(origem), str(pacote),
           "--chave", CHAVE.hex()]
    p = subprocess.run(cmd, capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    assert "_antigo_app.py, _atualizacao, _backups, venv" in p.stderr
    r = extrair(pacote, tmp_path / "e1")
    assert r["ok"] is True
    topo = set(os.listdir(tmp_path / "e1"))
    assert topo == {"app.py", "manifest.json", "nucleo", "rodar.sh", "vazia"}
    assert (tmp_path / "e1" / "nucleo" / "venv" / "fica.txt").exists()
    p = subprocess.run(cmd + ["--com-nomes-do-instalador"], capture_output=True, text=True)
    assert p.returncode == 0 and "de fora" not in p.stderr
    assert extrair(pacote, tmp_path / "e2")["ok"] is True
    assert {"_atualizacao", "_backups", "venv", "_antigo_app.py"} <= set(os.listdir(tmp_path / "e2"))


@pytest.fixture
def pequeno(tmp_path):
    """Um tmpfs de 16 MiB só deste teste: uma bomba que passasse encheria só ele."""
    yield from tmpfs_proprio(tmp_path / "pequeno", "size=16m")


def tar_esparso(tmp_path, formato):
    """Um tar feito pelo tar do sistema com uma entrada esparsa de 1 TiB."""
    f = tmp_path / "esparso"
    with open(f, "wb") as a:
        a.truncate(1 << 40)
    p = subprocess.run(["tar", "--sparse", "--format=" + formato, "-cf", "-", "-C", str(tmp_path),
                        "esparso"], stdout=subprocess.PIPE, check=True)
    f.unlink()
    return p.stdout


def usado(pasta):
    s = os.statvfs(pasta)
    return (s.f_blocks - s.f_bfree) * s.f_frsize


def test_espaco_somado_das_entradas_recusa_antes_de_encher_o_disco(tmp_path, pequeno):
    """Quarenta arquivos de 1 MiB de zeros num disco de 16 MiB: cada um cabe, a soma não. A
    soma do que as entradas já lidas declaram é conferida antes de cada gravação, então o disco
    nunca enche (o motivo seria outro) e o que foi gravado some com o estágio."""
    def preencher(tar):
        for i in range(40):
            info = tarfile.TarInfo("nucleo/z%02d.bin" % i)
            info.size = 1 << 20
            tar.addfile(info, io.BytesIO(bytes(info.size)))
    pacote = tmp_path / "p.pacote"
    empacotar.escrever_pacote(str(pacote), CHAVE, preencher)
    assert os.path.getsize(pacote) < 1 << 20
    estagio = pequeno / "trabalho" / "estagio"
    estagio.parent.mkdir()
    antes = usado(pequeno)
    codigo, r, pico = rodar_script(pacote, estagio)
    assert codigo == 0 and r["ok"] is False, r
    assert re.search(r"não há espaço livre .*: o conteúdo declarado ocupa 1[5-7]\.\d MiB e há "
                     r"1[56]\.\d MiB livres", r["mensagem"]), r["mensagem"]
    assert os.listdir(pequeno / "trabalho") == []
    assert usado(pequeno) <= antes


@pytest.mark.parametrize("bomba", ["gzip", "esparso gnu", "esparso pax", "cabeçalho PAX",
                                   "nome longo"])
def test_bombas_recusadas_sem_gravar_nem_gastar_memoria(tmp_path, pequeno, bomba):
    if bomba == "gzip":  # 2 MiB de zeros comprimidos a menos de 1 MiB, declarando 64 MiB
        def preencher(tar):
            info = tarfile.TarInfo("zeros.bin")
            info.size = 64 << 20

            class Zeros(io.RawIOBase):
                restante = info.size

                def readable(self):
                    return True

                def readinto(self, b):
                    n = min(len(b), self.restante)
                    b[:n] = bytes(n)
                    self.restante -= n
                    return n
            tar.addfile(info, io.BufferedReader(Zeros()))
        pacote = tmp_path / "p.pacote"
        empacotar.escrever_pacote(str(pacote), CHAVE, preencher)
        assert os.path.getsize(pacote) < 1 << 20
        msg = r"não há espaço livre .*: o conteúdo declarado ocupa 64\.\d MiB e há 1[56]\.\d MiB"
    elif bomba.startswith("esparso"):
        pacote = pacote_de_tar_cru(tmp_path, tar_esparso(tmp_path, bomba.split()[1]))
        msg = "esparsa"
    else:  # um registro de 32 MiB, feito noutro processo para não inflar a memória deste
        pacote = tmp_path / "p.pacote"
        feito = "tarfile.TarInfo('n' * (32 << 20))" if bomba == "nome longo" else \
            "tarfile.TarInfo('a.txt'); i.pax_headers = {'comment': 'c' * (32 << 20)}"
        programa = (
            "import importlib.util, io, sys, tarfile\n"
            "s = importlib.util.spec_from_file_location('e', sys.argv[1])\n"
            "e = importlib.util.module_from_spec(s); s.loader.exec_module(e)\n"
            "i = %s\n"
            "def p(tar):\n"
            "    tar.format = tarfile.GNU_FORMAT if 'n' * 9 in i.name else tarfile.PAX_FORMAT\n"
            "    tar.addfile(i)\n"
            "e.escrever_pacote(sys.argv[2], bytes(range(32)), p, comprimir=False)\n" % feito)
        subprocess.run([sys.executable, "-c", programa,
                        os.path.join(RAIZ, "tools", "empacotar.py"), str(pacote)], check=True)
        msg = "registro de cabeçalho de"
    estagio = pequeno / "trabalho" / "estagio"
    estagio.parent.mkdir()
    antes = usado(pequeno)
    codigo, r, pico = rodar_script(pacote, estagio)
    assert codigo == 0 and r["ok"] is False, r
    assert re.search(msg, r["mensagem"]), r["mensagem"]
    assert not estagio.exists()
    assert os.listdir(pequeno / "trabalho") == []
    assert usado(pequeno) <= antes
    assert pico < 64 * 1024, "pico de %d KiB" % pico
