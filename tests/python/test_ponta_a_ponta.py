"""O caminho inteiro pelo instalar.py: pacote feito por tools/empacotar.py, um venv do Python da
máquina como interpretador do Trelm, PostgreSQL de verdade na porta padrão (numa rede privada, para
não disputar a 5432 com a máquina), instalação sem perguntas, reconfiguração e atualização."""
import json
import os
import stat
import subprocess
import sys
import time
import zipfile

import pytest

AQUI = os.path.dirname(os.path.abspath(__file__))
FONTES = os.path.abspath(os.path.join(AQUI, "..", ".."))
sys.path.insert(0, os.path.join(FONTES, "tools"))
sys.path.insert(0, AQUI)

SENHA = 'pônei"\\ 5'


def fazer_pacote(origem, destino, versao, sqls):
    """Um produto mínimo com tudo o que o instalador trata: pasta do Streamlit com SQL de
    execução única, uma skill e o instalador das tasks MCP."""
    import empacotar
    os.makedirs(origem)
    with open(os.path.join(origem, "app.py"), "w") as f:
        f.write("print('Trelm')\n")
    with open(os.path.join(origem, "manifest.json"), "w") as f:
        json.dump({"versao": versao}, f)
    os.makedirs(os.path.join(origem, "nucleo"))
    with open(os.path.join(origem, "nucleo", "__init__.py"), "w") as f:
        f.write("")
    open(os.path.join(origem, "requirements.txt"), "w").close()
    st = os.path.join(origem, ".streamlit")
    os.makedirs(st)
    with open(os.path.join(st, "config.toml"), "w") as f:
        f.write("[server]\nheadless = true\n")
    for nome, sql in sqls.items():
        with open(os.path.join(st, nome), "w") as f:
            f.write(sql)
    os.makedirs(os.path.join(origem, "skills"))
    with zipfile.ZipFile(os.path.join(origem, "skills", "relatorios.zip"), "w") as z:
        z.writestr("relatorios/SKILL.md", "---\nname: relatorios\n---\nRelatórios.\n")
    tasks = os.path.join(origem, "tasks_mcp")
    os.makedirs(tasks)
    with open(os.path.join(tasks, "instalar.py"), "w") as f:
        f.write("import sys, pathlib\n"
                "assert sys.argv[1] == '--pacote' and pathlib.Path(sys.argv[2]).is_file()\n"
                "pathlib.Path('tasks_instaladas.txt').write_text(sys.argv[2])\n")
    with open(os.path.join(tasks, "pacote_tasks.kpf"), "w") as f:
        f.write("tasks")
    empacotar.empacotar(origem, destino, empacotar.chave_padrao())


def cenario(trabalho, dist):
    """Roda dentro da rede privada; devolve um relatório do que encontrou."""
    from cluster_pg import Cluster
    from conftest import preparar_raiz
    import psycopg2

    rel = {}
    raiz = os.path.join(trabalho, "raiz")
    instalar = preparar_raiz(dist, raiz)
    venv = os.path.join(trabalho, "venv")
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", venv], check=True)
    py = os.path.join(venv, "bin", "python")
    fazer_pacote(os.path.join(trabalho, "p1"), os.path.join(raiz, "trelm-linux.pacote"), "1.0.0", {
        "001_tabelas.sql": "CREATE TABLE clientes (id serial PRIMARY KEY, nome text);",
        "002_dados.sql": "INSERT INTO clientes (nome) VALUES ('Ana'), ('Bia');",
    })
    env = {**os.environ, "TRELM_PG_SENHA": SENHA, "PIP_NO_INDEX": "1"}

    with Cluster(porta=5432) as c:
        c.sql("ALTER ROLE postgres PASSWORD %s;" % ("'" + SENHA.replace("'", "''") + "'"))

        def rodar(*args, entrada=None):
            inicio = time.monotonic()
            r = subprocess.run([py, instalar, *args], input=entrada, capture_output=True,
                               text=True, env=env, timeout=900, cwd=trabalho)
            return r, time.monotonic() - inicio

        r, segundos = rodar("--sim", "--python", py)
        log = open(os.path.join(raiz, "_atualizacao", "instalador.log"), encoding="utf-8").read()
        secrets = os.path.join(raiz, ".streamlit", "secrets.toml")
        rel["primeira"] = {
            "rc": r.returncode, "saida": r.stdout[-4000:] + r.stderr[-2000:], "segundos": segundos,
            "modo": stat.S_IMODE(os.stat(secrets).st_mode) if os.path.exists(secrets) else None,
            "secrets": open(secrets).read() if os.path.exists(secrets) else "",
            "log": log, "streamlit": sorted(os.listdir(os.path.join(raiz, ".streamlit"))),
            "tasks": os.path.exists(os.path.join(raiz, "tasks_instaladas.txt")),
            "skill": os.path.isfile(os.path.join(raiz, "skills", "relatorios", "SKILL.md")),
        }

        def banco(sql):
            with psycopg2.connect(host="127.0.0.1", port=5432, user="postgres", password=SENHA,
                                  dbname="trelm") as conn, conn.cursor() as cur:
                cur.execute(sql)
                return cur.fetchall()

        rel["primeira"]["clientes"] = banco("SELECT nome FROM clientes ORDER BY id")
        rel["primeira"]["parametro"] = banco("SELECT valor FROM trelm_parametros")

        # Só configurar (o padrão do menu sem perguntas): nada de arquivos, o comando mantido.
        r, _ = rodar("--sim", "--python", py)
        rel["configurar"] = {"rc": r.returncode, "saida": r.stdout[-3000:] + r.stderr[-2000:]}

        # Atualização com um pacote mais novo: escolhida no menu, respostas pela entrada.
        os.remove(os.path.join(raiz, "trelm-linux.pacote"))
        fazer_pacote(os.path.join(trabalho, "p2"), os.path.join(raiz, "trelm-linux.pacote"),
                     "1.1.0", {
                         "001_tabelas.sql": "CREATE TABLE clientes (id int);",
                         "003_novo.sql": "ALTER TABLE clientes ADD COLUMN email text;",
                     })
        r, _ = rodar("--python", py, entrada="2\ns\n" + "\n" * 40)
        rel["atualizar"] = {
            "rc": r.returncode, "saida": r.stdout[-4000:] + r.stderr[-2000:],
            "manifesto": json.load(open(os.path.join(raiz, "manifest.json"))),
            "colunas": banco("SELECT column_name FROM information_schema.columns WHERE "
                             "table_name = 'clientes' ORDER BY ordinal_position"),
            "streamlit": sorted(os.listdir(os.path.join(raiz, ".streamlit"))),
        }
    return rel


def test_ponta_a_ponta(dist, tmp_path):
    if os.geteuid() != 0:
        pytest.skip("o cluster e a rede privada precisam de root")
    saida = tmp_path / "relatorio.json"
    os.chmod(tmp_path, 0o755)
    r = subprocess.run(["unshare", "--net", "sh", "-c",
                        'ip link set lo up && exec "$0" "$@"', "/usr/bin/python3", __file__,
                        str(tmp_path), dist, str(saida)],
                       capture_output=True, text=True, timeout=1800)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    rel = json.loads(saida.read_text())

    p = rel["primeira"]
    assert p["rc"] == 0, p["saida"]
    assert p["modo"] == 0o600
    assert 'host = "localhost"' in p["secrets"] and 'database = "trelm"' in p["secrets"]
    assert 'password = "pônei\\"\\\\ 5"' in p["secrets"]
    assert p["clientes"] == [["Ana"], ["Bia"]]
    assert p["parametro"][0][0].endswith('python" -m streamlit run app.py')
    assert "001_tabelas.executado" in p["streamlit"] and "002_dados.executado" in p["streamlit"]
    assert not any(n.endswith(".sql") for n in p["streamlit"])
    assert p["tasks"] and p["skill"]
    assert SENHA not in p["log"]
    for trecho in ("Banco trelm criado.", "Conexão bem-sucedida", "Arquivos SQL executados: 2.",
                   "Conexão gravada em", "Tasks MCP instaladas.", "Trelm instalado em:"):
        assert trecho in p["log"], trecho

    assert rel["configurar"]["rc"] == 0, rel["configurar"]["saida"]
    assert "foi mantido" in rel["configurar"]["saida"]

    a = rel["atualizar"]
    assert a["rc"] == 0, a["saida"]
    assert a["manifesto"]["versao"] == "1.1.0"
    assert a["colunas"] == [["id"], ["nome"], ["email"]]  # 001 não rodou de novo; 003 sim
    assert "003_novo.executado" in a["streamlit"] and "001_tabelas.sql" not in a["streamlit"]
    print("tempo da primeira instalação: %.1f s" % p["segundos"])


if __name__ == "__main__":
    trabalho, dist, saida = sys.argv[1:4]
    relatorio = cenario(trabalho, dist)
    with open(saida, "w") as f:
        json.dump(relatorio, f)
