"""Script de extração do instalador do Trelm.

O instalador roda este script com o interpretador do produto e lhe passa, na entrada padrão, a
chave do pacote (64 dígitos hexadecimais) numa linha e o pedido em JSON na seguinte:
{"pacote": arquivo do pacote, "estagio": pasta onde extrair}. Um byte dos caminhos que não é
UTF-8 vem como o substituto \\udcXX, que o Python (no modo UTF-8, com surrogateescape nos nomes de
arquivo) usa como o mesmo byte: os caminhos são usados como chegam, sem conversão. A resposta é uma
linha que começa com a marca, seguida de um objeto JSON: "ok", "mensagem" quando falha, e no
sucesso "manifesto" (o manifest.json do pacote) e "arquivos" (quantos arquivos foram extraídos).

Formato do pacote (o mesmo que tools/empacotar.py faz):
  cabeçalho: "TRELMPAC", versão (1 byte), tamanho do bloco em claro (4 bytes), sal (32 bytes);
  depois, blocos AES-256-GCM de até `tamanho` bytes em claro mais a etiqueta de 16 bytes. A chave
  de cada pacote vem do HKDF-SHA256 da chave do pacote com o sal; o nonce é a posição do bloco; os
  dados associados são o cabeçalho, a posição (8 bytes) e a marca de último bloco (1 byte). Todos
  os blocos menos o último têm o tamanho cheio. Assim, chave errada, um byte trocado, blocos fora
  de ordem, um pacote cortado ou com dados a mais são recusados.
  Em claro: um arquivo tar (com ou sem gzip) com arquivos e pastas, nomes relativos com "/".

O pacote inteiro é conferido antes que qualquer coisa dele seja gravada (e os cabeçalhos do tar
somados, para comparar com o espaço livre do estágio); depois é lido de novo, bloco a bloco (cada
bloco conferido outra vez), e extraído. A memória usada não depende do tamanho do pacote: os
registros de cabeçalho (PAX, nomes longos) têm limite. Só são aceitos arquivos e pastas com nomes
relativos em UTF-8 que ficam dentro do estágio. Toda falha vira uma resposta com o motivo, e um
pacote recusado depois de começada a gravação não deixa estágio.
"""
import errno
import io
import json
import os
import shutil
import stat
import struct
import sys
import tarfile
import zlib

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
# Um registro de cabeçalho (PAX ou nome longo) maior que isto só serviria para gastar memória: o
# tarfile o lê inteiro antes de olhar o que ele diz.
CABECALHO_MAXIMO = 1 << 20
# O que só o usuário pode ter vindo do pacote: escrita para o grupo e os outros nunca.
SEM_ESCRITA_ALHEIA = ~(stat.S_IWGRP | stat.S_IWOTH)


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


def escapado(texto):
    """O texto com cada código substituto solto (um byte que não era UTF-8) escrito como \\udcXX."""
    return texto.encode("utf-8", "backslashreplace").decode("utf-8")


def sem_substitutos(valor):
    """O valor (objeto JSON) com todos os textos escapados, para que a resposta sempre se leia."""
    if isinstance(valor, str):
        return escapado(valor)
    if isinstance(valor, dict):
        return {sem_substitutos(k): sem_substitutos(v) for k, v in valor.items()}
    if isinstance(valor, list):
        return [sem_substitutos(v) for v in valor]
    return valor


class Membro(tarfile.TarInfo):
    """Um membro do tar que recusa, antes de lê-los, os registros de cabeçalho grandes, os
    globais (que se acumulariam) e os mapas de arquivos esparsos (de tamanho sem limite); o
    empacotador não faz nenhum deles."""

    def _proc_member(self, tarfile_):
        if self.type == tarfile.XGLTYPE:
            raise Recusa("o pacote tem um cabeçalho PAX global; não é aceito.")
        if self.type == tarfile.GNUTYPE_SPARSE:
            self._recusar_esparso()
        if self.type in (tarfile.XHDTYPE, tarfile.SOLARIS_XHDTYPE, tarfile.GNUTYPE_LONGNAME,
                         tarfile.GNUTYPE_LONGLINK) and self.size > CABECALHO_MAXIMO:
            raise Recusa("o pacote tem um registro de cabeçalho de %d bytes (o limite é %d); "
                         "não é um pacote válido." % (self.size, CABECALHO_MAXIMO))
        return super()._proc_member(tarfile_)

    def _recusar_esparso(self, proximo=None, *_):
        raise Recusa("o pacote tem uma entrada esparsa (%s); não é aceita."
                     % escapado((proximo or self).name or "?"))

    _proc_gnusparse_00 = _proc_gnusparse_01 = _proc_gnusparse_10 = _recusar_esparso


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
    if escapado(nome) != nome:
        raise Recusa("o pacote tem uma entrada cujo nome não é UTF-8 válido (%s)."
                     % escapado(nome))
    if not nome or "\\" in nome or any(ord(c) < 32 or ord(c) == 127 for c in nome):
        # Um caractere de controle (uma quebra de linha, por exemplo) partiria as linhas do
        # registro que mostram o nome.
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


def mascara_atual():
    mascara = os.umask(0o022)
    os.umask(mascara)
    return mascara


def modo_do_arquivo(membro, mascara):
    """A leitura como a umask deixa; a escrita só para o dono e só se o pacote a dá (um arquivo
    somente leitura continua assim); a execução como no pacote. Grupo e outros nunca ganham
    escrita, nem de um arquivo de uma montagem FAT ou NTFS, que chega com 0777. A leitura do dono
    fica sempre: o instalador ainda copia o arquivo do estágio para a raiz."""
    modo = (0o444 | (membro.mode & stat.S_IWUSR) | (membro.mode & 0o111)) & ~mascara
    return (modo & SEM_ESCRITA_ALHEIA) | stat.S_IRUSR


def data_do_membro(membro):
    try:
        data = float(membro.mtime)
        if data != data or abs(data) > 1e11:  # NaN, ou fora dos anos que o sistema grava
            raise OverflowError
        return data
    except (OverflowError, ValueError, TypeError):
        raise Recusa("o pacote tem uma entrada (%s) com data inválida (%s)."
                     % (membro.name, membro.mtime))


def espaco_declarado(tar, bloco):
    """Quanto as entradas declaram ocupar, cada arquivo arredondado para blocos do sistema de
    arquivos e cada entrada com um bloco de metadados. Lê só os cabeçalhos."""
    total = 0
    while True:
        membro = tar.next()
        if membro is None:
            return total
        tar.members.clear()
        total += bloco + (-(-max(membro.size, 0) // bloco) * bloco if membro.isfile() else 0)


def conferir_espaco(estagio, necessario):
    livre = shutil.disk_usage(estagio).free  # o que um usuário comum pode gravar, nos dois sistemas
    if necessario > livre:
        raise Recusa("não há espaço livre para extrair o pacote em %s: o conteúdo declarado "
                     "ocupa %s e há %s livres." % (estagio, mib(necessario), mib(livre)))


def mib(n):
    return "%.1f MiB" % (n / 1048576.0)


def extrair(tar, estagio):
    base = os.path.realpath(estagio)
    mascara = mascara_atual()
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
        modo = modo_do_arquivo(membro, mascara)
        data = data_do_membro(membro)
        try:
            fd = os.open(alvo, abertura, 0o600)
        except FileExistsError:
            raise Recusa("o pacote tem duas entradas com o nome %s." % membro.name)
        with open(fd, "wb", buffering=0) as destino:
            try:
                shutil.copyfileobj(tar.extractfile(membro), destino, LEITURA_TAR)
            except OSError as e:
                e.filename = e.filename or alvo  # a falha de escrita diz em que arquivo foi
                raise
            if por_descritor:
                os.fchmod(fd, modo)
                os.utime(fd, (data, data))
        if not por_descritor:
            os.chmod(alvo, modo)
            os.utime(alvo, (data, data))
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

    # Primeiro o pacote inteiro é conferido e os cabeçalhos somados; nada é gravado ainda.
    pai = os.path.dirname(os.path.abspath(estagio))
    bloco = os.statvfs(pai).f_frsize if os.path.isdir(pai) and hasattr(os, "statvfs") else 4096
    necessario = ler_tar(pacote, chave, lambda tar: espaco_declarado(tar, bloco or 4096))
    preparar_estagio(estagio)
    try:
        conferir_espaco(estagio, necessario)
        contagem = ler_tar(pacote, chave, lambda tar: extrair(tar, estagio))
        return {"ok": True, CHAVE_MANIFESTO: ler_manifesto(estagio), CHAVE_CONTAGEM: contagem}
    except BaseException:
        shutil.rmtree(estagio, ignore_errors=True)  # um pacote recusado não deixa estágio
        raise


def ler_tar(pacote, chave, tratar):
    """tratar(tar) sobre o tar em claro do pacote; os blocos que sobram depois do fim do tar
    também são conferidos."""
    fluxo = Fluxo(blocos(pacote, chave))
    try:
        with tarfile.open(fileobj=fluxo, mode="r|*", tarinfo=Membro) as tar:
            resultado = tratar(tar)
        fluxo.esgotar()
    except (tarfile.TarError, EOFError, zlib.error) as e:
        raise Recusa("o conteúdo do pacote não é um arquivo válido (%s)." % e)
    return resultado


# Montada de antemão: sem memória, talvez nem a resposta se possa montar.
RESPOSTA_SEM_MEMORIA = MARCA + json.dumps(
    {"ok": False, CHAVE_MENSAGEM: "a memória acabou durante a extração do pacote."},
    ensure_ascii=True) + "\n"


def responder(resposta):
    sys.stdout.write(MARCA + json.dumps(sem_substitutos(resposta), ensure_ascii=True) + "\n")
    sys.stdout.flush()


def motivo(e):
    """O motivo, em português, de uma falha que não é uma recusa prevista."""
    if isinstance(e, ImportError):
        return "falta o pacote cryptography neste Python (%s)." % e
    if isinstance(e, OSError):
        if e.errno == errno.ENOSPC:
            return "o disco encheu ao gravar %s durante a extração." % (e.filename or "o estágio")
        return "erro ao gravar a extração %s: %s" % (e.filename or "", e.strerror or e)
    if isinstance(e, RecursionError):
        return "o pacote tem pastas aninhadas fundo demais para extrair."
    if isinstance(e, (OverflowError, ValueError)):
        return "o pacote tem um valor fora dos limites aceitos (%s)." % e
    return "erro inesperado ao extrair o pacote (%s: %s)." % (type(e).__name__, e)


def main():
    try:
        chave_hex = sys.stdin.readline()
        pedido = sys.stdin.readline()
        resposta = atender(chave_hex, pedido)
    except Recusa as e:
        resposta = {"ok": False, CHAVE_MENSAGEM: str(e)}
    except MemoryError:
        sys.stdout.write(RESPOSTA_SEM_MEMORIA)
        sys.stdout.flush()
        return
    except Exception as e:  # toda falha vira uma resposta, nunca um rastro sem resposta
        resposta = {"ok": False, CHAVE_MENSAGEM: motivo(e)}
    responder(resposta)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(130)
