"""Script de extração do instalador do Trelm.

O instalador roda este script com o interpretador do produto e lhe passa, na entrada padrão, a
chave do pacote (64 dígitos hexadecimais) numa linha e o pedido em JSON na seguinte:
{"pacote": arquivo do pacote, "estagio": pasta onde extrair}. A resposta é uma linha que começa
com a marca, seguida de um objeto JSON: "ok", "mensagem" quando falha, e no sucesso "manifesto"
(o manifest.json do pacote) e "arquivos" (quantos arquivos foram extraídos).

Formato do pacote (o mesmo que tools/empacotar.py faz):
  cabeçalho: "TRELMPAC", versão (1 byte), tamanho do bloco em claro (4 bytes), sal (32 bytes);
  depois, blocos AES-256-GCM de até `tamanho` bytes em claro mais a etiqueta de 16 bytes. A chave
  de cada pacote vem do HKDF-SHA256 da chave do pacote com o sal; o nonce é a posição do bloco; os
  dados associados são o cabeçalho, a posição (8 bytes) e a marca de último bloco (1 byte). Todos
  os blocos menos o último têm o tamanho cheio. Assim, chave errada, um byte trocado, blocos fora
  de ordem, um pacote cortado ou com dados a mais são recusados.
  Em claro: um arquivo tar (com ou sem gzip) com arquivos e pastas, nomes relativos com "/".

O pacote inteiro é conferido antes que qualquer coisa dele seja gravada; depois é lido de novo,
bloco a bloco (cada bloco conferido outra vez), e extraído. A memória usada não depende do tamanho
do pacote. Só são aceitos arquivos e pastas com nomes relativos que ficam dentro do estágio.
"""
import io
import json
import os
import shutil
import stat
import struct
import sys
import tarfile

MARCA = "@@TRELM@@"
CHAVE_MENSAGEM = "mensagem"
PEDIDO_PACOTE = "pacote"
PEDIDO_ESTAGIO = "estagio"
CHAVE_MANIFESTO = "manifesto"
CHAVE_CONTAGEM = "arquivos"
ARQUIVO_MANIFEST = "manifest.json"

MAGICA = b"TRELMPAC"
VERSAO_FORMATO = 1
CABECALHO = struct.Struct(">8sBI32s")
ETIQUETA = 16
BLOCO_MINIMO = 4096
BLOCO_MAXIMO = 16 << 20
INFO_CHAVE = b"trelm pacote v1"
LEITURA_TAR = 1 << 20


class Recusa(Exception):
    """Um motivo, em português, para não extrair o pacote."""


def chave_do_pacote(chave, sal):
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=sal, info=INFO_CHAVE).derive(chave)


def blocos(caminho, chave):
    """Os blocos em claro do pacote, em ordem, cada um conferido antes de sair daqui."""
    from cryptography.exceptions import InvalidTag
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM

    try:
        f = open(caminho, "rb")
    except OSError as e:
        raise Recusa("não foi possível abrir o pacote %s: %s" % (caminho, e.strerror or e))
    with f:
        cab = f.read(CABECALHO.size)
        if len(cab) < CABECALHO.size or cab[:len(MAGICA)] != MAGICA:
            raise Recusa("o arquivo %s não é um pacote do Trelm." % caminho)
        _, versao, tamanho, sal = CABECALHO.unpack(cab)
        if versao != VERSAO_FORMATO:
            raise Recusa("o pacote usa um formato (versão %d) que este instalador não conhece; "
                         "use um instalador mais novo." % versao)
        if not BLOCO_MINIMO <= tamanho <= BLOCO_MAXIMO:
            raise Recusa("o pacote está danificado (cabeçalho inválido).")
        aes = AESGCM(chave_do_pacote(chave, sal))
        cheio = tamanho + ETIQUETA
        posicao = 0
        atual = f.read(cheio)
        while True:
            proximo = f.read(cheio) if len(atual) == cheio else b""
            ultimo = not proximo
            if len(atual) < ETIQUETA:
                raise Recusa("o pacote está incompleto (o arquivo foi cortado).")
            associados = cab + struct.pack(">QB", posicao, 1 if ultimo else 0)
            try:
                claro = aes.decrypt(posicao.to_bytes(12, "big"), atual, associados)
            except InvalidTag:
                raise Recusa("o pacote não passou na conferência de autenticidade: ou foi feito "
                             "com outra chave, ou está danificado ou alterado. Baixe-o de novo.")
            yield claro
            if ultimo:
                return
            atual = proximo
            posicao += 1


class Fluxo(io.RawIOBase):
    """Os blocos em claro como um arquivo de leitura sequencial."""

    def __init__(self, origem):
        super().__init__()
        self._origem = origem
        self._bloco = memoryview(b"")
        self._pos = 0

    def readable(self):
        return True

    def readinto(self, destino):
        while self._pos >= len(self._bloco):
            try:
                self._bloco = memoryview(next(self._origem))
            except StopIteration:
                return 0
            self._pos = 0
        n = min(len(destino), len(self._bloco) - self._pos)
        destino[:n] = self._bloco[self._pos:self._pos + n]
        self._pos += n
        return n

    def esgotar(self):
        for _ in self._origem:
            pass


def partes_do_nome(nome):
    """As partes de um nome de entrada, ou Recusa se ele pudesse sair do estágio."""
    if not nome or "\0" in nome or "\\" in nome:
        raise Recusa("o pacote tem uma entrada com nome inválido (%r)." % nome)
    if nome.startswith("/") or (len(nome) > 1 and nome[1] == ":"):
        raise Recusa("o pacote tem uma entrada com caminho absoluto (%s)." % nome)
    partes = [p for p in nome.split("/") if p not in ("", ".")]
    if ".." in partes:
        raise Recusa("o pacote tem uma entrada que sairia da pasta de extração (%s)." % nome)
    if os.name == "nt" and any(":" in p for p in partes):
        raise Recusa("o pacote tem uma entrada com nome inválido (%s)." % nome)
    return partes


def conferir_tipo(membro):
    if membro.issym() or membro.islnk():
        raise Recusa("o pacote tem um link (%s -> %s); links não são aceitos."
                     % (membro.name, membro.linkname))
    if membro.ischr() or membro.isblk() or membro.isfifo():
        raise Recusa("o pacote tem um arquivo de dispositivo (%s); não é aceito." % membro.name)
    if not (membro.isfile() or membro.isdir()):
        raise Recusa("o pacote tem uma entrada de tipo não aceito (%s)." % membro.name)


def _apagar_somente_leitura(funcao, caminho, _erro):
    """No Windows um arquivo somente leitura do pacote não se apaga: tira-se o atributo e tenta-se
    de novo; outra falha sai como estava."""
    if os.name != "nt" or funcao not in (os.unlink, os.remove, os.rmdir):
        raise
    os.chmod(caminho, stat.S_IWRITE)
    funcao(caminho)


def preparar_estagio(estagio):
    """O estágio vazio: o que sobrou de uma extração interrompida não pode ir para a raiz."""
    if os.path.islink(estagio):
        raise Recusa("a pasta de extração %s é um link; apague-a e tente de novo." % estagio)
    if os.path.isdir(estagio):
        shutil.rmtree(estagio, **{"onexc" if sys.version_info >= (3, 12) else "onerror":
                                  _apagar_somente_leitura})
    elif os.path.lexists(estagio):
        os.remove(estagio)
    os.makedirs(estagio)


def extrair(tar, estagio):
    base = os.path.realpath(estagio)
    conferidas = {base}  # pastas já criadas e conferidas dentro do estágio
    contagem = 0
    abertura = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0) \
        | getattr(os, "O_NOFOLLOW", 0)
    por_descritor = os.utime in os.supports_fd
    while True:
        membro = tar.next()
        if membro is None:
            return contagem
        tar.members.clear()  # lido em sequência: nada precisa ficar guardado
        conferir_tipo(membro)
        partes = partes_do_nome(membro.name)
        if not partes:
            continue
        alvo = os.path.join(base, *partes)
        pai = os.path.dirname(alvo)
        if pai not in conferidas:
            try:
                os.makedirs(pai, exist_ok=True)
            except (FileExistsError, NotADirectoryError):
                raise Recusa("o pacote tem uma entrada (%s) dentro de um arquivo, não de uma pasta."
                             % membro.name)
            if os.path.commonpath([base, os.path.realpath(pai)]) != base:
                raise Recusa("o pacote tem uma entrada que sairia da pasta de extração (%s)."
                             % membro.name)
            conferidas.add(pai)
        if membro.isdir():
            if os.path.lexists(alvo) and not os.path.isdir(alvo):
                raise Recusa("o pacote tem duas entradas com o nome %s." % membro.name)
            os.makedirs(alvo, exist_ok=True)
            continue
        # Os bits do pacote ficam como estão (um 0444 continua somente leitura); só a leitura do
        # dono é garantida, porque o instalador ainda copia o arquivo do estágio para a raiz. O
        # arquivo é criado gravável e recebe os bits no fim, depois da hora.
        modo = (membro.mode & 0o777) | stat.S_IRUSR
        try:
            fd = os.open(alvo, abertura, 0o600)
        except FileExistsError:
            raise Recusa("o pacote tem duas entradas com o nome %s." % membro.name)
        with open(fd, "wb", buffering=0) as destino:
            shutil.copyfileobj(tar.extractfile(membro), destino, LEITURA_TAR)
            if por_descritor:
                os.utime(fd, (membro.mtime, membro.mtime))
                os.fchmod(fd, modo)
        if not por_descritor:
            os.utime(alvo, (membro.mtime, membro.mtime))
            os.chmod(alvo, modo)
        contagem += 1


def ler_manifesto(estagio):
    caminho = os.path.join(estagio, ARQUIVO_MANIFEST)
    if not os.path.isfile(caminho):
        return {}
    try:
        with open(caminho, encoding="utf-8") as f:
            valor = json.load(f)
    except (OSError, ValueError, RecursionError):  # RecursionError: JSON aninhado demais
        valor = None
    if not isinstance(valor, dict):
        raise Recusa("o manifesto do pacote (%s) não é um objeto JSON válido." % ARQUIVO_MANIFEST)
    return valor


def atender(chave_hex, pedido):
    try:
        chave = bytes.fromhex(chave_hex.strip())
    except ValueError:
        chave = b""
    if len(chave) != 32:
        raise Recusa("a chave do pacote recebida não tem 32 bytes.")
    try:
        dados = json.loads(pedido)
        pacote, estagio = dados[PEDIDO_PACOTE], dados[PEDIDO_ESTAGIO]
    except (ValueError, KeyError, TypeError):
        raise Recusa("pedido de extração inválido.")
    if not isinstance(pacote, str) or not isinstance(estagio, str) or not estagio:
        raise Recusa("pedido de extração inválido.")

    for _ in blocos(pacote, chave):  # primeiro o pacote inteiro é conferido
        pass
    preparar_estagio(estagio)
    fluxo = Fluxo(blocos(pacote, chave))
    try:
        with tarfile.open(fileobj=fluxo, mode="r|*") as tar:
            contagem = extrair(tar, estagio)
        fluxo.esgotar()
    except tarfile.TarError as e:
        raise Recusa("o conteúdo do pacote não é um arquivo válido (%s)." % e)
    return {"ok": True, CHAVE_MANIFESTO: ler_manifesto(estagio), CHAVE_CONTAGEM: contagem}


def responder(resposta):
    sys.stdout.write(MARCA + json.dumps(resposta, ensure_ascii=True) + "\n")
    sys.stdout.flush()


def main():
    chave_hex = sys.stdin.readline()
    pedido = sys.stdin.readline()
    try:
        resposta = atender(chave_hex, pedido)
    except Recusa as e:
        resposta = {"ok": False, CHAVE_MENSAGEM: str(e)}
    except ImportError as e:
        resposta = {"ok": False, CHAVE_MENSAGEM: "falta o pacote cryptography neste Python (%s)." % e}
    except OSError as e:
        onde = e.filename if e.filename else ""
        resposta = {"ok": False, CHAVE_MENSAGEM: "erro ao gravar a extração %s: %s"
                    % (onde, e.strerror or e)}
    responder(resposta)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(130)
