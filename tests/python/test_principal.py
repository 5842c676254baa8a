"""A entrada do instalador como uma pessoa a usa: instalar.py numa raiz de verdade, com a ajuda,
a recusa da árvore de desenvolvimento, a pasta de trabalho impossível, uma execução sem perguntas
numa raiz vazia e o Ctrl+C numa pergunta."""
import json
import os
import re
import select
import signal
import subprocess
import time

from conftest import PYTHON_DEBIAN, iniciar_instalar, preparar_raiz, rodar_instalar

# Nenhum teste fala com a rede: um download que escapasse bateria numa porta fechada local.
SEM_REDE = {"https_proxy": "http://127.0.0.1:9", "HTTPS_PROXY": "http://127.0.0.1:9",
            "http_proxy": "http://127.0.0.1:9", "HTTP_PROXY": "http://127.0.0.1:9",
            "ALL_PROXY": "http://127.0.0.1:9", "no_proxy": "", "NO_PROXY": ""}


def ambiente():
    env = dict(os.environ)
    env.pop("TRELM_PG_SENHA", None)
    env.update(SEM_REDE)
    return env


def listagem(raiz):
    return sorted(os.path.relpath(os.path.join(d, n), raiz)
                  for d, pastas, arquivos in os.walk(raiz) for n in pastas + arquivos)


def entradas_do_registro(caminho):
    """As mensagens do registro, sem a data; cada entrada começa com "[data hora] "."""
    with open(caminho, encoding="utf-8") as f:
        linhas = f.read().splitlines()
    return [re.sub(r"^\[[^\]]*\] ", "", l) for l in linhas], linhas


def test_ajuda_sai_com_zero(dist, tmp_path, textos):
    instalar = preparar_raiz(dist, str(tmp_path / "raiz"))
    antes = listagem(tmp_path)
    r = rodar_instalar(instalar, "--help", env=ambiente())
    assert r.returncode == 0, r.stderr
    junto = " ".join(r.stdout.split())
    assert junto.startswith("uso: " + textos[144] + " [-h]")
    assert (textos[412] + " sem perguntas: aceita as respostas padrão (senha do banco em "
            "TRELM_PG_SENHA)") in junto
    assert " ".join((textos[406] % textos[0]).split()) in junto
    assert r.stderr == ""
    assert listagem(tmp_path) == antes  # nem a pasta de trabalho


def test_erro_de_uso_sai_com_dois(dist, tmp_path, textos):
    instalar = preparar_raiz(dist, str(tmp_path / "raiz"))
    r = rodar_instalar(instalar, "--sim", "--nao-existe", env=ambiente())
    assert r.returncode == 2
    assert r.stdout == ""
    assert textos[144] + ": erro: " in r.stderr and "--nao-existe" in r.stderr
    assert not os.path.exists(tmp_path / "raiz" / textos[4])


def test_arvore_de_desenvolvimento_sai_com_dois(dist, tmp_path, textos):
    raiz = tmp_path / "raiz"
    instalar = preparar_raiz(dist, str(raiz))
    (raiz / textos[88]).write_text("")
    antes = listagem(tmp_path)
    r = rodar_instalar(instalar, env=ambiente())
    assert r.returncode == 2, r.stdout + r.stderr
    assert r.stdout == textos[422] + "\n"
    assert listagem(tmp_path) == antes


def test_pasta_de_trabalho_que_eh_arquivo_sai_com_um(dist, tmp_path, textos):
    raiz = tmp_path / "raiz"
    instalar = preparar_raiz(dist, str(raiz))
    (raiz / textos[4]).write_text("ocupado")
    antes = listagem(tmp_path)
    r = rodar_instalar(instalar, "--sim", env=ambiente())
    assert r.returncode == 1, r.stdout + r.stderr
    inicio = (textos[423] % (str(raiz), "\0")).split("\0")[0]
    assert r.stdout.startswith(inicio), r.stdout
    assert str(raiz / textos[4]) in r.stdout  # o erro diz qual caminho
    assert listagem(tmp_path) == antes  # nenhum registro em lugar nenhum
    assert (raiz / textos[4]).read_text() == "ocupado"


def test_sem_perguntas_numa_raiz_vazia(dist, tmp_path, textos):
    raiz = tmp_path / "raiz"
    instalar = preparar_raiz(dist, str(raiz))
    r = rodar_instalar(instalar, "--sim", python=PYTHON_DEBIAN, env=ambiente(),
                       stdin=subprocess.DEVNULL)
    assert r.returncode == 1, r.stdout + r.stderr
    versao = json.loads(subprocess.run(
        [PYTHON_DEBIAN, "-c", "import sys, json; print(json.dumps([sys.executable, "
         "sys.version_info[0], sys.version_info[1]]))"],
        capture_output=True, text=True, check=True).stdout)
    abertura = [textos[385] % (str(raiz), textos[107]), textos[386] % tuple(versao),
                textos[55] % (1, textos[387])]
    linhas = r.stdout.splitlines()
    posicoes = [linhas.index(l) for l in abertura]
    assert posicoes == sorted(posicoes), r.stdout
    assert linhas[posicoes[2] - 1] == ""  # o banner vem depois de uma linha vazia

    log = raiz / textos[4] / textos[8]
    onde = textos[424] % str(log)
    assert linhas[-1] == onde
    mensagem = linhas[-2]
    assert mensagem == textos[116] and linhas[-3] == ""  # sem pacote, sem perguntas: sai

    msgs, brutas = entradas_do_registro(log)
    assert msgs[:3] == abertura
    assert msgs[-2:] == [mensagem, onde]
    assert all(m.strip() for m in msgs), brutas  # a linha vazia não vai para o registro
    assert all(l.startswith("[") for l in brutas)
    # Nenhuma pergunta respondida sozinha chegou ao registro: ele só tem mensagens do log.
    assert not any("(resposta padrão)" in m for m in msgs)


def _ler_ate(fd, trecho, limite=60):
    """Lê a saída do filho até aparecer `trecho` (um prompt não termina com quebra de linha)."""
    lido = b""
    fim = time.monotonic() + limite
    while trecho.encode() not in lido:
        restante = fim - time.monotonic()
        assert restante > 0, lido.decode("utf-8", "replace")
        prontos, _, _ = select.select([fd], [], [], restante)
        if prontos:
            bloco = os.read(fd, 4096)
            assert bloco, lido.decode("utf-8", "replace")
            lido += bloco
    return lido


def test_ctrl_c_numa_pergunta_sai_com_130(dist, tmp_path, textos):
    raiz = tmp_path / "raiz"
    instalar = preparar_raiz(dist, str(raiz))
    (raiz / textos[9]).write_text(json.dumps({textos[197]: "1.0"}))
    p = iniciar_instalar(instalar, env=ambiente(), stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        lido = _ler_ate(p.stdout.fileno(), textos[71] % 1)  # o menu do modo espera a resposta
        # A entrada fica aberta até o fim: fechada antes, a leitura veria o fim da entrada. Um
        # sinal que chega entre o prompt e o início da leitura só é visto no próximo: repete.
        for _ in range(30):
            p.send_signal(signal.SIGINT)
            try:
                p.wait(timeout=2)
                break
            except subprocess.TimeoutExpired:
                pass
        resto, erros = p.stdout.read(), p.stderr.read()
        p.stdin.close()
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    saida = (lido + resto).decode("utf-8")
    assert p.returncode == 130, saida + erros.decode()
    assert saida.endswith("\n" + textos[425] + "\n"), saida
    msgs, _ = entradas_do_registro(raiz / textos[4] / textos[8])
    assert msgs[-1] == textos[425]
    assert all(m.strip() for m in msgs)


def _raiz_com_pacote(dist, tmp_path, textos):
    """Uma raiz com o instalar.py e um arquivo no nome do pacote deste sistema (o passo 1 o acha;
    ninguém o abre antes do passo 3)."""
    raiz = tmp_path / "raiz"
    instalar = preparar_raiz(dist, str(raiz))
    (raiz / (textos[101] % textos[0])).write_bytes(b"pacote que nunca chega a ser aberto")
    return raiz, instalar


def test_pasta_venv_sem_interpretador_e_criada_por_cima(dist, tmp_path, textos):
    # A pasta venv com um arquivo do usuário e sem o interpretador conta como ausente: sem
    # perguntas, a criação (padrão sim) roda sobre a pasta, o arquivo fica e a execução segue
    # para o passo 3. O pip não vai à rede (a instalação do cryptography falha ali, depois).
    raiz, instalar = _raiz_com_pacote(dist, tmp_path, textos)
    venv = raiz / textos[127]
    venv.mkdir()
    (venv / "notas.txt").write_text("anotações do usuário", encoding="utf-8")
    sem_pacotes = tmp_path / "sem_pacotes"
    sem_pacotes.mkdir()
    env = {**ambiente(), "PIP_NO_INDEX": "1", "PIP_FIND_LINKS": str(sem_pacotes)}
    r = rodar_instalar(instalar, "--sim", python=PYTHON_DEBIAN, env=env, stdin=subprocess.DEVNULL)
    linhas = r.stdout.splitlines()
    pergunta = textos[62] % (textos[130] % str(venv), textos[60], "s")
    assert pergunta in linhas, r.stdout + r.stderr
    vpy = venv / textos[119] / textos[120]
    assert textos[129] % str(vpy) in linhas
    assert textos[55] % (3, textos[395]) in linhas  # o passo 2 terminou
    assert (venv / "notas.txt").read_text(encoding="utf-8") == "anotações do usuário"
    assert (venv / "pyvenv.cfg").is_file() and os.access(vpy, os.X_OK)
    msgs, _ = entradas_do_registro(raiz / textos[4] / textos[8])
    assert textos[131] % str(venv) in msgs


def test_nome_de_banco_longo_demais_recusado_antes_de_tudo(dist, tmp_path, textos):
    # O PostgreSQL guarda 63 bytes de um nome: "é" × 100 (200 bytes) na linha de comando para a
    # execução antes da escolha do interpretador, sem venv criado e sem o pacote aberto.
    raiz, instalar = _raiz_com_pacote(dist, tmp_path, textos)
    antes = listagem(raiz)
    r = rodar_instalar(instalar, "--sim", "--pg-banco", "é" * 100, python=PYTHON_DEBIAN,
                       env=ambiente(), stdin=subprocess.DEVNULL)
    assert r.returncode == 1, r.stdout + r.stderr
    linhas = r.stdout.splitlines()
    mensagem = linhas[-2]
    assert "--pg-banco" in mensagem and "200 bytes" in mensagem and "63 bytes" in mensagem
    assert ("é" * 100) in mensagem
    assert textos[55] % (1, textos[387]) not in linhas  # nenhuma etapa começou
    assert sorted(set(listagem(raiz)) - set(antes)) == [textos[4], os.path.join(textos[4], textos[8])]
