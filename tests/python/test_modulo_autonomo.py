"""O módulo do Linux não depende de nada além do CPython e da glibc: as bibliotecas que ele carrega,
a versão mais alta da glibc que ele pede, as versões do CPython e uma primeira instalação numa
máquina em que as bibliotecas de terceiros não existem."""
import glob
import os
import re
import shutil
import subprocess
import sys

import pytest

from conftest import PYTHON_DEBIAN, preparar_raiz, rodar_instalar

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_pacote_e2e import ambiente, fazer_pacote, versao_instalada  # noqa: E402

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="só no Linux")

# O que a glibc divide em arquivos (libdl e libpthread até a 2.33) e o carregador.
PERMITIDAS = {"linux-vdso.so.1", "libc.so.6", "libm.so.6", "libdl.so.2", "libpthread.so.0",
              "ld-linux-x86-64.so.2"}
# A linha manylinux_2_28: RHEL 8, Debian 10 e posteriores.
PISO_GLIBC = (2, 28)
# As bibliotecas que o módulo já ligou dinamicamente e que uma máquina só com o CPython não tem.
ESCONDIDAS = ["libpcre2-*.so*", "libutf8proc.so*", "libzip.so*", "libbz2.so*", "libstdc++.so*"]
PASTAS_BIBLIOTECAS = ["/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib64",
                      "/usr/lib"]


def test_carrega_so_a_glibc(modulo):
    r = subprocess.run(["ldd", modulo], capture_output=True, text=True, check=True)
    nomes = {os.path.basename(linha.split()[0]) for linha in r.stdout.splitlines() if linha.strip()}
    assert nomes - PERMITIDAS == set(), r.stdout
    assert "libc.so.6" in nomes, r.stdout


def versoes_pedidas(modulo):
    """Cada versão de símbolo que o módulo pede a outro objeto -> os símbolos que a pedem."""
    r = subprocess.run(["objdump", "-T", modulo], capture_output=True, text=True, check=True)
    pedidas = {}
    for linha in r.stdout.splitlines():
        m = re.search(r"\*UND\*\s+\S+\s+\(?([A-Z_]+[0-9][0-9.]*)\)?\s+(\S+)$", linha)
        if m:
            pedidas.setdefault(m.group(1), []).append(m.group(2))
    return pedidas


def test_piso_da_glibc(modulo):
    pedidas = versoes_pedidas(modulo)
    glibc = {v: s for v, s in pedidas.items() if v.startswith("GLIBC_")}
    assert glibc, pedidas  # a leitura do objdump achou os símbolos da glibc
    piso = max(tuple(int(n) for n in v[6:].split(".")) for v in glibc)
    acima = {v: s for v, s in glibc.items()
             if tuple(int(n) for n in v[6:].split(".")) > PISO_GLIBC}
    print("piso da glibc: %d.%d" % piso)
    assert not acima, "símbolos acima da glibc %d.%d: %s" % (*PISO_GLIBC, acima)
    # Nada do runtime do C++ nem do GCC fica de fora do módulo.
    outras = {v: s for v, s in pedidas.items() if not v.startswith("GLIBC_")}
    assert not outras, outras


def test_carrega_em_cada_python(dist, python_da_matriz, tmp_path, textos):
    instalar = preparar_raiz(dist, str(tmp_path / "raiz"))
    r = rodar_instalar(instalar, "--help", python=python_da_matriz, timeout=60)
    assert r.returncode == 0, r.stderr
    assert "--destino" in r.stdout
    # Sem pacote e sem resposta, o instalador desiste por uma exceção do C++ que atravessa o módulo
    # até o laço principal: o desenrolador acha as tabelas de exceção do módulo.
    r = rodar_instalar(instalar, python=python_da_matriz, entrada="", timeout=60)
    assert r.returncode == 1, r.stdout + r.stderr
    assert "Erro inesperado" not in r.stderr
    assert os.path.exists(os.path.join(str(tmp_path / "raiz"), "_atualizacao", "instalador.log"))


def arquivos_escondidos():
    """Os arquivos reais (sem os vínculos simbólicos) das bibliotecas de ESCONDIDAS."""
    achados = set()
    for pasta in PASTAS_BIBLIOTECAS:
        for padrao in ESCONDIDAS:
            for c in glob.glob(os.path.join(pasta, padrao)):
                if os.path.isfile(c):
                    achados.add(os.path.realpath(c))
    return sorted(achados)


def sem_bibliotecas(vazio, *comando):
    """O comando num espaço de montagens próprio, com cada biblioteca de ESCONDIDAS coberta por
    um arquivo vazio. A libpcre2-8 por último: o próprio mount precisa dela."""
    arquivos = sorted(arquivos_escondidos(), key=lambda c: os.path.basename(c).startswith("libpcre2-8"))
    montar = "".join('mount --bind "$0" "%s" && ' % c for c in arquivos)
    return ["unshare", "-m", "--propagation", "private", "sh", "-c",
            montar + 'exec "$@"', vazio, *comando]


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("unshare"),
                    reason="esconder as bibliotecas pede root e o unshare")
def test_instala_sem_as_bibliotecas_de_terceiros(dist, tmp_path, textos):
    assert len(arquivos_escondidos()) >= len(ESCONDIDAS), arquivos_escondidos()
    vazio = tmp_path / "vazio"
    vazio.write_bytes(b"")

    # As bibliotecas estão mesmo escondidas: carregar uma delas falha.
    r = subprocess.run(sem_bibliotecas(str(vazio), PYTHON_DEBIAN, "-c",
                                       "import ctypes; ctypes.CDLL('libzip.so.4')"),
                       capture_output=True, text=True, timeout=60)
    assert r.returncode != 0 and "libzip.so.4" in r.stderr, r.stderr

    raiz = str(tmp_path / "raiz")
    instalar = preparar_raiz(dist, raiz)
    r = subprocess.run(sem_bibliotecas(str(vazio), PYTHON_DEBIAN, instalar, "--help"),
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert "--destino" in r.stdout

    # Uma primeira instalação inteira, do pacote na raiz até o registro final.
    subprocess.run([PYTHON_DEBIAN, "-m", "venv", "--system-site-packages",
                    os.path.join(raiz, "venv")], check=True)
    fazer_pacote(str(tmp_path), "1.0.0", os.path.join(raiz, textos[101] % textos[0]))
    r = subprocess.run(sem_bibliotecas(str(vazio), PYTHON_DEBIAN, instalar, "--sim"),
                       capture_output=True, text=True, env=ambiente(), timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr
    assert versao_instalada(raiz) == "1.0.0"


# Uma glibc anterior à 2.29, para os processos: o dlsym não acha o addchdir (e deixa uma marca).
SEM_ADDCHDIR = r'''
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
void* dlsym(void* lib, const char* nome) {
  if (strcmp(nome, "posix_spawn_file_actions_addchdir_np") == 0) {
    fclose(fopen(getenv("TRELM_MARCA_ADDCHDIR"), "a"));
    return NULL;
  }
  void* (*real)(void*, const char*) = (void* (*)(void*, const char*))dlvsym(RTLD_NEXT, "dlsym",
                                                                             "GLIBC_2.34");
  return real(lib, nome);
}
'''


def test_processos_na_pasta_pedida_sem_o_addchdir(dist, tmp_path):
    """Os testes de unidade dos processos (que rodam programas em pastas pedidas) passam com o
    caminho da glibc antiga: o sh que entra na pasta e se troca pelo programa."""
    test_core = os.path.join(dist, os.pardir, "tests", "test_core")
    if not os.path.exists(test_core) or not shutil.which("cc"):
        pytest.skip("sem o test_core desta compilação ou sem compilador de C")
    fonte = tmp_path / "sem_addchdir.c"
    fonte.write_text(SEM_ADDCHDIR)
    shim = tmp_path / "sem_addchdir.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(shim), str(fonte)], check=True)
    marca = tmp_path / "marca"
    env = dict(os.environ, LD_PRELOAD=str(shim), TRELM_MARCA_ADDCHDIR=str(marca))
    # Um dos testes roda um script que grava o ambiente sobre si mesmo, e o sh o relê: o nome do
    # teste corrente do pytest, com parênteses, viraria um erro de sintaxe.
    env.pop("PYTEST_CURRENT_TEST", None)
    r = subprocess.run([test_core, "--gtest_filter=Processos.*"], capture_output=True, text=True,
                       env=env, timeout=300)
    assert r.returncode == 0, r.stdout[-4000:] + r.stderr
    assert "[  PASSED  ]" in r.stdout
    assert marca.exists()  # o caminho sem o addchdir foi mesmo o usado
