#!/usr/bin/env python3
"""Faz o pacote do Trelm que o instalador abre: um tar (gzip por padrão) cifrado e autenticado.

Uso: tools/empacotar.py ORIGEM SAIDA [--chave HEX] [--sem-compressao] [--com-nomes-do-instalador]

O formato está descrito no início de install/extrair.py, o script que o abre. Só arquivos e pastas
são empacotados; um link ou arquivo especial em ORIGEM encerra com erro. A saída é gravada ao lado
e renomeada no fim, de modo que SAIDA nunca fica pela metade. Os nomes que o instalador usa na
raiz (a pasta de trabalho, os backups, as cópias antigas e o ambiente virtual) ficam de fora do
topo do pacote, que o instalador recusaria: assim uma raiz instalada pode ser empacotada.

Também serve de biblioteca para os testes: Cifrador, escrever_pacote e empacotar.
"""
import argparse
import gzip
import io
import json
import os
import re
import struct
import sys
import tarfile

MAGICA = b"TRELMPAC"
VERSAO_FORMATO = 1
CABECALHO = struct.Struct(">8sBI32s")
BLOCO = 1 << 20
BLOCO_MINIMO = 4096  # os limites que o script de extração aceita
BLOCO_MAXIMO = 16 << 20
INFO_CHAVE = b"trelm pacote v1"
# Os nomes da raiz que são do instalador (os mesmos da tabela de textos do módulo).
NOMES_DO_INSTALADOR = ("_atualizacao", "_backups", "venv")
PREFIXO_DO_INSTALADOR = "_antigo_"
RAIZ_REPOSITORIO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def configuracao_da_compilacao():
    """O arquivo que a compilação grava com as configurações dela: gerado/configuracao.json na
    pasta de build cuja dist está em TRELM_DIST, ou na pasta build do repositório."""
    dist = os.environ.get("TRELM_DIST")
    build = os.path.dirname(os.path.abspath(dist)) if dist else os.path.join(RAIZ_REPOSITORIO,
                                                                              "build")
    return os.path.join(build, "gerado", "configuracao.json")


def chave_padrao():
    """A chave padrão dos pacotes: a TRELM_CHAVE_PACOTE com que o módulo foi compilado."""
    arquivo = configuracao_da_compilacao()
    try:
        with open(arquivo, encoding="utf-8") as f:
            dados = json.load(f)
    except FileNotFoundError:
        raise SystemExit("configuração da compilação não encontrada em %s: compile antes "
                         "(cmake -S . -B build), aponte TRELM_DIST para a pasta dist da "
                         "compilação ou use --chave" % arquivo) from None
    except (OSError, ValueError) as e:
        raise SystemExit("configuração da compilação ilegível em %s (%s); use --chave"
                         % (arquivo, e)) from None
    hexa = dados.get("chave_pacote") if isinstance(dados, dict) else None
    if not isinstance(hexa, str) or not re.fullmatch(r"[0-9a-fA-F]{64}", hexa):
        raise SystemExit("chave_pacote inválida em %s; use --chave" % arquivo)
    return bytes.fromhex(hexa)


def _aes(chave, sal):
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF
    sub = HKDF(algorithm=hashes.SHA256(), length=32, salt=sal, info=INFO_CHAVE).derive(chave)
    return AESGCM(sub)


class Cifrador(io.RawIOBase):
    """Arquivo de escrita que cifra o que recebe em blocos e grava o último ao fechar.

    Um bloco só é cifrado quando chega pelo menos um byte depois dele: assim se sabe, ao
    cifrá-lo, se ele é o último.
    """

    def __init__(self, destino, chave, bloco=BLOCO, sal=None):
        super().__init__()
        if len(chave) != 32:
            raise ValueError("a chave do pacote tem 32 bytes")
        if not BLOCO_MINIMO <= bloco <= BLOCO_MAXIMO:
            raise ValueError("o bloco do pacote tem de %d a %d bytes" % (BLOCO_MINIMO, BLOCO_MAXIMO))
        self._destino = destino
        self._bloco = bloco
        self._cab = CABECALHO.pack(MAGICA, VERSAO_FORMATO, bloco, sal or os.urandom(32))
        self._aes = _aes(chave, self._cab[-32:])
        self._buf = bytearray()
        self._posicao = 0
        destino.write(self._cab)

    def writable(self):
        return True

    def _emitir(self, claro, ultimo):
        associados = self._cab + struct.pack(">QB", self._posicao, 1 if ultimo else 0)
        nonce = self._posicao.to_bytes(12, "big")
        self._destino.write(self._aes.encrypt(nonce, bytes(claro), associados))
        self._posicao += 1

    def write(self, dados):
        self._buf += dados
        while len(self._buf) > self._bloco:
            self._emitir(self._buf[:self._bloco], False)
            del self._buf[:self._bloco]
        return len(dados)

    def close(self):
        # Depois de uma falha o destino já pode estar fechado: não há último bloco a gravar.
        if not self.closed and not self._destino.closed:
            self._emitir(self._buf, True)
            self._buf = bytearray()
        super().close()


def escrever_pacote(saida, chave, preencher, comprimir=True, bloco=BLOCO):
    """Grava em saida o pacote cujo tar é feito por preencher(tar)."""
    temporario = saida + ".tmp"
    try:
        with open(temporario, "wb") as arq:
            cifrador = Cifrador(arq, chave, bloco)
            camada = gzip.GzipFile(fileobj=cifrador, mode="wb", compresslevel=6, mtime=0) \
                if comprimir else cifrador
            with tarfile.open(fileobj=camada, mode="w|", format=tarfile.PAX_FORMAT) as tar:
                preencher(tar)
            if camada is not cifrador:
                camada.close()
            cifrador.close()
        os.replace(temporario, saida)
    except BaseException:
        # Um pacote pela metade nunca fica para trás (nem com o nome final, nem o temporário).
        try:
            os.remove(temporario)
        except FileNotFoundError:
            pass
        raise


def do_instalador(nome):
    return nome in NOMES_DO_INSTALADOR or nome.startswith(PREFIXO_DO_INSTALADOR)


def empacotar(origem, saida, chave, comprimir=True, com_nomes_do_instalador=False):
    """Empacota o conteúdo da pasta origem (os nomes no pacote são relativos a ela). Devolve os
    nomes do topo deixados de fora por serem do instalador."""
    proprios = {os.path.abspath(saida), os.path.abspath(saida + ".tmp")}
    omitidos = []

    def erro_na_pasta(e):
        raise SystemExit("pasta ilegível, pacote não feito: %s" % e)

    def preencher(tar):
        for pasta, subpastas, arquivos in os.walk(origem, onerror=erro_na_pasta):
            if pasta == origem and not com_nomes_do_instalador:
                omitidos.extend(sorted(n for n in subpastas + arquivos if do_instalador(n)))
                subpastas[:] = [n for n in subpastas if not do_instalador(n)]
                arquivos = [n for n in arquivos if not do_instalador(n)]
            subpastas.sort()
            for nome in sorted(subpastas) + sorted(arquivos):
                caminho = os.path.join(pasta, nome)
                if os.path.abspath(caminho) in proprios:
                    continue  # o próprio pacote, quando SAIDA fica dentro de ORIGEM
                relativo = os.path.relpath(caminho, origem).replace(os.sep, "/")
                if os.path.islink(caminho):
                    raise SystemExit("link não empacotado: %s" % caminho)
                if not (os.path.isdir(caminho) or os.path.isfile(caminho)):
                    raise SystemExit("arquivo especial não empacotado: %s" % caminho)
                info = tar.gettarinfo(caminho, arcname=relativo)
                # Datas inteiras e sem dono: cabeçalhos simples, sem registros PAX por arquivo.
                info.mtime = int(info.mtime)
                info.uid = info.gid = 0
                info.uname = info.gname = ""
                if info.isfile():
                    with open(caminho, "rb") as f:
                        tar.addfile(info, f)
                else:
                    tar.addfile(info)
    escrever_pacote(saida, chave, preencher, comprimir)
    return omitidos


def main(argv=None):
    ap = argparse.ArgumentParser(
        description="Faz o pacote do Trelm (tar cifrado com AES-256-GCM em blocos) a partir de "
                    "uma pasta.",
        epilog="Sem --chave, usa a chave da compilação (TRELM_CHAVE_PACOTE), que o CMake grava "
               "em gerado/configuracao.json na pasta de build: a da pasta dist em TRELM_DIST, "
               "ou build/ deste repositório.")
    ap.add_argument("origem", metavar="ORIGEM", help="pasta com o conteúdo do pacote")
    ap.add_argument("saida", metavar="SAIDA", help="arquivo do pacote a gravar")
    ap.add_argument("--chave", metavar="HEX", help="chave do pacote: 64 dígitos hexadecimais")
    ap.add_argument("--sem-compressao", action="store_true", help="não comprime o tar com gzip")
    ap.add_argument("--com-nomes-do-instalador", action="store_true",
                    help="inclui no topo do pacote %s e %s* (o instalador recusa um pacote "
                         "assim)" % (", ".join(NOMES_DO_INSTALADOR), PREFIXO_DO_INSTALADOR))
    a = ap.parse_args(argv)
    if a.chave is None:
        chave = chave_padrao()
    elif re.fullmatch(r"[0-9a-fA-F]{64}", a.chave):
        chave = bytes.fromhex(a.chave)
    else:
        ap.error("--chave precisa de 64 dígitos hexadecimais")
    if not os.path.isdir(a.origem):
        ap.error("ORIGEM não é uma pasta: %s" % a.origem)
    pasta_saida = os.path.dirname(os.path.abspath(a.saida))
    if not os.path.isdir(pasta_saida):
        ap.error("a pasta de SAIDA não existe: %s (crie-a antes)" % pasta_saida)
    if os.path.isdir(a.saida):
        ap.error("SAIDA é uma pasta; informe o arquivo do pacote (por exemplo %s)"
                 % os.path.join(a.saida, "trelm-linux.pacote"))
    try:
        from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # noqa: F401
    except ImportError:
        raise SystemExit("o pacote cryptography do Python não está instalado para %s: no Debian, "
                         "apt-get install python3-cryptography (ou bash scripts/dependencias.sh)"
                         % sys.executable) from None
    try:
        omitidos = empacotar(a.origem, a.saida, chave, comprimir=not a.sem_compressao,
                             com_nomes_do_instalador=a.com_nomes_do_instalador)
    except OSError as e:
        raise SystemExit("pacote não feito: %s" % e) from None
    if omitidos:
        print("deixados de fora do pacote (são do instalador na raiz): %s" % ", ".join(omitidos),
              file=sys.stderr)
    print("Pacote gravado em %s (%d bytes)." % (a.saida, os.path.getsize(a.saida)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
