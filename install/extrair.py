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
  Em claro: um arquivo tar, com ou sem gzip (um membro só), com arquivos e pastas, nomes relativos
  com "/".

O pacote é lido uma vez só: cada bloco é decifrado e conferido antes que um byte dele seja
usado, e o tar em claro é extraído no estágio à medida que os blocos chegam. O instalador só usa o
estágio depois da resposta, que só diz "ok" quando o último bloco foi conferido; um pacote
danificado, cortado ou com blocos fora de ordem é recusado no bloco onde a falha aparece e o
estágio é apagado. O primeiro bloco é conferido antes de o estágio ser esvaziado: com a chave
errada, ele fica como estava. O espaço declarado por cada entrada (somado ao das anteriores) é
comparado com o espaço livre antes que ela seja gravada. A memória usada não depende do tamanho do
pacote: alguns blocos, pedaços limitados do gzip e registros de cabeçalho (PAX, nomes longos) com
limite. Só são aceitos arquivos e pastas com nomes relativos em UTF-8 que ficam dentro do estágio.
Toda falha vira uma resposta com o motivo, e um pacote recusado depois de começada a gravação não
deixa estágio.
"""
import errno
import json
import os
import queue
import shutil
import stat
import struct
import sys
import tarfile
import threading
import zlib

MARCA = "@@TRELM@@"
CHAVE_MENSAGEM = "mensagem"
PEDIDO_PACOTE = "pacote"
PEDIDO_ESTAGIO = "estagio"
CHAVE_MANIFESTO = "manifesto"
CHAVE_CONTAGEM = "arquivos"
CHAVE_PACOTE_RUIM = "pacote_ruim"
ARQUIVO_MANIFEST = "manifest.json"

MAGICA = b"TRELMPAC"
VERSAO_FORMATO = 1
CABECALHO = struct.Struct(">8sBI32s")
ETIQUETA = 16
BLOCO_MINIMO = 4096
BLOCO_MAXIMO = 16 << 20
INFO_CHAVE = b"trelm pacote v1"
# O tar com gzip sai da descompressão em pedaços de no máximo isto (uma bomba de compressão não
# passa daqui na memória), e a entrada do zlib vai no mesmo tamanho.
PEDACO = 1 << 20
GZIP = b"\x1f\x8b\x08"
# Um registro de cabeçalho (PAX ou nome longo) maior que isto só serviria para gastar memória: o
# tarfile o lê inteiro antes de olhar o que ele diz.
CABECALHO_MAXIMO = 1 << 20
# O que só o usuário pode ter vindo do pacote: escrita para o grupo e os outros nunca.
SEM_ESCRITA_ALHEIA = ~(stat.S_IWGRP | stat.S_IWOTH)


class Recusa(Exception):
    """Um motivo, em português, para não extrair o pacote."""


class PacoteRuim(Recusa):
    """O próprio arquivo não serve (cortado, danificado, adulterado ou de outra chave): o instalador
    o põe de lado, para que a próxima execução não o escolha de novo."""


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
            raise PacoteRuim("o arquivo %s não é um pacote do Trelm." % caminho)
        _, versao, tamanho, sal = CABECALHO.unpack(cab)
        if versao != VERSAO_FORMATO:
            raise Recusa("o pacote usa um formato (versão %d) que este instalador não conhece; "
                         "use um instalador mais novo." % versao)
        if not BLOCO_MINIMO <= tamanho <= BLOCO_MAXIMO:
            raise PacoteRuim("o pacote está danificado (cabeçalho inválido).")
        aes = AESGCM(chave_do_pacote(chave, sal))
        cheio = tamanho + ETIQUETA
        posicao = 0
        atual = f.read(cheio)
        while True:
            proximo = f.read(cheio) if len(atual) == cheio else b""
            ultimo = not proximo
            if len(atual) < ETIQUETA:
                raise PacoteRuim("o pacote está incompleto (o arquivo foi cortado).")
            associados = cab + struct.pack(">QB", posicao, 1 if ultimo else 0)
            try:
                claro = aes.decrypt(posicao.to_bytes(12, "big"), atual, associados)
            except InvalidTag:
                raise PacoteRuim("o pacote não passou na conferência de autenticidade: ou foi "
                                 "feito com outra chave, ou está danificado ou alterado. Baixe-o de novo.")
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


def pedacos_do_tar(primeiro, resto):
    """Os bytes do tar em claro, em ordem e em pedaços: os blocos (primeiro, depois os de resto)
    e, quando o tar vem com gzip, o que sai da descompressão, no máximo PEDACO bytes por vez. Só
    termina depois de conferido o último bloco; o que vier depois do fim do gzip é conferido e
    deixado de lado."""
    z = zlib.decompressobj(16 + zlib.MAX_WBITS) if primeiro[:3] == GZIP else None
    bloco = memoryview(primeiro)
    while True:
        for inicio in range(0, len(bloco), PEDACO):
            dado = bloco[inicio:inicio + PEDACO]
            if z is None:
                yield dado
                continue
            while dado and not z.eof:
                saida = z.decompress(dado, PEDACO)
                dado = z.unconsumed_tail
                if saida:
                    yield saida
        try:
            bloco = memoryview(next(resto))
        except StopIteration:
            return


class Adiantado:
    """Os itens de um gerador, feitos numa outra thread, no máximo FILA à frente de quem os
    consome: a decifração e a descompressão (que solta o GIL) andam enquanto esta thread grava.
    Uma falha do gerador chega a quem consome no lugar do item; fechar para a outra thread."""

    FILA = 4
    _FIM = object()

    def __init__(self, gerador):
        self._gerador = gerador
        self._fila = queue.Queue(self.FILA)
        self._parar = threading.Event()
        self._final = None  # o fim ou a falha, quando chegam
        self._thread = threading.Thread(target=self._produzir, daemon=True)
        self._thread.start()

    def _entregar(self, item):
        while not self._parar.is_set():
            try:
                self._fila.put(item, timeout=0.05)
                return True
            except queue.Full:
                pass
        return False

    def _produzir(self):
        try:
            for item in self._gerador:
                if not self._entregar((item, None)):
                    return
            self._entregar((self._FIM, None))
        except BaseException as e:  # vai para quem consome, que decide
            self._entregar((None, e))
        finally:
            self._gerador.close()

    def __iter__(self):
        return self

    def __next__(self):
        if self._final is None:
            item, erro = self._fila.get()
            if erro is None and item is not self._FIM:
                return item
            self._final = erro or StopIteration()  # as próximas chamadas acabam do mesmo jeito
        raise self._final

    def fechar(self):
        self._parar.set()
        self._thread.join()


class Claro:
    """O tar em claro do pacote, lido só para a frente. O tarfile lê por aqui os cabeçalhos (read,
    tell e o seek para a frente que ele faz para pular o enchimento); os dados dos arquivos vão
    daqui direto para o disco, sem cópia intermediária. O primeiro bloco é conferido aqui mesmo,
    antes de qualquer gravação; os outros, na thread que adianta a leitura (ou nesta, quando não
    há memória para outra thread)."""

    def __init__(self, blocos_):
        primeiro = next(blocos_)  # o pacote tem sempre um bloco, o último
        gerador = pedacos_do_tar(primeiro, blocos_)
        try:
            self._pedacos = Adiantado(gerador)
        except RuntimeError:  # a thread não pôde começar
            self._pedacos = gerador
        self._atual = memoryview(b"")
        self._pos = 0  # em _atual
        self._inicio = 0  # posição no tar de _atual[0]

    def _encher(self):
        """Põe em _atual o próximo pedaço do tar; False no fim dele."""
        self._inicio += len(self._atual)
        self._atual, self._pos = memoryview(b""), 0
        for pedaco in self._pedacos:
            if pedaco:
                self._atual = memoryview(pedaco)
                return True
        return False

    def _disponivel(self):
        return len(self._atual) - self._pos or (self._encher() and len(self._atual))

    def read(self, n):
        partes = []
        while n > 0:
            m = min(n, self._disponivel())
            if not m:
                break
            partes.append(self._atual[self._pos:self._pos + m])
            self._pos += m
            n -= m
        return b"".join(partes)

    def tell(self):
        return self._inicio + self._pos

    def seek(self, posicao, _de_onde=0):
        salto = posicao - self.tell()
        if salto < 0:
            raise tarfile.ReadError("o tar pediu para voltar a um trecho já lido")
        while salto:
            m = min(salto, self._disponivel())
            if not m:
                break  # além do fim: a leitura seguinte não acha nada, e o tarfile reclama
            self._pos += m
            salto -= m
        return self.tell()

    def copiar(self, fd, n):
        """Grava em fd os próximos n bytes do tar."""
        while n > 0:
            m = min(n, self._disponivel())
            if not m:
                raise tarfile.ReadError("unexpected end of data")
            pedaco = self._atual[self._pos:self._pos + m]
            while pedaco:
                pedaco = pedaco[os.write(fd, pedaco):]
            self._pos += m
            n -= m

    def esgotar(self):
        """Confere os blocos que sobram depois do fim do tar."""
        for _ in self._pedacos:
            pass

    def fechar(self):
        if isinstance(self._pedacos, Adiantado):
            self._pedacos.fechar()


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


class Espaco:
    """O espaço que as entradas lidas até aqui declaram ocupar (cada arquivo arredondado para
    blocos do sistema de arquivos e cada entrada com um bloco de metadados), comparado, antes da
    gravação de cada uma, com o espaço livre do estágio no início da extração."""

    def __init__(self, estagio):
        self.estagio = estagio
        self.livre = shutil.disk_usage(estagio).free  # o que um usuário comum pode gravar
        self.bloco = (os.statvfs(estagio).f_frsize if hasattr(os, "statvfs") else 0) or 4096
        self.declarado = 0

    def reservar(self, membro):
        bloco = self.bloco
        self.declarado += bloco + (-(-max(membro.size, 0) // bloco) * bloco
                                   if membro.isfile() else 0)
        if self.declarado > self.livre:
            raise Recusa("não há espaço livre para extrair o pacote em %s: o conteúdo declarado "
                         "ocupa %s e há %s livres." % (self.estagio, mib(self.declarado),
                                                       mib(self.livre)))


def mib(n):
    return "%.1f MiB" % (n / 1048576.0)


def extrair(tar, claro, estagio):
    base = os.path.realpath(estagio)
    espaco = Espaco(base)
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
        espaco.reservar(membro)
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
        try:
            claro.seek(membro.offset_data)
            try:
                claro.copiar(fd, membro.size)
            except OSError as e:
                e.filename = e.filename or alvo  # a falha de escrita diz em que arquivo foi
                raise
            if por_descritor:
                os.fchmod(fd, modo)
                os.utime(fd, (data, data))
        finally:
            os.close(fd)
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

    # O primeiro bloco é conferido (a chave, o cabeçalho) antes de o estágio ser esvaziado.
    claro = Claro(blocos(pacote, chave))
    try:
        preparar_estagio(estagio)
        try:
            try:
                tar = tarfile.TarFile(fileobj=claro, mode="r", tarinfo=Membro)
                with tar:
                    contagem = extrair(tar, claro, estagio)
                claro.esgotar()
            except (tarfile.TarError, EOFError, zlib.error) as e:
                raise Recusa("o conteúdo do pacote não é um arquivo válido (%s)." % e)
            return {"ok": True, CHAVE_MANIFESTO: ler_manifesto(estagio), CHAVE_CONTAGEM: contagem}
        except BaseException:
            shutil.rmtree(estagio, ignore_errors=True)  # um pacote recusado não deixa estágio
            raise
    finally:
        claro.fechar()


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
        if isinstance(e, PacoteRuim):
            resposta[CHAVE_PACOTE_RUIM] = True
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
