"""As funções do instalador chamadas pelo Python, uma tabela por subsistema: o caminho principal
de cada uma com os valores do Python que ela recebe e devolve, o Abortar onde o instalador o
levanta, os argumentos por nome e os padrões, e o _ESTADO que o chamador escreve."""
import subprocess

import pytest

# Roda no interpretador testado; cada linha da tabela é (descrição, chamada, conferência).
# A conferência recebe o resultado; uma exceção esperada é dada pela classe.
FUNCOES = r'''
import json, os, socket, sys
dist, tmp = sys.argv[1], sys.argv[2]
sys.path.insert(0, dist)
import trelm_instalador as m
P = m._QV_P
py = sys.executable
def pasta(*partes, arquivos=()):
    p = os.path.join(tmp, *partes)
    os.makedirs(p, exist_ok=True)
    for nome, conteudo in arquivos:
        os.makedirs(os.path.dirname(os.path.join(p, nome)), exist_ok=True)
        with open(os.path.join(p, nome), "w") as f:
            f.write(conteudo)
    return p
def arquivo(nome, conteudo):
    with open(os.path.join(tmp, nome), "w") as f:
        f.write(conteudo)
    return os.path.join(tmp, nome)
def contem(texto):
    return lambda r: texto in r
def erro_de(f):
    try:
        f()
    except OSError as e:
        return e
    return None

dev = pasta("dev", arquivos=[(P[88], "")])
vazia = pasta("vazia")
registro = os.path.join(tmp, "registro.log")
servidor = socket.socket()
servidor.bind(("127.0.0.1", 0))
servidor.listen()
porta = servidor.getsockname()[1]
livre = socket.socket(); livre.bind(("127.0.0.1", 0)); porta_livre = livre.getsockname()[1]; livre.close()
origem = pasta("origem", arquivos=[("a/f.txt", "abc"), ("a/b/g.txt", "12345")])
destino = pasta("destino")
estagio_st = pasta("estagio_st", arquivos=[(P[14] + "/config.toml", "x = 1\n")])
raiz_st = pasta("raiz_st")
copiados = []
ocupado = pasta("ocupado", arquivos=[("a/x", "1")])
com_filas = pasta("com_filas", "p")
for n in ("f1", "f2"):
    os.mkfifo(os.path.join(com_filas, n))
raiz_secrets = pasta("raiz_secrets")
raiz_tabela = pasta("raiz_tabela", arquivos=[(P[13] + "/" + P[300],
    '[connections.postgresql]\ndialect = "postgresql"\nhost = "h"\nport = 5432\npassword = ""\n'
    'sslmode = "require"\n')])
c = {P[22]: "db.exemplo", P[23]: "5433", P[24]: "banco", P[25]: "eu", P[26]: "s\"e'nha"}

# Um script que devolve a chave e o pedido que recebeu.
ECO = ("import json, sys; chave = sys.stdin.readline().strip(); d = json.loads(sys.stdin.readline()); "
       "print(%r + json.dumps({'ok': True, 'chave': chave, 'eco': d}))" % m.MARCA)
NUCLEO = [
    ("eh_windows", lambda: m.eh_windows(), lambda r: r is False),
    ("so_atual", lambda: m.so_atual(), lambda r: r == P[0]),
    ("versao_tupla", lambda: m.versao_tupla("1.10.0"), lambda r: r == (1, 10, 0)),
    ("versao_tupla enorme", lambda: m.versao_tupla("2." + "9" * 30),
     lambda r: r == (2, int("9" * 30))),
    # Um valor falso (None, zero, vazio, False) conta como o texto vazio; outro, pela forma de texto.
    ("versao_tupla de valores que não são texto",
     lambda: [m.versao_tupla(v) for v in (0.0, 0, None, "", False, 1.5, 3, "sem dígitos")],
     lambda r: r == [(0,), (0,), (0,), (0,), (0,), (1, 5), (3,), (0,)]),
    ("ler_json", lambda: m.ler_json(arquivo("v.json", '{"a": [1, 2.5, null, true, "ç"]}')),
     lambda r: r == {"a": [1, 2.5, None, True, "ç"]}),
    ("ler_json ausente", lambda: m.ler_json(os.path.join(tmp, "nada.json")), lambda r: r is None),
    ("eh_pasta_dev", lambda: (m.eh_pasta_dev(dev), m.eh_pasta_dev(raiz=vazia)),
     lambda r: r == (True, False)),
    ("executar código", lambda: m.executar([py, "-c", "raise SystemExit(3)"]), lambda r: r == 3),
    ("executar entrada e cwd",
     lambda: m.executar([py, "-c", "import os,sys; sys.exit(len(sys.stdin.read()) + len(os.listdir()))"],
                        cwd=origem, entrada=b"abcd"), lambda r: r == 5),
    ("executar programa ausente", lambda: m.executar(["/nao/existe"]), lambda r: r == 127),
    ("saida", lambda: m.saida([py, "-c", "import os; print(os.getcwd())"], cwd=vazia),
     lambda r: r.strip() == vazia),
    ("saida tempo esgotado", lambda: m.saida([py, "-c", "import time; time.sleep(30)"], timeout=0.3),
     lambda r: r == ""),
    ("como_root", lambda: m.como_root(["ls"]), lambda r: type(r) is list and r[-1] == "ls"),
    ("como_postgres", lambda: m.como_postgres(["ls"]),
     lambda r: type(r) is list and r[-1] == "ls" and len(r) > 1),
    ("chamar_helper ida e volta",
     lambda: m.chamar_helper(py, ECO, {"a": [1, 2.5, None, True, "ç"], "b": {}}, vazia,
                             chave=bytes(range(32))),
     lambda r: r == {"ok": True, "chave": bytes(range(32)).hex(),
                     "eco": {"a": [1, 2.5, None, True, "ç"], "b": {}}}),
    ("chamar_helper caminho que não é UTF-8",
     lambda: m.chamar_helper(py, "import json, os, sys; d = json.loads(sys.stdin.readline()); "
                             "print(%r + json.dumps({'hex': os.fsencode(d['p']).hex()}))" % m.MARCA,
                             {"p": os.fsdecode(b"/x\xff\xc3(")}, vazia),
     lambda r: r == {"hex": b"/x\xff\xc3(".hex()}),
    ("chamar_helper sem resultado", lambda: m.chamar_helper(py, "print(1)", {"x": 1}, vazia),
     lambda r: r["ok"] is False and type(r[P[81]]) is str),
    ("chamar_helper chave curta", lambda: m.chamar_helper(py, "", {}, vazia, chave=b"x"), ValueError),
    ("_ler no fim da entrada", lambda: m._ler("Pergunta: "), m.Abortar),
    ("perguntar no fim da entrada", lambda: m.perguntar("Nome"), m.Abortar),
    ("sem argumento", lambda: m.perguntar(), TypeError),
    ("argumento desconhecido", lambda: m.sim_nao("x", outro=1), TypeError),
    ("argumento repetido", lambda: m.escolher("x", ["a"], texto="y"), TypeError),
    ("argumentos demais", lambda: m.log("a", "b"), TypeError),
    ("tipo errado", lambda: m.escolher("x", "ab"), TypeError),
]

# O modo sem perguntas escrito pelo chamador em _ESTADO vale nas chamadas seguintes.
def sem_perguntas():
    m._ESTADO[P[49]] = True
    m._ESTADO[P[48]] = registro
    os.environ["TRELM_PG_SENHA"] = "da-variavel"
    return None
DIALOGO = [
    ("ligar", sem_perguntas, lambda r: r is None),
    ("perguntar", lambda: m.perguntar("Nome", padrao="padrão"), lambda r: r == "padrão"),
    ("perguntar sem padrão", lambda: m.perguntar("Nome"), lambda r: r == ""),
    ("perguntar com padrão número e None",
     lambda: (m.perguntar("Porta", 5432), m.perguntar("Nome", None), m.perguntar("X", padrao=2.5)),
     lambda r: r == ("5432", "", "2.5")),
    ("sim_nao", lambda: (m.sim_nao("Segue?"), m.sim_nao("Segue?", False)),
     lambda r: r == (True, False)),
    ("escolher", lambda: (m.escolher("Qual", ["a", "b", "c"]), m.escolher("Qual", ["a", "b"], padrao=2)),
     lambda r: r == (1, 2)),
    ("ler_senha", lambda: m.ler_senha("Senha", confirmar=True), lambda r: r == "da-variavel"),
    ("log no arquivo de _ESTADO", lambda: (m.log(12345), m.log(), m.etapa(3, "Título"),
                                          open(registro).read())[-1],
     lambda r: "12345" in r and "Título" in r),
]

PACOTE_E_RAIZ = [
    ("python_do_venv", lambda: m.python_do_venv("/v"), lambda r: r == os.path.join("/v", "bin", "python")),
    ("versao_python", lambda: m.versao_python(py), lambda r: r == "%d.%d" % sys.version_info[:2]),
    ("versao_python ausente", lambda: m.versao_python("/nao/existe"), lambda r: r == ""),
    ("conferir_python", lambda: m.conferir_python(py), lambda r: r is None),
    ("conferir_python ausente", lambda: m.conferir_python("/nao/existe"), m.Abortar),
    ("modulo_disponivel", lambda: (m.modulo_disponivel(py, "json"), m.modulo_disponivel(py, "nao_ha_x")),
     lambda r: r == (True, False)),
    ("localizar_pacote informado ausente", lambda: m.localizar_pacote(vazia, "/nao/existe.pacote"), m.Abortar),
    ("localizar_pacote informado", lambda: m.localizar_pacote(vazia, arquivo("p.zip", "x")),
     lambda r: r == os.path.join(tmp, "p.zip")),
    ("caminhos que não são UTF-8 voltam com os mesmos bytes",
     lambda: (m.localizar_pacote(vazia, arquivo(os.fsdecode(b"p\xff.pacote"), "x")),
              m.python_do_venv(os.fsdecode(b"/v\xfe")),
              m.listar_arquivos(pasta(os.fsdecode(b"ruim\xff"),
                                      arquivos=[(os.fsdecode(b"a/\xfe.txt"), "abc")]), ["a"])),
     lambda r: r == (os.path.join(tmp, os.fsdecode(b"p\xff.pacote")), os.fsdecode(b"/v\xfe/bin/python"),
                     {os.fsdecode(b"a/\xfe.txt"): 3})),
    ("escolher_python informado ausente", lambda: m.escolher_python(vazia, "/nao/existe"), m.Abortar),
    ("validar_estagio incompleto", lambda: m.validar_estagio(vazia, "3.12"), m.Abortar),
    ("instalar_arquivos pacote ausente",
     lambda: m.instalar_arquivos(py, os.path.join(tmp, "nada.zip"), pasta("r_inst"), {}), m.Abortar),
    ("eh_do_instalador", lambda: (m.eh_do_instalador(P[144]), m.eh_do_instalador(P[145] + ".so"),
                                  m.eh_do_instalador("app.py")), lambda r: r == (True, True, False)),
    ("listar_arquivos", lambda: m.listar_arquivos(origem, ["a"]),
     lambda r: r == {"a/f.txt": 3, "a/b/g.txt": 5}),
    ("copiar_item", lambda: (m.copiar_item(origem, destino, "a"), m.listar_arquivos(destino, ["a"]))[1],
     lambda r: r == {"a/f.txt": 3, "a/b/g.txt": 5}),
    # O número do erro vem uma vez (o OSError o põe na frente), com a causa e o caminho.
    ("copiar_item sobre pasta existente", lambda: erro_de(lambda: m.copiar_item(origem, ocupado, "a")),
     lambda e: isinstance(e, FileExistsError) and e.errno == 17 and e.filename == os.path.join(ocupado, "a")
     and str(e) == "[Errno 17] o arquivo ou a pasta já existe: %r" % os.path.join(ocupado, "a")),
    ("copiar_item com duas falhas", lambda: erro_de(lambda: m.copiar_item(tmp, pasta("d_filas"), "com_filas")),
     lambda e: e is not None and e.errno is None and "Errno" not in str(e)
     and str(e).count("não é um arquivo comum") == 2 and "f1" in str(e) and "f2" in str(e)),
    ("renomear", lambda: (m.renomear(os.path.join(destino, "a"), os.path.join(destino, "b")),
                          sorted(os.listdir(destino)))[1], lambda r: r == ["b"]),
    ("renomear ausente", lambda: m.renomear(os.path.join(tmp, "nada"), os.path.join(tmp, "x"),
                                            tentativas=1), RuntimeError),
    ("remover", lambda: (m.remover(os.path.join(destino, "b"), tentativas=1), os.listdir(destino))[1],
     lambda r: r == []),
    ("localizar_streamlit", lambda: (m.localizar_streamlit(estagio_st), m.localizar_streamlit(vazia)),
     lambda r: r == (os.path.join(estagio_st, P[14]), None)),
    ("mesclar_streamlit e o diário do chamador",
     lambda: (m.mesclar_streamlit(os.path.join(estagio_st, P[14]), raiz_st, copiados), copiados)[1],
     lambda r: r == [(os.path.join(raiz_st, P[13], "config.toml"), False)]),
    ("desfazer com o diário", lambda: (m.desfazer(raiz_st, None, [], [], copiados),
                                       os.path.exists(os.path.join(raiz_st, P[13], "config.toml")))[1],
     lambda r: r is False),
    ("_nome_skill", lambda: m._nome_skill(None, "reserva"), lambda r: r == "reserva"),
    ("instalar_skills sem skills", lambda: m.instalar_skills(vazia, raiz_st, lambda: os.path.join(tmp, "bkp")),
     lambda r: r is None and P[157] in open(registro).read()),
    ("instalar_skills função errada", lambda: m.instalar_skills(vazia, raiz_st, None), TypeError),
    ("instalar_requirements", lambda: m.instalar_requirements("/bin/true", arquivo("req.txt", "")),
     lambda r: r is None),
    ("instalar_requirements falhou", lambda: m.instalar_requirements("/bin/false", arquivo("req.txt", "")),
     m.Abortar),
    ("podar_backups", lambda: m.podar_backups(os.path.join(tmp, "sem_backups")), lambda r: r is None),
    ("copiar_para_raiz estágio ausente",
     lambda: m.copiar_para_raiz(os.path.join(tmp, "sem_estagio"), pasta("r_copia"), None), OSError),
]

POSTGRES = [
    ("porta_aberta", lambda: (m.porta_aberta("127.0.0.1", porta), m.porta_aberta("127.0.0.1", str(porta), 1.0),
                              m.porta_aberta("127.0.0.1", porta_livre, timeout=0.5)),
     lambda r: r == (True, True, False)),
    ("literal_sql", lambda: (m.literal_sql("o'k\\"), m.literal_sql(5)), lambda r: r == ("E'o''k\\\\'", "E'5'")),
    ("detectar_postgres", lambda: m.detectar_postgres(),
     lambda r: list(r) == [P[208], P[209], P[210], P[234], P[216]] and type(r[P[208]]) is list
     and type(r[P[209]]) is list and all(type(r[k]) is bool for k in (P[210], P[234], P[216]))),
    ("mostrar_postgres", lambda: m.mostrar_postgres({P[208]: [{P[215]: "postgresql.service", P[216]: True}],
                                                      P[209]: ["/usr/bin/psql"], P[210]: True,
                                                      P[234]: True, P[216]: True}),
     lambda r: r is None and "postgresql.service" in open(registro).read()),
    ("iniciar_servico sem serviço parado",
     lambda: m.iniciar_servico({P[208]: [{P[215]: "postgresql.service", P[216]: True}], P[209]: [],
                                P[210]: True, P[234]: True, P[216]: True}), lambda r: r is None),
    ("instrucao_manual", lambda: m.instrucao_manual(), lambda r: r is None),
    ("mostrar_postgres registro errado", lambda: m.mostrar_postgres([]), TypeError),
    ("gerenciador_linux", lambda: m.gerenciador_linux(), lambda r: r in (None, P[32], P[33], P[34], P[35])),
]

CONEXAO = [
    ("toml_str", lambda: m.toml_str('a"b\\'), lambda r: r == '"a\\"b\\\\"'),
    ("substituir_secao", lambda: m.substituir_secao("", P[312], ['x = "1"']),
     lambda r: "[" + P[312] + "]" in r and 'x = "1"' in r),
    ("ler_conexao_secrets vazio", lambda: m.ler_conexao_secrets(vazia), lambda r: r == {}),
    ("ler_conexao_secrets a tabela inteira, na ordem do arquivo",
     lambda: m.ler_conexao_secrets(raiz_tabela),
     lambda r: list(r.items()) == [("dialect", "postgresql"), ("host", "h"), ("port", 5432),
                                   ("password", ""), ("sslmode", "require")]),
    ("gravar e ler secrets", lambda: (m.gravar_secrets(raiz_secrets, c), m.ler_conexao_secrets(raiz_secrets))[1],
     lambda r: all(r[k] == v for k, v in c.items())),
    ("comando_inicializacao", lambda: m.comando_inicializacao(py=py), lambda r: r == P[355] % py),
    ("etapa_conexao sem poder testar",
     lambda: m.etapa_conexao("/nao/existe", vazia, {P[291]: True, P[292]: {}}, None, oferecer_atual=False),
     lambda r: r == {P[22]: P[29], P[23]: "5432", P[24]: P[319], P[25]: P[86],
                     P[26]: "da-variavel", P[332]: False}),
]

falhas = []
for nome_tabela, tabela in [("nucleo", NUCLEO), ("dialogo", DIALOGO), ("pacote", PACOTE_E_RAIZ),
                            ("postgres", POSTGRES), ("conexao", CONEXAO)]:
    for descricao, chamada, conferir in tabela:
        try:
            r = chamada()
        except BaseException as e:
            if isinstance(conferir, type) and isinstance(e, conferir):
                continue
            falhas.append("%s/%s: %s: %r" % (nome_tabela, descricao, type(e).__name__, e))
            continue
        if isinstance(conferir, type):
            falhas.append("%s/%s: esperava %s, veio %r" % (nome_tabela, descricao, conferir.__name__, r))
        elif not conferir(r):
            falhas.append("%s/%s: %r" % (nome_tabela, descricao, r))
sys.stderr.write(json.dumps(falhas, ensure_ascii=False, indent=1))
sys.exit(1 if falhas else 0)
'''


def test_funcoes_do_modulo_por_subsistema(dist, python312, tmp_path):
    r = subprocess.run([python312, "-I", "-c", FUNCOES, dist, str(tmp_path)], capture_output=True,
                       text=True, timeout=300, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stderr


# O resto da interface: todo nome das funções existe e é chamável; _qv_z, _qv_b e _qv_j são o
# inflador, o base85 e o leitor de JSON (refazem uma camada da tabela e leem JSON).
NOMES = r'''
import sys, zlib, base64
sys.path.insert(0, sys.argv[1])
import trelm_instalador as m
for nome in sys.argv[2].split():
    assert callable(getattr(m, nome)), nome
dados = "Olá, tabela".encode()
assert m._qv_z(zlib.compress(dados)) == dados
assert m._qv_b(base64.b85encode(dados).decode()) == dados
assert m._qv_j('[1, "a", {"b": null}]') == [1, "a", {"b": None}]
for f, ruim in ((m._qv_z, b"nao e zlib"), (m._qv_b, "\x7f\x7f"), (m._qv_j, "[1,")):
    try:
        f(ruim)
    except ValueError:
        pass
    else:
        raise AssertionError(f)
assert not hasattr(m, "_qv_init")
print("ok")
'''

NOMES_DAS_FUNCOES = """main _instalar eh_windows so_atual eh_pasta_dev ler_json versao_tupla log etapa
_ler perguntar sim_nao escolher _senha ler_senha executar saida como_root como_postgres
chamar_helper localizar_pacote baixar_pacote python_do_venv versao_python conferir_python
modulo_disponivel escolher_python garantir_cryptography instalar_arquivos instalar_requirements
listar_arquivos copiar_item remover renomear eh_do_instalador localizar_streamlit copiar_para_raiz
desfazer validar_estagio instalar_skills _nome_skill mesclar_streamlit podar_backups porta_aberta
detectar_postgres mostrar_postgres iniciar_servico instrucao_manual gerenciador_linux literal_sql
linux_psql linux_definir_senha linux_ajustar_hba instalar_postgres etapa_postgres toml_str
substituir_secao ler_conexao_secrets gravar_secrets etapa_conexao etapa_banco comando_inicializacao
etapa_final"""


def test_nomes_das_funcoes_e_decodificadores(dist, python_carregador):
    r = subprocess.run([python_carregador, "-I", "-c", NOMES, dist,
                        " ".join(NOMES_DAS_FUNCOES.split())],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


# perguntar com um número como padrão, respondida pela entrada: Enter dá o texto do número, com a
# dica do padrão no prompt; uma resposta digitada volta aparada.
PERGUNTAR_NUMERO = r'''
import sys
sys.path.insert(0, sys.argv[1])
import trelm_instalador as m
r = [m.perguntar("Porta", 5432), m.perguntar("Porta", 5432), m.perguntar("Nome", None)]
sys.stderr.write(repr(r))
'''


def test_perguntar_com_numero_na_entrada(dist, python312, textos):
    r = subprocess.run([python312, "-I", "-c", PERGUNTAR_NUMERO, dist], input="\n 6543 \n\n",
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stderr == repr(["5432", "6543", ""])
    assert r.stdout.startswith(textos[58] % ("Porta", textos[59] % "5432")), r.stdout
    assert (textos[58] % ("Nome", "")) in r.stdout
