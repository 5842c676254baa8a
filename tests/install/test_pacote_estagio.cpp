// Validação do estágio (tabela de casos) e a etapa dos arquivos com o script de extração de
// verdade, pacotes feitos por tools/empacotar.py com a chave da compilação e a transação da raiz.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "comum/apoio.h"
#include "comum/console_roteiro.h"
#include "install/pacote.h"
#include "core/tabela.h"
#include "core/formato.h"
#include "core/unicode.h"
#include "core/console.h"
#include "core/processos.h"
#include "core/utilidades.h"

namespace trelm {
namespace {

// The parent folders are created first, so a name such as "a/b/c/m.so" can be given directly. An
// existing file is replaced. The stream is a temporary, so the content is flushed and closed when
// the statement ends, before the validator or a child process reads it.
void gravar(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

using teste::ler_arquivo;

// Caminho relativo -> conteúdo de cada arquivo (pastas com "<pasta>").
std::map<std::string, std::string> listar(const fs::path& raiz) {
  // The relative paths are the keys of an ordered map, so two snapshots compare with == whatever
  // order the directory was read in. Folders have an entry too, so an empty folder that appears or
  // vanishes also shows up as a difference.
  std::map<std::string, std::string> r;
  for (const auto& e : fs::recursive_directory_iterator(raiz))
    r[fs::relative(e.path(), raiz).string()] = e.is_directory() ? "<pasta>" : ler_arquivo(e.path());
  return r;
}

class Estagio : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests running at the same time out of each other's
    // folders.
    base_ = fs::temp_directory_path() /
            ("trelm-estagio-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(base_);
    // The state is global to the process. It is reset here and again in TearDown, so a test that
    // turns on nao_interativo or stops halfway doesn't change the next one.
    estado() = Estado{};
  }
  void TearDown() override {
    estado() = Estado{};
    fs::remove_all(base_);
  }
  // Um estágio com os itens obrigatórios menos os `sem`, e os arquivos dados em nucleo/.
  fs::path estagio(const std::vector<std::string>& binarios,
                   const std::vector<std::string>& sem = {}) {
    // The path is the same on each call and its old content is erased, so a stage returned earlier
    // in the same test is replaced by the new one.
    const fs::path e = base_ / "estagio";
    fs::remove_all(e);
    fs::create_directories(e);
    // The items are created from the installer's own mandatory list, so a new mandatory item
    // enters these stages without a change here. `sem` only filters that list; its order has no
    // effect.
    for (const auto& n : constantes().OBRIGATORIOS)
      if (std::find(sem.begin(), sem.end(), n) == sem.end()) {
        if (n == texto_tabela(tx::PASTA_BINARIOS))
          fs::create_directories(e / n);
        else
          gravar(e / n, "{}");
      }
    // The files are empty, since these cases depend on names alone. With the binaries folder
    // listed in `sem`, `binarios` has to be empty too, because gravar would create the folder
    // again.
    for (const auto& b : binarios) gravar(e / texto_tabela(tx::PASTA_BINARIOS) / b, "");
    return e;
  }
  fs::path base_;
};

TEST_F(Estagio, ValidacaoTabelaDeCasos) {
  const std::string manifest = texto_tabela(tx::ARQUIVO_MANIFEST),
                    app = texto_tabela(tx::SCRIPT_PRINCIPAL),
                    req = texto_tabela(tx::ITEM_REQUISITOS);
  // The expected messages come from the same text table as the product, so the cases check which
  // message is chosen and its arguments, not the wording.
  const std::string outro_so =
      formatar_texto<tx::PACOTE_OUTRO_SO>(texto_tabela(tx::ROTULO_WINDOWS), so_atual());
  struct Caso {
    const char* nome;
    std::vector<std::string> binarios, sem;
    std::string py;
    std::string erro;  // vazio: passa
  };
  // The first digit of a tag is the major version and the rest the minor: cpython-312 gives 3.12
  // and cpython-3100 gives 3.100. Tags 313, 311 and 311 are reported as "3.11, 3.13", sorted and
  // without repetition. An abi3 name carries no version, but it does count as a Linux extension:
  // beside a cp310 .pyd it turns the wrong-system error into a version error.
  const std::vector<Caso> casos = {
      {"completo e sem extensões", {"leia.txt", "sub/x.py"}, {}, "3.12", ""},
      {"sem extensões e versão vazia", {}, {}, "", ""},
      {"falta um item", {}, {app}, "3.12", formatar_texto<tx::ITENS_FALTANDO>(app)},
      {"faltam dois, na ordem",
       {},
       {req, manifest},
       "3.12",
       formatar_texto<tx::ITENS_FALTANDO>(manifest + ", " + req)},
      {"extensão do sistema, na versão",
       {"a/b/c/m.cpython-312-x86_64-linux-gnu.so"},
       {},
       "3.12",
       ""},
      {"extensão de outra versão, funda",
       {"a/b/c/m.cpython-312-x86_64-linux-gnu.so"},
       {},
       "3.11",
       formatar_texto<tx::PYTHON_VERSAO_PACOTE>("3.12", "3.11")},
      {"só do Windows", {"m.cp312-win_amd64.pyd"}, {}, "3.12", outro_so},
      {"dos dois sistemas",
       {"m.cp311-win_amd64.pyd", "n.cpython-311-x86_64-linux-gnu.so"},
       {},
       "3.11",
       ""},
      {"duas versões, a certa",
       {"m.cpython-311-x86_64-linux-gnu.so", "n.cpython-313-x86_64-linux-gnu.so"},
       {},
       "3.13",
       ""},
      {"duas versões, nenhuma certa",
       {"m.cpython-313-x86_64-linux-gnu.so", "n.cpython-311-x86_64-linux-gnu.so",
        "o.cpython-311-x86_64-linux-gnu.so"},
       {},
       "3.10",
       formatar_texto<tx::PYTHON_VERSAO_PACOTE>("3.11, 3.13", "3.10")},
      {"a versão de fora também conta",
       {"m.cp310-win_amd64.pyd", "n.abi3.so"},
       {},
       "3.12",
       formatar_texto<tx::PYTHON_VERSAO_PACOTE>("3.10", "3.12")},
      {"sem etiqueta de versão", {"m.abi3.so", "n.so"}, {}, "3.12", ""},
      {"interpretador sem resposta",
       {"m.cpython-312-x86_64-linux-gnu.so"},
       {},
       "",
       formatar_texto<tx::PYTHON_VERSAO_PACOTE>("3.12", "")},
      {"caixa diferente não é extensão",
       {"m.cp312-win_amd64.PYD", "n.cpython-310-x86_64-linux-gnu.SO"},
       {},
       "3.12",
       ""},
      {"versão de dois dígitos", {"m.cpython-3100-x86_64-linux-gnu.so"}, {}, "3.100", ""},
  };
  for (const Caso& k : casos) {
    SCOPED_TRACE(k.nome);
    const fs::path e = estagio(k.binarios, k.sem);
    if (k.erro.empty()) {
      EXPECT_NO_THROW(validar_estagio(e, k.py));
    } else {
      // The whole message is compared, because all refusals share the type Abortar and a refusal
      // for another reason would otherwise pass. ADD_FAILURE doesn't interrupt the loop, so the
      // remaining cases still run.
      try {
        validar_estagio(e, k.py);
        ADD_FAILURE() << "deveria recusar";
      } catch (const Abortar& x) {
        EXPECT_EQ(x.what(), k.erro);
      }
    }
  }
}

// Os nomes que o instalador usa na raiz são recusados no topo do estágio, de qualquer tipo, antes
// das outras conferências; mais fundo, ou só parecidos, não.
TEST_F(Estagio, NomesDoInstaladorSaoRecusados) {
  const auto& k = constantes();
  struct Caso {
    std::string nome;
    bool pasta, recusado;
  };
  const std::vector<Caso> casos = {
      {k.PASTA_UPDATE, true, true},
      {k.PASTA_BACKUP, true, true},
      {k.PASTA_BACKUP, false, true},
      {texto_tabela(tx::PASTA_VENV), true, true},
      {k.PREFIXO_ANTIGO + "app.py", false, true},
      {k.PREFIXO_ANTIGO, true, true},
      {k.PASTA_UPDATE + "2", true, false},
      {"meu" + texto_tabela(tx::PASTA_VENV), true, false},
      {texto_tabela(tx::PASTA_BINARIOS) + "/" + k.PASTA_BACKUP, true, false},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    // The main script is left out on purpose, so each case is refused and the message shows which
    // check acted first. A reserved name has to win over the missing item.
    const fs::path e = estagio({}, {texto_tabela(tx::SCRIPT_PRINCIPAL)});
    if (c.pasta)
      fs::create_directories(e / c.nome / "sub");
    else
      gravar(e / c.nome, "x");
    try {
      validar_estagio(e, "3.12");
      ADD_FAILURE() << "deveria recusar";
    } catch (const Abortar& x) {
      const std::string msg = x.what();
      // The comma closes the name in the searched text, so a message about a longer name that
      // merely starts the same way doesn't match.
      if (c.recusado)
        EXPECT_NE(msg.find("traz " + c.nome + ","), std::string::npos) << msg;
      else  // passa desta conferência e cai na dos itens obrigatórios
        EXPECT_EQ(msg, formatar_texto<tx::ITENS_FALTANDO>(texto_tabela(tx::SCRIPT_PRINCIPAL)));
    }
  }
}

TEST_F(Estagio, ItemDeOutroTipoELinkParaPasta) {
  // nucleo como arquivo passa; uma pasta alcançada por link não é visitada.
  fs::path e = estagio({}, {texto_tabela(tx::PASTA_BINARIOS)});
  // The folder was left out of the stage above so that a plain file can take its name; a stream
  // can't open a path that is a directory.
  gravar(e / texto_tabela(tx::PASTA_BINARIOS), "arquivo");
  EXPECT_NO_THROW(validar_estagio(e, "3.12"));
  e = estagio({});
  // The stage itself has no extension. If the link were followed, this .pyd would be the one
  // extension found and the stage would be refused as Windows-only.
  gravar(base_ / "fora" / "m.cp312-win_amd64.pyd", "");
  fs::create_directory_symlink(base_ / "fora", e / texto_tabela(tx::PASTA_BINARIOS) / "link");
  EXPECT_NO_THROW(validar_estagio(e, "3.12"));
}

TEST_F(Estagio, EtiquetaDasExtensoesDeCadaInterpretadorDaSuaVersao) {
  // O sufixo real que cada interpretador dá às suas extensões vira a versão que ele informa.
  std::vector<std::string> pys = {TRELM_PYTHON};
  // These versions are optional: those not installed are skipped, and the build's interpreter is
  // tested in any case.
  for (const char* v : {"3.10.13", "3.12.1", "3.13.0"}) {
    const fs::path p = fs::path("/root/.pyenv/versions") / v / "bin/python3";
    if (fs::exists(p)) pys.push_back(p.string());
  }
  for (const std::string& py : pys) {
    SCOPED_TRACE(py);
    // The suffix starts with a dot, as in ".cpython-312-x86_64-linux-gnu.so", so "mod" plus the
    // suffix is a full file name. Trimming removes the line break that print adds, which would
    // otherwise end up in the name.
    const std::string suf = aparar(
        saida({py, "-c", "import importlib.machinery as m; print(m.EXTENSION_SUFFIXES[0])"}));
    ASSERT_FALSE(suf.empty());
    const fs::path e = estagio({"mod" + suf});
    EXPECT_NO_THROW(validar_estagio(e, versao_python(py)));
    // The same stage has to fail for a version that no interpreter here has. This proves that the
    // tag was recognised, since a file without a version tag would pass both checks.
    EXPECT_THROW(validar_estagio(e, "2.7"), Abortar);
  }
  // E a forma do Windows.
  const auto g = Regex(texto_tabela(tx::REGEX_TAG_VERSAO)).buscar("nucleo.cp312-win_amd64.pyd");
  // The match is dereferenced next, so the test has to stop here when there is none. From "cp312"
  // the two groups are "3" and "12", which give "3.12".
  ASSERT_TRUE(g);
  EXPECT_EQ(formatar_texto<tx::TAG_VERSAO>((*g)[1], (*g)[2]), "3.12");
}

// --- A etapa dos arquivos --------------------------------------------------------------------

class EtapaArquivos : public Estagio {
 protected:
  void SetUp() override {
    // The base goes first because it creates base_, under which the root is built.
    Estagio::SetUp();
    definir_interpretador_atual({TRELM_PYTHON, 0, 0});
    raiz_ = base_ / "raiz";
    // Only the update folder is created. The stage inside it is left to the extraction, and the
    // tests check that it is gone afterwards.
    fs::create_directories(raiz_ / constantes().PASTA_UPDATE);
    estagio_ = raiz_ / constantes().PASTA_UPDATE / constantes().PASTA_ESTAGIO;
    py_ = TRELM_PYTHON;
  }
  // Uma pasta de produto com a versão dada (sem versão quando vazia) e o pacote feito dela.
  std::string pacote(const std::string& nome, const std::string& versao,
                     const std::map<std::string, std::string>& extra = {}) {
    // Source folder and package are both named after `nome`, so repeating a name within a test
    // overwrites the earlier package. Without `extra` the product has four files, a number the
    // extraction messages are checked against.
    const fs::path o = base_ / ("origem-" + nome);
    fs::remove_all(o);
    Json man = {{"produto", "Trelm"}};
    if (!versao.empty()) man[texto_tabela(tx::CHAVE_VERSAO)] = versao;
    gravar(o / texto_tabela(tx::ARQUIVO_MANIFEST), man.dump());
    gravar(o / texto_tabela(tx::SCRIPT_PRINCIPAL), "print('Trelm " + versao + "')\n");
    gravar(o / texto_tabela(tx::ITEM_REQUISITOS), "");
    // The abi3 name has no version tag, so the package suits whichever interpreter the build uses.
    // The version as content makes the file differ between packages.
    gravar(o / texto_tabela(tx::PASTA_BINARIOS) / "nucleo.abi3.so", versao);
    for (const auto& [n, c] : extra) {
      // "<apagar>" is a marker, not content: it removes one of the default files, to build an
      // incomplete product.
      if (c == "<apagar>")
        fs::remove_all(o / n);
      else
        gravar(o / n, c);
    }
    std::string hex;
    // Each byte becomes two digits, the high half first: 0xa7 gives 'a' (10) and then '7'. Small
    // bytes keep their leading zero, so the length stays twice that of the key.
    for (auto b : _chave_pacote()) {
      static const char* d = "0123456789abcdef";
      hex += d[b >> 4];
      hex += d[b & 15];
    }
    const fs::path saida = base_ / (nome + ".pacote");
    Pedido p;
    p.cmd = {TRELM_PYTHON, std::string(TRELM_FONTES) + "/tools/empacotar.py",
             o.string(),   saida.string(),
             "--chave",    hex};
    // A failed packaging marks the test but doesn't stop it, and the path is returned even if the
    // file wasn't made.
    EXPECT_EQ(rodar(p).codigo, 0);
    return saida.string();
  }
  Json manifesto_local() { return ler_json(raiz_ / texto_tabela(tx::ARQUIVO_MANIFEST)); }

  fs::path raiz_, estagio_;
  std::string py_;
};

TEST_F(EtapaArquivos, PrimeiraInstalacao) {
  const std::string p =
      pacote("novo", "1.0.0", {{"nucleo/sub/dados.bin", std::string(300000, 'x')}});
  teste::ConsoleRoteiro c;
  // The null manifest stands for a root with nothing installed, which is why the message about the
  // installed version must be absent at the end.
  const Json man = instalar_arquivos(py_, p, raiz_, nullptr);
  EXPECT_EQ(man.value(texto_tabela(tx::CHAVE_VERSAO), ""), "1.0.0");
  EXPECT_EQ(ler_arquivo(raiz_ / texto_tabela(tx::SCRIPT_PRINCIPAL)), "print('Trelm 1.0.0')\n");
  EXPECT_EQ(ler_arquivo(raiz_ / "nucleo/sub/dados.bin"), std::string(300000, 'x'));
  EXPECT_EQ(manifesto_local(), man);
  EXPECT_FALSE(fs::exists(estagio_));
  EXPECT_NE(c.saida.find(formatar_texto<tx::EXTRAINDO_PACOTE>(estagio_.string())),
            std::string::npos);
  // Five files: the four default ones plus dados.bin.
  EXPECT_NE(c.saida.find(formatar_texto<tx::PACOTE_EXTRAIDO>("1.0.0", 5)), std::string::npos);
  EXPECT_NE(c.saida.find(formatar_texto<tx::ARQUIVOS_INSTALADOS>("1.0.0", raiz_.string())),
            std::string::npos);
  EXPECT_EQ(c.saida.find(formatar_texto<tx::VERSAO_INSTALADA>("1.0.0")), std::string::npos);
}

TEST_F(EtapaArquivos, PacoteRecusadoDeixaARaizIntactaESemEstagio) {
  {
    teste::ConsoleRoteiro c;
    instalar_arquivos(py_, pacote("v1", "1.0.0"), raiz_, nullptr);
  }
  // Taken after a real installation, so each refusal is compared with a root that has content to
  // lose.
  const auto antes = listar(raiz_);
  const std::string alterado = pacote("alterado", "2.0.0");
  {
    // Um bit trocado, não um valor escrito: o byte do pacote, que muda a cada pacote feito,
    // poderia já ser o valor escrito.
    std::fstream f(alterado, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(200);
    const char original = static_cast<char>(f.get());
    // Reading moved the position to 201, so it has to go back to 200 to change the same byte. A
    // file stream also needs a repositioning between a read and a write.
    f.seekp(200);
    f.put(static_cast<char>(original ^ 0x20));
  }
  struct Caso {
    const char* nome;
    std::string pacote;
    const char* trecho;  // da mensagem
  };
  // The first two fail as packages, altered or absent; the last two are properly packed and fail
  // by their content. All the packages made here are 2.0.0 over 1.0.0, so no downgrade question
  // gets in the way of the expected error.
  const std::vector<Caso> casos = {
      {"alterado", alterado, "autenticidade"},
      {"inexistente", (base_ / "nao-existe.pacote").string(), "nao-existe.pacote"},
      {"incompleto",
       pacote("incompleto", "2.0.0", {{texto_tabela(tx::SCRIPT_PRINCIPAL), "<apagar>"}}),
       texto_tabela(tx::SCRIPT_PRINCIPAL).c_str()},
      {"de outro sistema",
       pacote("windows", "2.0.0",
              {{"nucleo/m.cp311-win_amd64.pyd", ""}, {"nucleo/nucleo.abi3.so", "<apagar>"}}),
       texto_tabela(tx::ROTULO_WINDOWS).c_str()},
  };
  for (const Caso& k : casos) {
    SCOPED_TRACE(k.nome);
    // Restos de uma extração interrompida antes não atrapalham e também somem.
    gravar(estagio_ / "resto.txt", "x");
    teste::ConsoleRoteiro c;
    try {
      instalar_arquivos(py_, k.pacote, raiz_, manifesto_local());
      ADD_FAILURE() << "deveria recusar";
    } catch (const Abortar& e) {
      EXPECT_NE(std::string(e.what()).find(k.trecho), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(estagio_));
    // The snapshot includes the update folder. Creating it again keeps its removal during a
    // refusal from counting as a change in the root.
    fs::create_directories(raiz_ / constantes().PASTA_UPDATE);
    EXPECT_EQ(listar(raiz_), antes);
  }
}

TEST_F(EtapaArquivos, ComparacaoDeVersoes) {
  // Parts are compared as numbers, so 1.10 is newer than 1.9. A missing part makes a version
  // older: 1.2 over 1.2.0 asks, and so does a package without a version. Equal versions, or an
  // installed manifest without one, don't ask.
  struct Caso {
    std::string nova, instalada;
    bool pergunta;
  };
  // "-" instalada: o manifesto instalado não tem a versão (mas tem outras entradas).
  const std::vector<Caso> casos = {
      {"1.2", "1.2.0", true}, {"1.10", "1.9", false}, {"", "1.0", true},
      {"2.0", "-", false},    {"1.0", "1.0", false},  {"0.9.9", "1.0", true},
  };
  int i = 0;
  for (const Caso& k : casos) {
    SCOPED_TRACE(k.nova + " sobre " + k.instalada);
    const std::string p = pacote("c" + std::to_string(i++), k.nova);
    // The installed manifest is built by hand instead of read from the root, so what earlier cases
    // installed there doesn't affect the comparison.
    Json local = {{"produto", "Trelm"}};
    if (k.instalada != "-") local[texto_tabela(tx::CHAVE_VERSAO)] = k.instalada;
    // The "n" is available in each case but is used only if the question comes up, where it turns
    // into an Abortar.
    teste::ConsoleRoteiro c({"n"});
    if (k.pergunta) {
      EXPECT_THROW(instalar_arquivos(py_, p, raiz_, local), Abortar);
      EXPECT_NE(c.saida.find(texto_tabela(tx::CONFIRMAR_DOWNGRADE)), std::string::npos);
    } else {
      EXPECT_NO_THROW(instalar_arquivos(py_, p, raiz_, local));
      EXPECT_EQ(c.saida.find(texto_tabela(tx::CONFIRMAR_DOWNGRADE)), std::string::npos);
    }
    EXPECT_NE(
        c.saida.find(formatar_texto<tx::VERSAO_INSTALADA>(k.instalada == "-" ? "?" : k.instalada)),
        std::string::npos);
    // A version missing from the manifest is shown as "?". The count is the four default files,
    // and the message has to appear even when the downgrade is then refused, since the new version
    // is known only after extraction.
    EXPECT_NE(c.saida.find(formatar_texto<tx::PACOTE_EXTRAIDO>(k.nova.empty() ? "?" : k.nova, 4)),
              std::string::npos);
    EXPECT_FALSE(fs::exists(estagio_));
  }
}

TEST_F(EtapaArquivos, DowngradeConfirmadoInstalaERecusadoNaoInterativo) {
  {
    teste::ConsoleRoteiro c;
    instalar_arquivos(py_, pacote("v2", "2.0"), raiz_, nullptr);
  }
  const std::string velho = pacote("v1", "1.0");
  {
    // With nobody to ask, the downgrade is refused with its own message and the root stays at 2.0.
    estado().nao_interativo = true;
    teste::ConsoleRoteiro c;
    try {
      instalar_arquivos(py_, velho, raiz_, manifesto_local());
      ADD_FAILURE();
    } catch (const Abortar& e) {
      EXPECT_EQ(e.what(), texto_tabela(tx::DOWNGRADE_RECUSADO));
    }
    EXPECT_EQ(manifesto_local().value(texto_tabela(tx::CHAVE_VERSAO), ""), "2.0");
    // Back to interactive, otherwise the "s" below would not be asked for and the downgrade would
    // be refused again.
    estado().nao_interativo = false;
  }
  teste::ConsoleRoteiro c({"s"});
  instalar_arquivos(py_, velho, raiz_, manifesto_local());
  EXPECT_EQ(manifesto_local().value(texto_tabela(tx::CHAVE_VERSAO), ""), "1.0");
  EXPECT_FALSE(fs::exists(estagio_));
}

TEST_F(EtapaArquivos, InterpretadorInexistente) {
  // The package is made with the build's interpreter and is valid, so the nonexistent path given
  // to the installation is the one cause of failure. The message has to name that path, and
  // nothing may reach the root.
  const std::string p = pacote("v1", "1.0");
  teste::ConsoleRoteiro c;
  try {
    instalar_arquivos("/nao/existe/python3", p, raiz_, nullptr);
    ADD_FAILURE();
  } catch (const Abortar& e) {
    EXPECT_NE(std::string(e.what()).find("/nao/existe/python3"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(raiz_ / texto_tabela(tx::SCRIPT_PRINCIPAL)));
}

}  // namespace
}  // namespace trelm
