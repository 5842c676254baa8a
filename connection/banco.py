"""Script do banco de dados do instalador do Trelm.

O instalador roda este script com o Python escolhido para o Trelm, um processo por pedido. Na
entrada padrão chega uma linha com o pedido em JSON (a senha vai só ali, nunca na linha de
comando); na saída padrão sai uma linha que começa com MARCA seguida da resposta em JSON. Toda
resposta tem "ok" e "mensagem"; cada ação acrescenta as suas chaves. Um byte da raiz que não é
UTF-8 vem no pedido como o substituto \\udcXX, que o Python (no modo UTF-8) usa como o mesmo byte.

Ações (chave "acao"):
  verificar_modulos  o SQLAlchemy e um driver do PostgreSQL podem ser importados?
  testar_conexao     conecta e descreve o servidor; numa falha diz o motivo
  criar_banco        cria o banco do registro de conexão
  aplicar_pendentes  executa os arquivos .sql da pasta .streamlit da raiz, em ordem de nome
  gravar_parametro   guarda um parâmetro do Trelm, sem trocar um valor que já exista
  verificador        o verificador de uma senha (SCRAM-SHA-256 ou md5), como o servidor o
                     guardaria: a troca de senha manda ao servidor só ele, nunca a senha
"""
import base64
import hashlib
import hmac
import json
import math
import os
import re
import socket
import stringprep
import sys
import tempfile
import threading
import time
import unicodedata

MARCA = "@@TRELM@@"
MENSAGEM = "mensagem"

# Chaves do registro de conexão (as mesmas do arquivo de segredos).
DRIVER, HOST, PORTA, BANCO, USUARIO, SENHA = (
    "driver", "host", "port", "database", "username", "password")

# Pasta do Streamlit na raiz, sufixo dos arquivos de execução única e dos seus marcadores: um
# arquivo executado é renomeado para o marcador (mesmo radical), que o tira dos pendentes e impede
# que uma atualização o entregue de novo.
PASTA_STREAMLIT = ".streamlit"
SUFIXO_PENDENTE = ".sql"
SUFIXO_EXECUTADO = ".executado"

# Motivos de falha do teste de conexão.
BANCO_INEXISTENTE = "banco_inexistente"
SERVIDOR_INACESSIVEL = "servidor_inacessivel"
SENHA_RECUSADA = "senha_recusada"

# Bancos que existem em todo servidor, usados para diagnosticar e para criar o banco do Trelm.
BANCOS_DE_MANUTENCAO = ("postgres", "template1")
TABELA_PARAMETROS = "trelm_parametros"
ESPERA_CONEXAO = 10  # segundos
# O teste de conexão inteiro (conexão, sondagem da porta, diagnóstico) cabe neste prazo, que o
# pedido pode trazer ("prazo"); depois dele a resposta sai de qualquer jeito.
PRAZO_TESTE = 10


class Prazo:
    """O fim de um prazo no relógio monotônico; sem prazo, cada espera tem ESPERA_CONEXAO."""

    def __init__(self, segundos=None):
        self.fim = None if segundos is None else time.monotonic() + segundos

    def espera(self, limite=ESPERA_CONEXAO):
        """Quanto uma espera pode durar agora (nunca menos de 1 s, que o libpq pede)."""
        if self.fim is None:
            return limite
        return max(1, min(limite, math.ceil(self.fim - time.monotonic())))

    def esgotado(self):
        return self.fim is not None and time.monotonic() >= self.fim


_prazo = Prazo()
_resposta = threading.Lock()
_respondido = False

_senha_do_pedido = ""
_valores_publicos = ()


class Falha(Exception):
    """Falha com uma mensagem para o usuário e, quando há, chaves extras da resposta."""

    def __init__(self, mensagem, **extras):
        super().__init__(mensagem)
        self.extras = extras


def mascarar(mensagem, senha, publicos=()):
    """A mensagem com cada ocorrência da senha como palavra inteira trocada por ***.

    As conexões são montadas com a senha num parâmetro à parte, então ela não entra nas mensagens;
    isto cobre um driver ou servidor que ainda a repita. Dentro de outra palavra ("x" em "expired")
    não é a senha. Uma senha igual a um valor que a mensagem mostra de qualquer modo (o usuário, o
    banco, o servidor) não é trocada: a troca só estragaria a mensagem e diria qual é a senha.
    """
    if not senha or senha in publicos:
        return mensagem
    return re.sub(r"(?<!\w)" + re.escape(senha) + r"(?!\w)", "***", mensagem)


def sem_substitutos(valor):
    """O valor com cada código substituto solto (um byte que não era UTF-8, vindo do servidor, de
    um arquivo ou do pedido) escrito como \\udcXX: o leitor da resposta recusaria o JSON."""
    if isinstance(valor, str):
        return valor.encode("utf-8", "backslashreplace").decode("utf-8")
    if isinstance(valor, dict):
        return {sem_substitutos(k): sem_substitutos(v) for k, v in valor.items()}
    if isinstance(valor, (list, tuple)):
        return [sem_substitutos(v) for v in valor]
    return valor


# Montada de antemão: sem memória, talvez nem a resposta se possa montar.
RESPOSTA_SEM_MEMORIA = MARCA + json.dumps(
    {"ok": False, MENSAGEM: "a memória acabou no script do banco."}, ensure_ascii=True) + "\n"


def responder(resposta):
    # Só a mensagem: as outras entradas são dados que o instalador lê.
    mensagem = resposta.get(MENSAGEM)
    if isinstance(mensagem, str):
        resposta = dict(resposta, **{MENSAGEM: mascarar(mensagem, _senha_do_pedido,
                                                        _valores_publicos)})
    global _respondido
    try:
        linha = MARCA + json.dumps(sem_substitutos(resposta), ensure_ascii=True) + "\n"
    except MemoryError:
        linha = RESPOSTA_SEM_MEMORIA
    except (TypeError, ValueError, RecursionError) as e:  # um valor que o JSON não representa
        linha = MARCA + json.dumps({"ok": False, MENSAGEM: "resposta impossível de montar: %s"
                                    % sem_substitutos(str(e))}, ensure_ascii=True) + "\n"
    with _resposta:  # uma resposta só, mesmo quando o prazo do teste vence ao mesmo tempo
        if _respondido:
            return
        _respondido = True
        sys.stdout.write(linha)
        sys.stdout.flush()


def mensagem_de(erro):
    """O texto de um erro do banco, sem o rastro e sem o SQL que o SQLAlchemy acrescenta."""
    orig = getattr(erro, "orig", None)
    texto = " ".join(str(orig if orig is not None else erro).split())
    return texto or type(erro).__name__


def identificador(nome):
    """Um nome como identificador SQL entre aspas duplas, as aspas internas dobradas."""
    return '"' + nome.replace('"', '""') + '"'


# ---------------------------------------------------------------------------------------------
# Módulos e conexão

def _sqlalchemy():
    import sqlalchemy
    return sqlalchemy


def drivers_disponiveis():
    """Os drivers que o SQLAlchemy instalado sabe usar, o preferido primeiro."""
    sa = _sqlalchemy()
    maior = int(sa.__version__.split(".")[0])
    nomes = []
    if maior >= 2:
        nomes.append("psycopg")  # psycopg 3: o SQLAlchemy só o conhece a partir da versão 2
    nomes.append("psycopg2")
    achados = []
    for nome in nomes:
        try:
            __import__(nome)
        except ImportError:
            continue
        achados.append(nome)
    return achados


def url(c, driver, banco=None, sem_senha=False):
    sa = _sqlalchemy()
    porta = str(c.get(PORTA) or "5432")
    if not porta.isascii() or not porta.isdigit():
        raise Falha("porta inválida: %s" % porta)
    return sa.engine.URL.create(
        "postgresql+" + driver,
        username=str(c.get(USUARIO) or "") or None,
        password=None if sem_senha else (str(c.get(SENHA) or "") or None),
        host=str(c.get(HOST) or "") or None,
        port=int(porta),
        database=banco if banco is not None else str(c.get(BANCO) or ""),
    )


def motor(c, driver, banco=None, sem_senha=False, autocommit=False):
    sa = _sqlalchemy()
    opcoes = {"connect_args": {"connect_timeout": _prazo.espera()}, "poolclass": sa.pool.NullPool}
    if autocommit:
        opcoes["isolation_level"] = "AUTOCOMMIT"
    return sa.create_engine(url(c, driver, banco, sem_senha), **opcoes)


def driver_do_pedido(c):
    disponiveis = drivers_disponiveis()
    if not disponiveis:
        raise Falha("nenhum driver do PostgreSQL (psycopg ou psycopg2) pode ser importado")
    pedido = c.get(DRIVER)
    return pedido if pedido in disponiveis else disponiveis[0]


def executar_sql(conn, sql):
    """SQL sem parâmetros: os % do texto chegam ao servidor como estão."""
    return conn.execution_options(no_parameters=True).exec_driver_sql(sql)


# ---------------------------------------------------------------------------------------------
# Ações

def verificar_modulos(_pedido):
    try:
        sa = _sqlalchemy()
    except ImportError as e:
        return {"ok": True, "modulos": False, MENSAGEM: "SQLAlchemy indisponível: %s" % e}
    drivers = drivers_disponiveis()
    if not drivers:
        return {"ok": True, "modulos": False,
                MENSAGEM: "SQLAlchemy %s sem driver do PostgreSQL (psycopg ou psycopg2)" % sa.__version__}
    return {"ok": True, "modulos": True, "drivers": drivers,
            MENSAGEM: "SQLAlchemy %s com %s" % (sa.__version__, ", ".join(drivers))}


def _porta_responde(c):
    host = str(c.get(HOST) or "")
    porta = int(str(c.get(PORTA) or "5432"))
    if not host or host.startswith("/"):
        return os.path.exists(os.path.join(host or "/var/run/postgresql", ".s.PGSQL.%d" % porta))
    try:
        with socket.create_connection((host, porta), timeout=_prazo.espera()):
            return True
    except (OSError, ValueError, OverflowError):  # porta acima de 65535: ninguém responde
        return False


def _conectar_manutencao(c, driver):
    """Uma conexão com as mesmas credenciais num banco que sempre existe, ou nenhuma."""
    for banco in BANCOS_DE_MANUTENCAO:
        if _prazo.esgotado():
            break
        try:
            return motor(c, driver, banco).connect()
        except Exception:
            continue
    return None


def _servidor_pede_senha(c, driver):
    """O servidor exige senha deste usuário? Tenta entrar sem nenhuma."""
    os.environ.pop("PGPASSWORD", None)
    with tempfile.TemporaryDirectory(prefix="trelm-") as vazia:
        # Um arquivo de senhas que não existe: o libpq não o lê e não reclama.
        os.environ["PGPASSFILE"] = os.path.join(vazia, "nenhum")
        for banco in BANCOS_DE_MANUTENCAO:
            if _prazo.esgotado():
                break
            try:
                motor(c, driver, banco, sem_senha=True).connect().close()
                return False
            except Exception as e:
                orig = getattr(e, "orig", e)
                pgconn = getattr(orig, "pgconn", None)
                if pgconn is not None and getattr(pgconn, "needs_password", False):
                    return True
                if "no password supplied" in str(orig):  # mensagem do próprio libpq, sem tradução
                    return True
    return False


def diagnosticar(c, driver, erro):
    """O motivo de uma conexão recusada, tirado do próprio servidor.

    Os drivers não expõem o código SQLSTATE das falhas durante a conexão; o motivo vem de
    perguntas ao servidor: a porta responde? As credenciais entram noutro banco, e o banco pedido
    consta do catálogo? O servidor exige senha deste usuário?
    """
    resposta = {"ok": False, MENSAGEM: mensagem_de(erro)}
    codigo = getattr(getattr(erro, "orig", None), "pgcode", None) or \
        getattr(getattr(erro, "orig", None), "sqlstate", None)
    if codigo == "28P01":
        resposta["motivo"] = SENHA_RECUSADA
        return resposta
    if _prazo.esgotado() or not _porta_responde(c):
        resposta["motivo"] = SERVIDOR_INACESSIVEL
        return resposta
    conn = _conectar_manutencao(c, driver)
    if conn is not None:
        sa = _sqlalchemy()
        with conn:
            existe = conn.execute(sa.text("SELECT 1 FROM pg_database WHERE datname = :n"),
                                  {"n": str(c.get(BANCO) or "")}).first()
            if existe is None:
                pode = conn.execute(sa.text(
                    "SELECT rolcreatedb OR rolsuper FROM pg_roles WHERE rolname = current_user")).scalar()
                resposta["motivo"] = BANCO_INEXISTENTE
                resposta["pode_criar_banco"] = bool(pode)
        return resposta
    if codigo is None and _servidor_pede_senha(c, driver):
        resposta["motivo"] = SENHA_RECUSADA
    return resposta


def _vigiar_prazo(c, segundos):
    """Um relógio à parte: vencido o prazo (um servidor que aceita e não responde, um nome com
    vários endereços mudos), a resposta sai e o processo termina."""
    def vencer():
        responder({"ok": False, "motivo": SERVIDOR_INACESSIVEL,
                   MENSAGEM: "o servidor %s, porta %s, não respondeu em %d s"
                   % (c.get(HOST) or "", c.get(PORTA) or "", segundos)})
        os._exit(0)
    vigia = threading.Timer(segundos + 1, vencer)
    vigia.daemon = True
    vigia.start()


def testar_conexao(pedido):
    global _prazo
    c = pedido.get("conexao") or {}
    segundos = pedido.get("prazo")
    if not isinstance(segundos, (int, float)) or isinstance(segundos, bool) or segundos <= 0:
        segundos = PRAZO_TESTE
    _prazo = Prazo(segundos)
    _vigiar_prazo(c, segundos)
    sa = _sqlalchemy()
    disponiveis = drivers_disponiveis()
    if not disponiveis:
        raise Falha("nenhum driver do PostgreSQL (psycopg ou psycopg2) pode ser importado")
    ultimo = None
    for driver in disponiveis:
        try:
            with motor(c, driver).connect() as conn:
                versao = conn.execute(sa.text("SELECT version()")).scalar()
            return {"ok": True, DRIVER: driver, "servidor": versao or "", MENSAGEM: ""}
        except sa.exc.DBAPIError as e:
            return diagnosticar(c, driver, e)
        except (ImportError, sa.exc.NoSuchModuleError) as e:
            ultimo = e
    raise Falha("nenhum driver pôde ser carregado: %s" % ultimo)


def criar_banco(pedido):
    c = pedido.get("conexao") or {}
    nome = str(c.get(BANCO) or "")
    if not nome:
        raise Falha("o nome do banco está vazio")
    driver = driver_do_pedido(c)
    sa = _sqlalchemy()
    conn, ultimo = None, None
    for manutencao in BANCOS_DE_MANUTENCAO:
        m = motor(c, driver, manutencao, autocommit=True)
        try:
            conn = m.connect()
            break
        except sa.exc.DBAPIError as e:
            ultimo = e
    if conn is None:
        raise Falha(mensagem_de(ultimo))
    with conn:
        try:
            # O nome vai sempre entre aspas duplas (aspas internas dobradas): é um identificador,
            # nunca um trecho de SQL.
            executar_sql(conn, "CREATE DATABASE " + identificador(nome))
        except sa.exc.DBAPIError as e:
            raise Falha(mensagem_de(e))
    return {"ok": True, MENSAGEM: ""}


def _radical(nome):
    return os.path.splitext(nome)[0].lower()


def so_comentarios(sql):
    """Verdadeiro quando o texto não tem comando algum: só espaços, ";" e comentários (-- até o fim
    da linha, /* ... */ aninháveis, como no PostgreSQL). O servidor recusa um texto assim ("empty
    query"), mas um arquivo sem comandos não tem o que falhar: conta como aplicado."""
    i, n = 0, len(sql)
    while i < n:
        if sql[i].isspace() or sql[i] == ";":
            i += 1
        elif sql.startswith("--", i):
            fim = sql.find("\n", i)
            i = n if fim < 0 else fim + 1
        elif sql.startswith("/*", i):
            nivel, i = 1, i + 2
            while i < n and nivel:
                if sql.startswith("/*", i):
                    nivel, i = nivel + 1, i + 2
                elif sql.startswith("*/", i):
                    nivel, i = nivel - 1, i + 2
                else:
                    i += 1
            if nivel:  # comentário sem fim: o servidor é quem diz o erro
                return False
        else:
            return False
    return True


def aplicar_pendentes(pedido):
    c = pedido.get("conexao") or {}
    pasta = os.path.join(str(pedido.get("raiz") or "."), PASTA_STREAMLIT)
    executados = []
    if not os.path.isdir(pasta):
        return {"ok": True, "executados": executados, MENSAGEM: ""}
    nomes = sorted(os.listdir(pasta))
    marcados = {_radical(n) for n in nomes if n.lower().endswith(SUFIXO_EXECUTADO)}
    pendentes = [n for n in nomes if n.endswith(SUFIXO_PENDENTE)
                 and os.path.isfile(os.path.join(pasta, n)) and _radical(n) not in marcados]
    if not pendentes:
        return {"ok": True, "executados": executados, MENSAGEM: ""}
    sa = _sqlalchemy()
    m = motor(c, driver_do_pedido(c))
    for nome in pendentes:
        caminho = os.path.join(pasta, nome)
        try:
            with open(caminho, encoding="utf-8-sig") as f:
                sql = f.read()
            if not so_comentarios(sql):
                with m.begin() as conn:  # um arquivo, uma transação: ou tudo dele fica, ou nada
                    executar_sql(conn, sql)
        except (OSError, UnicodeDecodeError, sa.exc.SQLAlchemyError) as e:
            raise Falha(mensagem_de(e), arquivo=nome, executados=executados)
        marcador = os.path.join(pasta, nome[:-len(SUFIXO_PENDENTE)] + SUFIXO_EXECUTADO)
        try:
            os.replace(caminho, marcador)
        except OSError as e:
            raise Falha("o arquivo foi executado, mas o marcador %s não pôde ser gravado: %s"
                        % (os.path.basename(marcador), e.strerror or e),
                        arquivo=nome, executados=executados + [nome])
        executados.append(nome)
    return {"ok": True, "executados": executados, MENSAGEM: ""}


def gravar_parametro(pedido):
    """Grava o parâmetro só quando ele ainda não existe: um valor já presente (de uma instalação
    anterior, ou mudado pelo administrador) é mantido e devolvido em valor_atual."""
    c = pedido.get("conexao") or {}
    nome = str(pedido.get("parametro") or "")
    valor = str(pedido.get("valor") if pedido.get("valor") is not None else "")
    if not nome:
        raise Falha("o nome do parâmetro está vazio")
    sa = _sqlalchemy()
    try:
        with motor(c, driver_do_pedido(c)).begin() as conn:
            executar_sql(conn, "CREATE TABLE IF NOT EXISTS %s (nome text PRIMARY KEY, "
                         "valor text NOT NULL, atualizado_em timestamptz NOT NULL DEFAULT now())"
                         % TABELA_PARAMETROS)
            atual = conn.execute(sa.text("SELECT valor FROM %s WHERE nome = :n FOR UPDATE"
                                         % TABELA_PARAMETROS), {"n": nome}).first()
            if atual is None:
                inserido = conn.execute(sa.text(
                    "INSERT INTO %s (nome, valor) VALUES (:n, :v) ON CONFLICT (nome) DO NOTHING "
                    "RETURNING nome" % TABELA_PARAMETROS), {"n": nome, "v": valor}).first()
                if inserido is not None:
                    return {"ok": True, "gravado": True, MENSAGEM: ""}
                atual = conn.execute(sa.text("SELECT valor FROM %s WHERE nome = :n"
                                             % TABELA_PARAMETROS), {"n": nome}).first()
    except sa.exc.SQLAlchemyError as e:
        raise Falha(mensagem_de(e))
    return {"ok": True, "gravado": False, "valor_atual": atual[0] if atual else None, MENSAGEM: ""}


# ---------------------------------------------------------------------------------------------
# Verificador de senha

ITERACOES_SCRAM = 4096  # o padrão do servidor
TAMANHO_SAL = 16


def _proibido(ch):
    return (stringprep.in_table_c12(ch) or stringprep.in_table_c21_c22(ch)
            or stringprep.in_table_c3(ch) or stringprep.in_table_c4(ch)
            or stringprep.in_table_c5(ch) or stringprep.in_table_c6(ch)
            or stringprep.in_table_c7(ch) or stringprep.in_table_c8(ch)
            or stringprep.in_table_c9(ch) or stringprep.in_table_a1(ch))


def saslprep(senha):
    """Os bytes da senha que entram no SCRAM, preparados como o cliente do PostgreSQL os prepara
    (SASLprep): só ASCII passa como está; do resto, espaços viram espaço comum, os caracteres
    "mapeados para nada" saem e vem a forma NFKC. Uma senha que a preparação recusa (caractere
    proibido ou sem atribuição, mistura de direções) vai crua, como o cliente faz no login."""
    crua = senha.encode("utf-8", "surrogateescape")
    if senha.isascii():
        return crua
    mapeada = "".join(" " if stringprep.in_table_c12(ch) else ch
                      for ch in senha if not stringprep.in_table_b1(ch))
    prep = unicodedata.normalize("NFKC", mapeada)
    if not prep or any(_proibido(ch) for ch in prep):
        return crua
    dir_r = [stringprep.in_table_d1(ch) for ch in prep]
    if any(dir_r) and (any(stringprep.in_table_d2(ch) for ch in prep)
                       or not (dir_r[0] and dir_r[-1])):
        return crua
    return prep.encode("utf-8")


def verificador_scram(senha, sal, iteracoes=ITERACOES_SCRAM):
    salgada = hashlib.pbkdf2_hmac("sha256", saslprep(senha), sal, iteracoes)
    cliente = hmac.new(salgada, b"Client Key", hashlib.sha256).digest()
    servidor = hmac.new(salgada, b"Server Key", hashlib.sha256).digest()
    b64 = lambda b: base64.b64encode(b).decode("ascii")
    return "SCRAM-SHA-256$%d:%s$%s:%s" % (iteracoes, b64(sal), b64(hashlib.sha256(cliente).digest()),
                                         b64(servidor))


def verificador_md5(senha, usuario):
    return "md5" + hashlib.md5(senha.encode("utf-8", "surrogateescape")
                               + usuario.encode("utf-8", "surrogateescape")).hexdigest()


def verificador(pedido):
    senha = str(pedido.get("senha") or "")
    usuario = str(pedido.get("usuario") or "")
    metodo = str(pedido.get("metodo") or "")
    if metodo == "md5":
        v = verificador_md5(senha, usuario)
    elif metodo == "scram-sha-256":
        v = verificador_scram(senha, os.urandom(TAMANHO_SAL))
    else:
        raise Falha("método de senha desconhecido: %s" % metodo)
    return {"ok": True, "verificador": v, MENSAGEM: ""}


ACOES = {
    "verificar_modulos": verificar_modulos,
    "testar_conexao": testar_conexao,
    "criar_banco": criar_banco,
    "aplicar_pendentes": aplicar_pendentes,
    "gravar_parametro": gravar_parametro,
    "verificador": verificador,
}


def atender():
    global _senha_do_pedido, _valores_publicos
    try:
        linhas = [l for l in sys.stdin.read().splitlines() if l.strip()]
        pedido = json.loads(linhas[-1]) if linhas else None
    except (ValueError, RecursionError):  # texto que não é UTF-8, JSON quebrado ou fundo demais
        pedido = None
    if not isinstance(pedido, dict):
        responder({"ok": False, MENSAGEM: "pedido inválido: a entrada não trouxe um objeto JSON"})
        return 2
    c = pedido.get("conexao")
    if pedido.get("senha"):
        _senha_do_pedido = str(pedido["senha"])
    if isinstance(c, dict) and c.get(SENHA):
        _senha_do_pedido = str(c[SENHA])
        _valores_publicos = tuple(str(c.get(k) or "") for k in (USUARIO, BANCO, HOST, PORTA))
    acao = ACOES.get(pedido.get("acao"))
    if acao is None:
        responder({"ok": False, MENSAGEM: "ação desconhecida: %r" % (pedido.get("acao"),)})
        return 2
    os.environ.setdefault("PGCLIENTENCODING", "UTF8")
    try:
        responder(acao(pedido))
    except Falha as e:
        resposta = {"ok": False, MENSAGEM: str(e)}
        resposta.update(e.extras)
        responder(resposta)
    except ImportError as e:
        responder({"ok": False, MENSAGEM: "módulo indisponível: %s" % e})
    except MemoryError:
        sys.stdout.write(RESPOSTA_SEM_MEMORIA)
        sys.stdout.flush()
    except RecursionError:
        responder({"ok": False, MENSAGEM: "o pedido tem valores aninhados fundo demais."})
    except Exception as e:  # qualquer outro erro vira resposta, sem rastro que mostre o pedido
        responder({"ok": False, MENSAGEM: "erro inesperado no script do banco (%s: %s)"
                   % (type(e).__name__, mensagem_de(e))})
    return 0


def main():
    """atender, e uma resposta mesmo quando a falha vem de fora dela (memória, por exemplo)."""
    try:
        return atender()
    except MemoryError:
        sys.stdout.write(RESPOSTA_SEM_MEMORIA)
    except Exception as e:
        sys.stdout.write(MARCA + json.dumps(
            {"ok": False, MENSAGEM: "erro inesperado no script do banco (%s)" % type(e).__name__},
            ensure_ascii=True) + "\n")
    sys.stdout.flush()
    return 2


sys.exit(main())
