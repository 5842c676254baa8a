"""O script do banco (connection/banco.py) contra um cluster PostgreSQL de verdade, rodado como o
instalador o roda: Python isolado, o pedido numa linha da entrada, a resposta na linha MARCA."""
import json
import os
import re
import subprocess

import pytest

from cluster_pg import Cluster
from conftest import achar_python312

FONTES = os.environ.get("TRELM_FONTES",
                        os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
SCRIPT = open(os.path.join(FONTES, "connection", "banco.py"), encoding="utf-8").read()
MARCA = "@@TRELM@@"
PY = "/usr/bin/python3"


def chamar(pedido, py=PY, cwd="/"):
    r = subprocess.run([py, "-I", "-X", "utf8", "-c", SCRIPT],
                       input=json.dumps(pedido) + "\n", capture_output=True, text=True,
                       cwd=cwd, timeout=120)
    linhas = [l for l in r.stdout.splitlines() if l.startswith(MARCA)]
    assert linhas, (r.stdout, r.stderr)
    return json.loads(linhas[-1][len(MARCA):]), r


@pytest.fixture(scope="module")
def cluster():
    with Cluster() as c:
        c.criar_papel("dono", "s3nha'\"\\", banco="trelm")
        c.sql("ALTER ROLE dono CREATEDB;")
        c.criar_papel("sem_criar", "outra")
        yield c


def conexao(cluster, **mudar):
    c = {"host": "127.0.0.1", "port": str(cluster.porta), "database": "trelm",
         "username": "dono", "password": "s3nha'\"\\"}
    c.update(mudar)
    return c


def test_verificar_modulos():
    r, _ = chamar({"acao": "verificar_modulos"})
    assert r["ok"] and r["modulos"] and "psycopg2" in r["drivers"]
    py312 = achar_python312()
    if py312:  # o Python do pyenv não tem SQLAlchemy
        r, _ = chamar({"acao": "verificar_modulos"}, py=py312)
        assert r["ok"] and not r["modulos"]


@pytest.mark.parametrize("mudar, motivo, pode_criar", [
    ({}, None, None),
    ({"password": "errada"}, "senha_recusada", None),
    ({"username": "ninguem"}, "senha_recusada", None),
    ({"database": "falta"}, "banco_inexistente", True),
    ({"database": "falta", "username": "sem_criar", "password": "outra"}, "banco_inexistente", False),
    ({"port": "1"}, "servidor_inacessivel", None),
])
def test_testar_conexao(cluster, mudar, motivo, pode_criar):
    c = conexao(cluster, **mudar)
    r, saida = chamar({"acao": "testar_conexao", "conexao": c})
    assert c["password"] not in saida.stdout + saida.stderr
    if motivo is None:
        assert r["ok"] and r["driver"] == "psycopg2" and r["servidor"].startswith("PostgreSQL 15")
        return
    assert not r["ok"] and r["motivo"] == motivo and r["mensagem"]
    assert r.get("pode_criar_banco") == pode_criar


@pytest.mark.parametrize("senha", ["o", "true", "ok"])
def test_senha_curta_nao_estraga_a_resposta(cluster, senha):
    # A senha é tirada só da mensagem de erro; uma senha que aparece nas chaves ou nos valores
    # da resposta (uma letra, "true") não pode mudar o que o instalador lê.
    papel = "curta_" + senha
    cluster.criar_papel(papel, senha)
    r, _ = chamar({"acao": "testar_conexao",
                   "conexao": conexao(cluster, username=papel, password=senha,
                                      database="postgres")})
    assert r["ok"] is True and r["driver"] == "psycopg2", r
    assert r["servidor"].startswith("PostgreSQL"), r


def test_senha_sai_da_mensagem_de_erro(cluster):
    # Um erro cujo texto repete a senha como palavra (aqui, no nome de um banco que não existe) não
    # a mostra; uma senha igual ao nome do usuário não estraga a mensagem que o nomeia.
    senha = "segredo-no-erro"
    cluster.criar_papel("mostra", senha)
    r, saida = chamar({"acao": "testar_conexao",
                       "conexao": conexao(cluster, username="mostra", password=senha,
                                          database="base " + senha)})
    assert not r["ok"] and r["motivo"] == "banco_inexistente", r
    assert '"base ***"' in r["mensagem"] and senha not in saida.stdout, r
    cluster.criar_papel("igual", "outra-coisa")
    r, _ = chamar({"acao": "testar_conexao",
                   "conexao": conexao(cluster, username="igual", password="igual")})
    assert not r["ok"] and r["motivo"] == "senha_recusada", r
    assert 'user "igual"' in r["mensagem"] and "***" not in r["mensagem"], r


@pytest.mark.parametrize("mensagem, senha, publicos, esperado", [
    ("timeout expired", "x", (), "timeout expired"),
    ('password authentication failed for user "postgres"', "postgres", ("postgres", "trelm"),
     'password authentication failed for user "postgres"'),
    ("senha s3 recusada", "s3", (), "senha *** recusada"),
    ("s3s3 e s3", "s3", (), "s3s3 e ***"),
    ("a.b! e axb", "a.b", (), "***! e axb"),
    ("x (y) x", "(y)", (), "x *** x"),
    ("vazia", "", (), "vazia"),
])
def test_mascarar(mensagem, senha, publicos, esperado):
    ns = {}
    exec(compile(SCRIPT.replace("sys.exit(main())", ""), "banco.py", "exec"), ns)
    assert ns["mascarar"](mensagem, senha, publicos) == esperado


def test_criar_banco_com_nome_citado(cluster):
    nome = 'novo "x"; DROP DATABASE trelm; 100%'
    r, _ = chamar({"acao": "criar_banco", "conexao": conexao(cluster, database=nome)})
    assert r["ok"], r
    assert cluster.sql("SELECT datname FROM pg_database WHERE datname LIKE 'novo%'") == nome
    assert cluster.sql("SELECT count(*) FROM pg_database WHERE datname = 'trelm'") == "1"
    r, _ = chamar({"acao": "criar_banco", "conexao": conexao(cluster, database=nome)})
    assert not r["ok"] and "already exists" in r["mensagem"]


def test_aplicar_pendentes(cluster, tmp_path):
    cluster.sql("CREATE DATABASE aplicar OWNER dono;")
    st = tmp_path / ".streamlit"
    st.mkdir()
    (st / "1_tabela.sql").write_text("CREATE TABLE t (a text);")
    (st / "2_ja_feito.sql").write_text("INSERT INTO t VALUES ('nunca');")
    (st / "2_JA_FEITO.executado").write_text("")  # marcador: o radical não olha a caixa
    (st / "3_falha.sql").write_text("INSERT INTO t VALUES ('parcial'); SELECT 1/0;")
    (st / "4_depois.sql").write_text("INSERT INTO t VALUES ('depois');")
    # Sem comando algum: o servidor recusaria o texto vazio, mas não há o que falhar.
    (st / "0_so_comentarios.sql").write_text("-- nada ainda\n/* nem /* aqui */ */ ;\n\n")
    (st / "0_vazio.sql").write_text("")
    c = conexao(cluster, database="aplicar")
    r, _ = chamar({"acao": "aplicar_pendentes", "conexao": c, "raiz": str(tmp_path)})
    assert not r["ok"] and r["arquivo"] == "3_falha.sql"
    assert r["executados"] == ["0_so_comentarios.sql", "0_vazio.sql", "1_tabela.sql"]
    assert "division by zero" in r["mensagem"]
    assert cluster.sql("SELECT count(*) FROM t", banco="aplicar") == "0"
    assert sorted(os.listdir(st)) == ["0_so_comentarios.executado", "0_vazio.executado",
                                      "1_tabela.executado", "2_JA_FEITO.executado",
                                      "2_ja_feito.sql", "3_falha.sql", "4_depois.sql"]
    # Corrigido o arquivo, a próxima chamada continua de onde parou.
    (st / "3_falha.sql").write_text("INSERT INTO t VALUES ('corrigido');")
    r, _ = chamar({"acao": "aplicar_pendentes", "conexao": c, "raiz": str(tmp_path)})
    assert r["ok"] and r["executados"] == ["3_falha.sql", "4_depois.sql"]
    assert cluster.sql("SELECT string_agg(a, ',' ORDER BY a) FROM t", banco="aplicar") == \
        "corrigido,depois"


def test_gravar_parametro_mantem_o_valor_existente(cluster):
    cluster.sql("CREATE DATABASE parametros OWNER dono;")
    c = conexao(cluster, database="parametros")
    pedido = {"acao": "gravar_parametro", "conexao": c, "parametro": "cmd", "valor": '"py" 100%'}
    r, _ = chamar(pedido)
    assert r == {"ok": True, "gravado": True, "mensagem": ""}
    r, _ = chamar(dict(pedido, valor="outro"))
    assert r["ok"] and r["gravado"] is False and r["valor_atual"] == '"py" 100%'
    assert cluster.sql("SELECT valor FROM trelm_parametros", banco="parametros") == '"py" 100%'


def test_pedido_invalido_e_senha_fora_da_saida(cluster):
    r, _ = chamar({"acao": "nao_existe"})
    assert not r["ok"]
    c = conexao(cluster, database="parametros_nao")
    r, saida = chamar({"acao": "gravar_parametro", "conexao": c, "parametro": "x", "valor": "y"})
    assert not r["ok"] and c["password"] not in saida.stdout + saida.stderr


@pytest.mark.parametrize("sql, vazio", [
    ("", True),
    (" ;\n\t;", True),
    ("-- só um comentário", True),
    ("/* a /* aninhado */ b */\n-- x\n", True),
    ("/* não fechado", False),
    ("SELECT 1", False),
    ("-- comentário\nSELECT 1;", False),
    ("/* a */ SELECT /* b */ 1", False),
    ("/* a /* b */ ainda comentário */ x", False),
])
def test_arquivo_sem_comando(sql, vazio):
    ns = {}
    exec(compile(SCRIPT.replace("sys.exit(main())", ""), "banco.py", "exec"), ns)
    assert ns["so_comentarios"](sql) is vazio


# (senha gravada, outras formas que o cliente prepara igual, uma forma que não deve entrar)
SENHAS_VERIFICADOR = [
    ("s3nha simples", [], "s3nha simples "),
    ("a\tb'\\\"", [], "a b'\\\""),                # ASCII passa como está, controles inclusive
    ("caf\u00e9", ["cafe\u0301"], "cafe"),           # NFKC: composto e decomposto são a mesma
    ("\ufb01m", ["fim"], "f\u0131m"),                # ligadura vira as duas letras
    ("a\u00a0b\u00adc", ["a bc"], "abc"),            # espaço duro vira espaço; hífen suave sai
    ("\U0001f600x", [], "\U0001f600X"),              # sem atribuição na tabela: vai crua
    ("\u05d0a", [], "a\u05d0"),                      # direções misturadas: vai crua
]


@pytest.mark.parametrize("senha, iguais, diferente", SENHAS_VERIFICADOR)
def test_verificador_scram_entra_no_servidor(cluster, senha, iguais, diferente):
    # O servidor guarda o verificador como veio; o cliente do PostgreSQL (psycopg2, libpq) prepara
    # a senha do login do seu jeito: se o verificador foi feito certo, as duas contas batem.
    papel = "scram_%d" % SENHAS_VERIFICADOR.index((senha, iguais, diferente))
    cluster.criar_papel(papel)
    r, saida = chamar({"acao": "verificador", "usuario": papel, "senha": senha,
                       "metodo": "scram-sha-256"})
    assert r["ok"] and r["verificador"].startswith("SCRAM-SHA-256$4096:"), r
    assert senha not in saida.stdout + saida.stderr
    cluster.sql("ALTER ROLE %s PASSWORD '%s';" % (papel, r["verificador"]))
    for s in [senha] + iguais:
        assert cluster.aceita_senha(papel, s), ascii(s)
    assert not cluster.aceita_senha(papel, diferente), ascii(diferente)
    outro, _ = chamar({"acao": "verificador", "usuario": papel, "senha": senha,
                       "metodo": "scram-sha-256"})
    assert outro["verificador"] != r["verificador"]  # sal novo a cada vez


def test_verificador_md5_entra_no_servidor():
    with Cluster(metodo_tcp="md5") as c:
        c.criar_papel("antigo")
        r, _ = chamar({"acao": "verificador", "usuario": "antigo", "senha": "s3nh@ é",
                       "metodo": "md5"})
        assert r["ok"] and re.fullmatch(r"md5[0-9a-f]{32}", r["verificador"]), r
        c.sql("ALTER ROLE antigo PASSWORD '%s';" % r["verificador"])
        assert c.sql("SELECT rolpassword FROM pg_authid WHERE rolname = 'antigo'") == \
            r["verificador"]
        assert c.aceita_senha("antigo", "s3nh@ é") and not c.aceita_senha("antigo", "s3nh@ e")
    r, _ = chamar({"acao": "verificador", "usuario": "x", "senha": "y", "metodo": "plain"})
    assert not r["ok"] and "plain" in r["mensagem"]


def test_teste_de_conexao_tem_um_prazo_so(cluster):
    # Um servidor que aceita a conexão e nunca responde: sem o prazo único, a conexão, a sondagem
    # da porta e cada tentativa do diagnóstico esperavam 10 s cada uma.
    import socket
    import time
    with socket.socket() as mudo:
        mudo.bind(("127.0.0.1", 0))
        mudo.listen(16)
        porta = str(mudo.getsockname()[1])
        inicio = time.monotonic()
        r, _ = chamar({"acao": "testar_conexao", "prazo": 3,
                       "conexao": conexao(cluster, port=porta)})
        gasto = time.monotonic() - inicio
    assert not r["ok"] and r["motivo"] == "servidor_inacessivel", r
    assert gasto < 3 + 4, gasto


def texto_valido(valor):
    """Verdadeiro quando todo texto do valor é Unicode que o UTF-8 representa (sem substitutos)."""
    if isinstance(valor, str):
        try:
            valor.encode("utf-8")
            return True
        except UnicodeEncodeError:
            return False
    if isinstance(valor, dict):
        return all(texto_valido(k) and texto_valido(v) for k, v in valor.items())
    if isinstance(valor, list):
        return all(texto_valido(v) for v in valor)
    return True


def test_toda_falha_responde_com_motivo_e_texto_valido(tmp_path):
    """Sem servidor: um nome de arquivo que não é UTF-8 chega escapado; pedido fundo demais e
    memória esgotada dão uma linha de resposta com o motivo, nunca um rastro."""
    import resource
    pasta = tmp_path / ".streamlit"
    pasta.mkdir()
    with open(os.path.join(os.fsencode(pasta), b"\xff.sql"), "w") as f:
        f.write("SELECT 1;")
    c = {"host": "127.0.0.1", "port": "1", "username": "u", "password": "p", "database": "d"}
    r, saida = chamar({"acao": "aplicar_pendentes", "conexao": c, "raiz": str(tmp_path)})
    assert r["ok"] is False and texto_valido(r), r
    assert r["arquivo"] == "\\udcff.sql"

    def rodar(entrada, preexec=None):
        p = subprocess.run([PY, "-I", "-X", "utf8", "-c", SCRIPT], input=entrada.encode(),
                           capture_output=True, timeout=120, preexec_fn=preexec)
        linhas = [l for l in p.stdout.decode().splitlines() if l.startswith(MARCA)]
        assert len(linhas) == 1 and b"Traceback" not in p.stderr, (p.stdout, p.stderr)
        return json.loads(linhas[0][len(MARCA):])

    r = rodar("[" * 100000 + "\n")
    assert r["ok"] is False and "pedido inválido" in r["mensagem"]
    r = rodar(json.dumps({"acao": "verificar_modulos"}) + "\n",
              lambda: resource.setrlimit(resource.RLIMIT_AS, (35 << 20, 35 << 20)))
    assert r["ok"] is False and "memória" in r["mensagem"], r
