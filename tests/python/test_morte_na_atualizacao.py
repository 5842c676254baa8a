"""Uma atualização que morre no meio (SIGKILL em muitos pontos, segunda interrupção no desfazer)
e dois instaladores na mesma raiz, pelo instalar.py de fora: depois da morte, a execução seguinte
acha o diário, diz o que fez e deixa a raiz igual à versão antiga ou à nova, sem sobras.

Tudo roda numa tmpfs pequena própria quando o sistema deixa montar uma.
"""
import os
import shutil
import signal
import subprocess
import time

import pytest

from conftest import iniciar_instalar, preparar_raiz, rodar_instalar
from test_pacote_e2e import PYTHON_DEBIAN, RAIZ_REPO, RESPOSTAS_ATUALIZACAO, ambiente, \
    listagem, origem_produto, registro, versao_instalada

PONTOS = 32
# Menu de modo com o produto instalado: 3 é sair.
SAIR = "3\n"


@pytest.fixture
def area(tmp_path):
    """Uma tmpfs de 768 MiB em tmp_path/area (ou a própria pasta, sem permissão de montar)."""
    d = tmp_path / "area"
    d.mkdir()
    montou = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=768m", "tmpfs", str(d)],
                            capture_output=True).returncode == 0
    yield str(d)
    if montou:
        subprocess.run(["umount", "-l", str(d)], capture_output=True)


def sobras(raiz):
    """O que não pode ficar depois da execução seguinte."""
    r = [n for n in os.listdir(raiz) if n.startswith("_antigo_")]
    trabalho = os.path.join(raiz, "_atualizacao")
    r += [os.path.join("_atualizacao", n) for n in ("estagio", "transacao.json",
                                                    "transacao.json.novo")
          if os.path.exists(os.path.join(trabalho, n))]
    bkp = os.path.join(raiz, "_backups")
    if os.path.isdir(bkp):
        r += [os.path.join("_backups", n) for n in os.listdir(bkp) if n.startswith(".incompleto_")]
    return r


def marca(textos, n):
    """O trecho fixo mais longo de um texto com %s: o que se procura no registro."""
    return max(textos[n].replace("%d", "%s").split("%s"), key=len)


def fase_do_registro(log, textos):
    """A última fase que o registro da execução morta alcançou."""
    alcancada = "início"
    for nome, n in (("extração", 192), ("backup", 180), ("cópia", 183), ("conferida", 186),
                    ("depois da cópia", 203)):
        if marca(textos, n) in log:
            alcancada = nome
    return alcancada


def fazer_pacote(tmp, versao, saida):
    """O produto de test_pacote_e2e com 12 MiB em arquivos grandes e 1.500 pequenos (em pastas
    de 100), para que backup, cópia, conferência e limpeza levem tempo bastante."""
    origem = origem_produto(os.path.join(tmp, "origem-" + versao), versao, grande=12)
    for i in range(1500):
        pasta = os.path.join(origem, "modulos", "m%02d" % (i // 100))
        os.makedirs(pasta, exist_ok=True)
        with open(os.path.join(pasta, "f%04d.py" % i), "w") as f:
            f.write("# %s %d\n" % (versao, i) * (i % 7 + 1))
        if i % 250 == 0:
            os.chmod(os.path.join(pasta, "f%04d.py" % i), 0o600)
    subprocess.run([PYTHON_DEBIAN, os.path.join(RAIZ_REPO, "tools", "empacotar.py"), origem,
                    saida, "--sem-compressao"], check=True)


def preparar(dist, area, textos):
    base = os.path.join(area, "base")
    raiz = os.path.join(base, "raiz")
    preparar_raiz(dist, raiz)
    subprocess.run([PYTHON_DEBIAN, "-m", "venv", "--system-site-packages",
                    os.path.join(raiz, "venv")], check=True)
    tmp = os.path.join(area, "pacotes")
    os.makedirs(tmp)
    fazer_pacote(tmp, "1.0.0", os.path.join(raiz, textos[101] % textos[0]))
    r = rodar_instalar(os.path.join(raiz, "instalar.py"), "--sim", env=ambiente())
    assert r.returncode == 0, r.stdout + r.stderr
    # Links do usuário na raiz, que a listagem compara pelo texto do destino: um laço, um para um
    # arquivo e um quebrado dentro de um item que a atualização troca, e um fora dos itens.
    nucleo = os.path.join(raiz, "nucleo")
    os.symlink("..", os.path.join(nucleo, "laco"))
    os.symlink(os.path.join("sub", "dados-1.0.0.txt"), os.path.join(nucleo, "atalho"))
    os.symlink("/nao/existe", os.path.join(nucleo, "quebrado"))
    os.symlink("app.py", os.path.join(raiz, "atalho_do_usuario"))
    assert {k: v[2] for k, v in listagem(raiz).items() if v[0] == "<link>"} == {
        "nucleo/laco": "..", "nucleo/atalho": "sub/dados-1.0.0.txt",
        "nucleo/quebrado": "/nao/existe", "atalho_do_usuario": "app.py"}
    novo = os.path.join(tmp, "novo.pacote")
    fazer_pacote(tmp, "2.0.0", novo)
    return raiz, novo


def copia(raiz, destino):
    if os.path.exists(destino):
        shutil.rmtree(destino)
    shutil.copytree(raiz, destino, symlinks=True)
    return destino


def seguinte(raiz):
    """A execução seguinte, que para no menu de modo."""
    r = rodar_instalar(os.path.join(raiz, "instalar.py"), entrada=SAIR, env=ambiente())
    return r


def conferir_depois(raiz, antes, depois, r, textos):
    """A raiz é a antiga ou a nova, sem sobras, e a mensagem diz qual."""
    atual = listagem(raiz)
    assert atual in (antes, depois), "raiz misturada"
    assert sobras(raiz) == []
    versao = "1.0.0" if atual == antes else "2.0.0"
    assert versao_instalada(raiz) == versao
    assert textos[388] % versao in r.stdout
    if "Uma atualização anterior" in r.stdout:
        assert ("versão anterior" if versao == "1.0.0" else "versão nova") in r.stdout
    return versao


def test_sigkill_em_muitos_pontos_e_a_execucao_seguinte_recupera(dist, area, textos):
    raiz, novo = preparar(dist, area, textos)
    modelo = copia(raiz, os.path.join(area, "modelo"))
    antes = listagem(raiz)

    # Uma atualização inteira dá a listagem nova e as horas das fases: alguns pontos caem na
    # extração, os outros do começo do backup até um pouco depois dos arquivos instalados.
    marcas = [marca(textos, n) for n in (192, 180, 203)]
    inicio = len(registro(raiz))
    t0 = time.monotonic()
    p = iniciar_instalar(os.path.join(raiz, "instalar.py"), "--pacote", novo, env=ambiente(),
                         stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    p.stdin.write(RESPOSTAS_ATUALIZACAO.encode())
    p.stdin.close()
    horas = []
    for m in marcas:
        while m not in registro(raiz)[inicio:] and p.poll() is None:
            time.sleep(0.002)
        horas.append(time.monotonic() - t0)
    assert p.wait(timeout=300) == 0
    extracao, backup, instalados = horas
    fim = instalados + 0.1 * (instalados - backup)
    na_extracao, depois_da_copia = 4, 4
    offsets = [extracao + (backup - extracao) * i / na_extracao for i in range(na_extracao)]
    resto = PONTOS - na_extracao - depois_da_copia
    offsets += [backup + (fim - backup) * i / (resto - 1) for i in range(resto)]
    # E alguns depois da conferência, na limpeza e nas skills: a cópia num disco rápido leva
    # menos que o passo entre os pontos, e estes garantem mortes com a raiz já nova.
    offsets += [instalados + 0.02 * (i + 1) for i in range(depois_da_copia)]
    depois = listagem(raiz)
    assert depois != antes

    fases, versoes = {}, {}
    for i in range(PONTOS):
        copia(modelo, raiz)
        inicio = len(registro(raiz))
        # Num grupo próprio, para que a morte leve junto o script de extração (como numa queda
        # de energia ou no fechamento da janela).
        p = iniciar_instalar(os.path.join(raiz, "instalar.py"), "--pacote", novo, env=ambiente(),
                             stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True)
        p.stdin.write(RESPOSTAS_ATUALIZACAO.encode())
        p.stdin.close()
        time.sleep(offsets[i])
        os.killpg(p.pid, signal.SIGKILL)
        p.wait(timeout=60)
        fase = fase_do_registro(registro(raiz)[inicio:], textos)
        r = seguinte(raiz)
        assert r.returncode == 0, r.stdout + r.stderr
        v = conferir_depois(raiz, antes, depois, r, textos)
        fases[fase] = fases.get(fase, 0) + 1
        versoes[v] = versoes.get(v, 0) + 1
    print("\n[ morte ] %d pontos; extração %.2f s, backup e cópia %.2f s; fases %s; versões %s"
          % (PONTOS, backup - extracao, instalados - backup, fases, versoes))
    assert sum(fases.values()) == PONTOS
    # Os pontos caem em fases diferentes e a raiz volta às duas versões.
    assert len(fases) >= 3 and len(versoes) == 2, (fases, versoes)


def test_segunda_interrupcao_no_desfazer_termina_na_execucao_seguinte(dist, area, textos):
    raiz, novo = preparar(dist, area, textos)
    modelo = copia(raiz, os.path.join(area, "modelo"))
    antes = listagem(raiz)
    marca_copia = marca(textos, 183)
    marca_desfazer = textos[172]
    caidas = 0
    for tentativa in range(6):
        copia(modelo, raiz)
        vistas = registro(raiz).count(marca_copia)
        p = iniciar_instalar(os.path.join(raiz, "instalar.py"), "--pacote", novo,
                             env=ambiente(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
        p.stdin.write(RESPOSTAS_ATUALIZACAO.encode())
        p.stdin.close()
        # A cópia do item grande (nucleo) começou: a primeira interrupção cai nela.
        while registro(raiz).count(marca_copia) < vistas + 2 and p.poll() is None:
            time.sleep(0.002)
        time.sleep(0.004 * tentativa)
        p.send_signal(signal.SIGINT)
        while marca_desfazer not in registro(raiz)[-2000:] and p.poll() is None:
            time.sleep(0.0005)
        p.send_signal(signal.SIGINT)
        saida = p.stdout.read().decode()
        assert p.wait(timeout=120) == 130
        if "Desfazer interrompido" in saida:
            caidas += 1
            assert "termina de desfazer" in saida and "_backups" in saida
        r = seguinte(raiz)
        assert r.returncode == 0, r.stdout + r.stderr
        if "a interrupção veio depois da cópia" in saida:
            # A cópia terminou antes da primeira interrupção (num disco rápido, ela leva menos que
            # a espera): a raiz fica na versão nova, sem sobras, e nada houve a desfazer.
            assert versao_instalada(raiz) == "2.0.0" and sobras(raiz) == []
            assert "a raiz está na versão nova" in r.stdout
            continue
        if marca(textos, 203) in saida:
            # Os itens vêm do estágio por renomeação: a etapa dos arquivos pode acabar inteira
            # antes da primeira interrupção, que cai numa etapa seguinte. A raiz é a nova, sem
            # sobras nem nada a recuperar.
            assert "Falha durante a atualização" not in saida
            assert versao_instalada(raiz) == "2.0.0" and sobras(raiz) == []
            assert "Uma atualização anterior" not in r.stdout
            continue
        assert conferir_depois(raiz, antes, None, r, textos) == "1.0.0"
        if "Desfazer interrompido" in saida:
            assert "foi desfeita" in r.stdout
    print("\n[ desfazer ] segunda interrupção dentro do desfazer em %d de 6 execuções" % caidas)
    assert caidas >= 1


def test_dois_instaladores_na_mesma_raiz(dist, area, textos):
    raiz, novo = preparar(dist, area, textos)
    backup = marca(textos, 180)
    vistas = registro(raiz).count(backup)
    a = iniciar_instalar(os.path.join(raiz, "instalar.py"), "--pacote", novo, env=ambiente(),
                         stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    a.stdin.write(RESPOSTAS_ATUALIZACAO.encode())
    a.stdin.close()
    while registro(raiz).count(backup) == vistas and a.poll() is None:
        time.sleep(0.005)
    b = rodar_instalar(os.path.join(raiz, "instalar.py"), "--pacote", novo,
                       entrada=RESPOSTAS_ATUALIZACAO, env=ambiente())
    assert b.returncode == 1
    assert "Outro instalador está em execução nesta pasta" in b.stdout
    assert a.wait(timeout=300) == 0
    assert versao_instalada(raiz) == "2.0.0"
    # Morto, o primeiro não segura a trava: o sistema a soltou.
    a = iniciar_instalar(os.path.join(raiz, "instalar.py"), "--sim", env=ambiente(),
                         stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    time.sleep(1.0)
    a.send_signal(signal.SIGKILL)
    a.wait(timeout=60)
    r = seguinte(raiz)
    assert r.returncode == 0 and "Outro instalador" not in r.stdout, r.stdout
