"""O diário da atualização depois de um SIGKILL no meio da troca, pelo instalar.py de fora: a
raiz movida com mv se recupera no lugar novo; a cópia feita com cp -a se recupera sem tocar na
original; e cada diário danificado para a execução com código 1, sem apagar nada da versão
anterior, com o diário posto de lado e uma mensagem que diz onde está o backup.

Tudo roda numa tmpfs pequena própria quando o sistema deixa montar uma.
"""
import hashlib
import json
import os
import signal
import subprocess
import time

from conftest import iniciar_instalar, retrato_arvore
from test_morte_na_atualizacao import area, conferir_depois, copia, marca, preparar, seguinte, \
    sobras  # noqa: F401 (area é a fixture da tmpfs)
from test_pacote_e2e import PYTHON_DEBIAN, RESPOSTAS_ATUALIZACAO, ambiente, listagem, registro

DIARIO = os.path.join("_atualizacao", "transacao.json")


def fase(raiz):
    try:
        with open(os.path.join(raiz, DIARIO), "rb") as f:
            return json.loads(f.read().split(b"\n")[0]).get("fase")
    except (OSError, ValueError):
        return None


def morto_no_meio_da_troca(raiz, novo, textos):
    """Mata o grupo do instalador logo depois de começar a troca de um item (o segundo); repete até
    a morte cair com o diário na fase da substituição e cópias antigas na raiz. Devolve a raiz assim
    deixada como modelo."""
    modelo = copia(raiz, raiz + "-instalada")
    m = marca(textos, 183)
    for tentativa in range(10):
        copia(modelo, raiz)
        vistas = registro(raiz).count(m)
        p = iniciar_instalar(os.path.join(raiz, "instalar.py"), "--pacote", novo, env=ambiente(),
                             stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True)
        p.stdin.write(RESPOSTAS_ATUALIZACAO.encode())
        p.stdin.close()
        while registro(raiz).count(m) < vistas + 2 and p.poll() is None:
            time.sleep(0.0005)
        os.killpg(p.pid, signal.SIGKILL)
        p.wait(timeout=60)
        if fase(raiz) == "substituicao" and any(n.startswith("_antigo_") for n in os.listdir(raiz)):
            return copia(raiz, raiz + "-morta")
    raise AssertionError("a morte não caiu no meio da troca em 10 tentativas")


def test_raiz_movida_ou_copiada_depois_da_morte_se_recupera_onde_esta(dist, area, textos):
    raiz, novo = preparar(dist, area, textos)
    antes = listagem(raiz)
    morta = morto_no_meio_da_troca(raiz, novo, textos)

    # Movida com mv: a execução seguinte, no caminho novo, desfaz ali mesmo.
    movida = os.path.join(area, "movida")
    copia(morta, raiz)
    subprocess.run(["mv", raiz, movida], check=True)
    r = seguinte(movida)
    assert r.returncode == 0, r.stdout + r.stderr
    assert conferir_depois(movida, antes, None, r, textos) == "1.0.0"
    assert "foi desfeita" in r.stdout
    assert not os.path.exists(raiz)

    # Copiada com cp -a: a cópia se recupera, e a original fica byte a byte como estava.
    copia(morta, raiz)
    original = retrato_arvore(raiz)
    copiada = os.path.join(area, "copiada")
    subprocess.run(["cp", "-a", raiz, copiada], check=True)
    r = seguinte(copiada)
    assert r.returncode == 0, r.stdout + r.stderr
    assert conferir_depois(copiada, antes, None, r, textos) == "1.0.0"
    assert retrato_arvore(raiz) == original


def conta_trelm_app():
    if subprocess.run(["id", "trelm_app"], capture_output=True).returncode != 0:
        subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
                        "trelm_app"], check=True)
    return int(subprocess.run(["id", "-u", "trelm_app"], capture_output=True, text=True,
                              check=True).stdout)


def _corpo(d):
    with open(d, "rb") as f:
        t = f.read()
    return t[:t.rstrip(b"\n").rfind(b"\n")]


def _gravar(d, conteudo, modo=0o600):
    with open(d, "wb") as f:
        f.write(conteudo)
    os.chmod(d, modo)


def _com_resumo(corpo):
    return corpo + b"\nsha256 " + hashlib.sha256(corpo).hexdigest().encode() + b"\n"


def _reescrito(mudar):
    def aplicar(d, raiz):
        j = json.loads(_corpo(d))
        mudar(j, raiz)
        _gravar(d, _com_resumo(json.dumps(j, separators=(",", ":")).encode()))
    return aplicar


def _forma_anterior(d, base):
    """O diário na forma anterior (JSON puro, caminhos absolutos) a partir da raiz `base`."""
    j = json.loads(_corpo(d))
    del j["formato"]
    j["backup"] = os.path.join(base, "_backups", j["backup"])
    j["substituidos"] = [[i, os.path.join(base, a)] for i, a in j["substituidos"]]
    j["copiados_st"] = [[os.path.join(base, ".streamlit", n), e] for n, e in j["copiados_st"]]
    return json.dumps(j).encode()


def _escrito_por_trelm_app(d, raiz):
    uid = conta_trelm_app()
    with open(d, "rb") as f:
        intacto = f.read()
    os.chown(d, uid, uid)
    # A conta não atravessa as pastas de cima (a do pytest é só do root): ela recebe a pasta de
    # trabalho aberta e escreve o arquivo dela por esse descritor.
    pasta = os.open(os.path.dirname(d), os.O_RDONLY | os.O_DIRECTORY)
    try:
        subprocess.run([PYTHON_DEBIAN, "-c",
                        "import os, sys; f = os.open(sys.argv[1], os.O_WRONLY | os.O_TRUNC, "
                        "dir_fd=int(sys.argv[2])); os.write(f, sys.stdin.buffer.read())",
                        os.path.basename(d), str(pasta)],
                       input=intacto, user=uid, group=uid, pass_fds=(pasta,), check=True)
    finally:
        os.close(pasta)


def _link(d, raiz):
    fora = raiz + "-fora.json"
    os.replace(d, fora)
    os.symlink(fora, d)


DANOS = [
    ("vazio", lambda d, raiz: _gravar(d, b"")),
    ("pela metade", lambda d, raiz: _gravar(d, open(d, "rb").read()[:os.path.getsize(d) // 2])),
    ("bytes quaisquer", lambda d, raiz: _gravar(d, bytes(range(256)) * 3)),
    ("JSON sem a fase", _reescrito(lambda j, raiz: j.pop("fase"))),
    ("fase desconhecida", _reescrito(lambda j, raiz: j.update(fase="quase_pronta"))),
    ("null", lambda d, raiz: _gravar(d, b"null")),
    # A fase trocada para a limpeza, que apagaria as cópias antigas, com o resumo de antes.
    ("resumo que não confere",
     lambda d, raiz: _gravar(d, open(d, "rb").read().replace(b'"substituicao"', b'"limpeza"'))),
    ("escrito pela conta trelm_app", _escrito_por_trelm_app),
    ("gravável pelo grupo", lambda d, raiz: os.chmod(d, 0o620)),
    ("gravável pelos outros", lambda d, raiz: os.chmod(d, 0o602)),
    ("link", _link),
    ("caminhos absolutos fora da raiz",
     lambda d, raiz: _gravar(d, _forma_anterior(d, "/tmp/outra-raiz"), 0o644)),
    ("nomes com ../", _reescrito(lambda j, raiz: j["substituidos"][0].__setitem__(
        1, "../" + j["substituidos"][0][1]))),
]


def test_diario_danificado_para_sem_apagar_nada(dist, area, textos):
    raiz, novo = preparar(dist, area, textos)
    morta = morto_no_meio_da_troca(raiz, novo, textos)
    bkp = os.path.join(raiz, "_backups", "1.0.0")
    falhas = []
    for nome, danificar in DANOS:
        copia(morta, raiz)
        danificar(os.path.join(raiz, DIARIO), raiz)
        esperado = retrato_arvore(raiz)
        esperado[DIARIO + ".danificado"] = esperado.pop(DIARIO)
        antigas = sorted(n for n in os.listdir(raiz) if n.startswith("_antigo_"))
        r = seguinte(raiz)
        saida = r.stdout + r.stderr
        problemas = []
        if r.returncode != 1:
            problemas.append("código %d" % r.returncode)
        if "não é confiável" not in saida or bkp not in saida:
            problemas.append("a mensagem não diz que o diário é danificado nem onde está o backup")
        if any(os.path.join(raiz, a) not in saida for a in antigas):
            problemas.append("a mensagem não nomeia as cópias antigas")
        if textos[388].split("%")[0] in saida:
            problemas.append("disse uma versão instalada")
        # Nada mudou além do diário posto de lado (a execução só acrescenta ao registro).
        depois = retrato_arvore(raiz)
        for t in (esperado, depois):
            t.pop(os.path.join("_atualizacao", "instalador.log"), None)
        if depois != esperado:
            problemas.append("a raiz mudou: %s" % sorted(set(depois.items()) ^ set(esperado.items()))[:6])
        segunda = seguinte(raiz)
        if segunda.returncode != 1 or "posto de lado por uma execução anterior" not in \
                segunda.stdout + segunda.stderr:
            problemas.append("a execução seguinte não parou de novo")
        if problemas:
            falhas.append((nome, problemas, saida[-1500:]))
    assert not falhas, falhas
