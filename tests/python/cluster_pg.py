"""Cluster PostgreSQL descartável para os testes (envolve tests/comum/cluster_pg.sh).

    from cluster_pg import Cluster

    with Cluster() as c:                   # porta livre, 127.0.0.1, pasta temporária
        c.criar_papel("app", "s3nha")       # papel com login e senha (e banco, se pedido)
        c.conectar("app", "s3nha").close()  # login TCP com senha (psycopg2)
        c.sql("select 1")                   # SQL como a conta postgres, pelo soquete
    # ao sair: cluster parado e pasta apagada

Como fixture do pytest:

    @pytest.fixture
    def cluster():
        with Cluster() as c:
            yield c

`metodo_tcp` escolhe o método das linhas host do pg_hba.conf (padrão scram-sha-256; "ident"
simula as distribuições que não aceitam senha por TCP). `porta=5432` só dentro de uma rede
privada (unshare --net), para não disputar a porta com a máquina.
"""

import os
import shutil
import socket
import subprocess
import tempfile

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "comum", "cluster_pg.sh")
PSQL = "/usr/lib/postgresql/15/bin/psql"


def porta_livre():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ident(nome):
    return '"' + nome.replace('"', '""') + '"'


def literal(valor):
    return "'" + str(valor).replace("'", "''") + "'"


class Cluster:
    def __init__(self, porta=None, metodo_tcp="scram-sha-256", pasta=None):
        self.porta = porta or porta_livre()
        self.metodo_tcp = metodo_tcp
        self._temporaria = pasta is None
        self.pasta = pasta or tempfile.mkdtemp(prefix="cluster_pg_")
        self.host = "127.0.0.1"
        self.soquete = "/run/postgresql"
        self.ativo = False

    # Variáveis que fazem psql/libpq falarem com este cluster pelo soquete.
    def ambiente(self):
        return {**os.environ, "PGHOST": self.soquete, "PGPORT": str(self.porta)}

    def iniciar(self):
        subprocess.run(["bash", SCRIPT, "iniciar", self.pasta, str(self.porta), self.metodo_tcp],
                       check=True)
        self.ativo = True
        return self

    def parar(self):
        if self.ativo:
            subprocess.run(["bash", SCRIPT, "parar", self.pasta], check=True)
            self.ativo = False

    def apagar(self):
        self.parar()
        if self._temporaria:
            shutil.rmtree(self.pasta, ignore_errors=True)

    def __enter__(self):
        return self.iniciar()

    def __exit__(self, *exc):
        self.apagar()

    def sql(self, texto, banco="postgres"):
        """Roda SQL como a conta postgres (peer, pelo soquete); devolve a saída sem cabeçalhos."""
        cmd = [PSQL, "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-d", banco]
        if os.geteuid() == 0:
            cmd = ["runuser", "-u", "postgres", "--"] + cmd
        r = subprocess.run(cmd, input=texto, text=True, capture_output=True, env=self.ambiente(),
                           cwd="/", check=True)
        return r.stdout.strip()

    def criar_papel(self, nome, senha=None, superusuario=False, banco=None):
        opcoes = "LOGIN" + (" SUPERUSER" if superusuario else "")
        if senha is not None:
            opcoes += " PASSWORD " + literal(senha)
        self.sql("CREATE ROLE %s %s;" % (ident(nome), opcoes))
        if banco:
            self.sql("CREATE DATABASE %s OWNER %s;" % (ident(banco), ident(nome)))

    def conectar(self, usuario, senha, banco="postgres"):
        """Login TCP com senha em 127.0.0.1 (levanta psycopg2.OperationalError se recusado)."""
        import psycopg2
        return psycopg2.connect(host=self.host, port=self.porta, user=usuario, password=senha,
                                dbname=banco, connect_timeout=10)

    def aceita_senha(self, usuario, senha, banco="postgres"):
        try:
            self.conectar(usuario, senha, banco).close()
            return True
        except Exception:
            return False
