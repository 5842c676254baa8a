// A transação antes de mudar a raiz e as sobras de execuções anteriores: a conta do espaço livre,
// os erros do sistema no backup (caminho e causa em português, o número uma vez, nenhum backup
// pela metade; um arquivo 000 de outro dono lido por um usuário comum) e as cópias antigas que
// não se deixam apagar (chattr +i de verdade e uma subpasta somente leitura para um usuário
// comum), que vão para o lado sem segurar a atualização.
#include <fcntl.h>
#include <linux/fs.h>  // FS_IOC_SETFLAGS, FS_IMMUTABLE_FL
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "core/formato.h"
#include "core/tabela.h"
#include "core/utilidades.h"  // texto_caminho
#include "install/diario.h"
#include "tests/install/transacao_util.h"

namespace trelm::teste {
namespace {

enum class Fim { Normal, Abortar, Outro };
struct Resultado {
  Fim fim = Fim::Normal;
  std::string msg;
};

Resultado rodar(const fs::path& estagio, const fs::path& raiz) {
  try {
    copiar_para_raiz(estagio, raiz, "1.0");
  } catch (const Abortar& e) {
    return {Fim::Abortar, e.what()};
  } catch (const std::exception& e) {
    return {Fim::Outro, e.what()};
  }
  return {};
}

// Nada de backup nem de diário depois de uma falha antes da parte protegida.
std::string sobras(const fs::path& raiz) {
  std::string r;
  if (fs::exists(arquivo_diario(raiz))) r += "diário; ";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(raiz / constantes().PASTA_BACKUP, ec))
    r += "backup " + e.path().filename().string() + "; ";
  return r;
}

// Cada entrada da árvore com tipo, modo e conteúdo, sem abrir o que não é arquivo comum (um pipe
// com nome travaria a leitura do retrato de transacao_util.h); sem as pastas de backup e de
// trabalho, conferidas à parte.
std::map<std::string, std::string> entradas(const fs::path& raiz) {
  std::map<std::string, std::string> r;
  for (auto it = fs::recursive_directory_iterator(raiz); it != fs::recursive_directory_iterator();
       ++it) {
    const auto& e = *it;
    const std::string nome = e.path().filename().string();
    if (it.depth() == 0 &&
        (nome == constantes().PASTA_BACKUP || nome == constantes().PASTA_UPDATE)) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string v = std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) v += " " + le(e.path());
    r[e.path().lexically_relative(raiz).generic_string()] = v;
  }
  return r;
}

// Liga ou desliga o atributo imutável (chattr +i) de um arquivo ou pasta; falso onde o sistema de
// arquivos não o tem.
bool imutavel(const fs::path& p, bool sim) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int f = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &f) == 0;
  if (ok) {
    f = sim ? (f | FS_IMMUTABLE_FL) : (f & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &f) == 0;
  }
  ::close(fd);
  return ok;
}

// Tira o +i no fim do teste, para que a pasta temporária possa ser apagada.
struct Imutaveis {
  std::vector<fs::path> p;
  ~Imutaveis() {
    for (const auto& x : p) imutavel(x, false);
  }
  bool por(const fs::path& x) {
    if (!imutavel(x, true)) return false;
    p.push_back(x);
    return true;
  }
};

class AntesDeMudar : public TesteRaiz {
 protected:
  fs::path r() const { return tmp / "raiz"; }
  fs::path e() const { return tmp / "estagio"; }
  void montar() {
    grava(r() / "app/main.py", "v1");
    grava(r() / "app/sub/dados.txt", "dados v1");
    grava(r() / "config.py", "X = 1");
    grava(e() / "app/main.py", "v2, maior");
    grava(e() / "app/sub/dados.txt", "dados v2");
    grava(e() / "config.py", "X = 2");
  }
};

TEST(EspacoNecessario, CadaArquivoEmBlocosDe4KiBBackupMaisCopia) {
  struct Caso {
    Listagem backup, copia;
    std::uintmax_t esperado;
  } casos[] = {
      {{}, {}, 0},
      {{{"vazio", 0}}, {}, 0},
      {{{"a", 1}}, {}, 4096},
      {{{"a", 4096}}, {}, 4096},
      {{{"a", 4097}}, {}, 8192},
      {{{"a", 1}, {"b/c", 1}}, {{"a", 10000}}, 4096 + 4096 + 12288},
      {{}, {{"grande", std::uintmax_t{1} << 40}}, std::uintmax_t{1} << 40},
  };
  for (const auto& c : casos) EXPECT_EQ(espaco_necessario(c.backup, c.copia), c.esperado);
}

// Um arquivo esparso de 1 TiB na raiz. Com links físicos o backup dele não grava nada, e os itens
// novos vêm do estágio por renomeação: a conta é zero e a atualização passa. Sem links (a pasta de
// backups noutro disco), o backup é uma cópia e a conta pede mais do que qualquer disco daqui tem:
// a recusa vem antes do backup, com as duas contas.
TEST_F(AntesDeMudar, SemEspacoRecusaComAsDuasContasAntesDoBackup) {
  for (const bool links : {true, false}) {
    SCOPED_TRACE(links ? "com links" : "sem links");
    fs::remove_all(r());
    fs::remove_all(e());
    montar();
    // Um item do pacote, para entrar no backup; o retrato não o lê (seria 1 TiB de zeros).
    const fs::path enorme = r() / "enorme.bin";
    { std::ofstream criar(enorme); }
    fs::resize_file(enorme, std::uintmax_t{1} << 40);
    grava(e() / "enorme.bin", "pequeno agora");
    if (!links)
      falhas::definir_observador([](long, std::string_view op, const fs::path& p) {
        if (op == "ligar")
          throw fs::filesystem_error("ligar", p, std::make_error_code(std::errc::not_supported));
      });
    const auto antes = retrato(r(), {"enorme.bin"});
    ConsoleRoteiro saida;
    const Resultado res = rodar(e(), r());
    falhas::definir_observador({});
    if (links) {
      EXPECT_EQ(res.fim, Fim::Normal) << res.msg;
      EXPECT_EQ(le(enorme), "pequeno agora");
      EXPECT_EQ(saida.saida.find(inicio(tx::ESPACO_INSUFICIENTE)), std::string::npos);
      continue;
    }
    ASSERT_EQ(res.fim, Fim::Abortar) << res.msg;
    // backup: main.py, dados.txt, config.py e o esparso; nada a copiar do pacote.
    const std::uintmax_t precisa = 3 * 4096 + (std::uintmax_t{1} << 40);
    const std::string figura = formatar("%.1f MiB", {static_cast<double>(precisa) / 1048576.0});
    EXPECT_EQ(res.msg.rfind(inicio(tx::ESPACO_INSUFICIENTE), 0), 0u) << res.msg;
    const std::string antes_livre = "precisam de " + figura + " e há ";
    const auto i = res.msg.find(antes_livre);
    ASSERT_NE(i, std::string::npos) << res.msg;
    const double livre_msg = std::stod(res.msg.substr(i + antes_livre.size()));
    const double livre = static_cast<double>(fs::space(r()).available) / 1048576.0;
    EXPECT_NEAR(livre_msg, livre, 64.0) << res.msg;
    EXPECT_NE(res.msg.find(texto_caminho(r() / constantes().PASTA_BACKUP)), std::string::npos);
    EXPECT_EQ(retrato(r(), {"enorme.bin"}), antes);
    EXPECT_EQ(fs::file_size(enorme), std::uintmax_t{1} << 40);
    EXPECT_EQ(sobras(r()), "");
    EXPECT_EQ(contar(saida.saida, inicio(tx::BACKUP_INICIO)), 0u) << saida.saida;
  }
}

// Erros do sistema no meio do backup, pela costura (como root não há arquivo que não se leia nem
// disco que não se grave aqui): Abortar com o caminho e a causa em português e o número uma vez;
// o backup provisório sai e a raiz fica como estava. Um pipe com nome na raiz é de verdade.
TEST_F(AntesDeMudar, ErroNoBackupDizCaminhoECausaEApagaOBackupPelaMetade) {
  struct Caso {
    const char* nome;
    std::errc erro;  // injetado na cópia de app/sub/dados.txt para o backup
    const char* causa;
  } casos[] = {
      {"disco cheio", std::errc::no_space_on_device, "não há espaço livre no disco (erro 28)"},
      {"sem permissão", std::errc::permission_denied, "permissão negada (erro 13)"},
      {"somente leitura", std::errc::read_only_file_system,
       "o sistema de arquivos é somente leitura (erro 30)"},
      {"nome longo", std::errc::filename_too_long, "nome de arquivo longo demais (erro 36)"},
      {"pipe com nome", std::errc{}, "não é um arquivo comum"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    PastaTemp t;
    const fs::path raiz = t / "raiz", estagio = t / "estagio";
    for (const auto& [p, v] : {std::pair{"app/main.py", "v1"}, {"app/sub/dados.txt", "d1"}}) {
      grava(raiz / p, v);
      grava(estagio / p, std::string(v) + "+");
    }
    fs::path culpado = raiz / "app/sub/dados.txt";
    if (c.erro == std::errc{}) {
      culpado = raiz / "app/sub/fila";
      ASSERT_EQ(::mkfifo(culpado.c_str(), 0644), 0);
    }
    // O backup por cópia, como numa pasta de backups de outro disco: o link físico não vai.
    falhas::definir_observador([&](long, std::string_view op, const fs::path& p) {
      if (op == "ligar")
        throw fs::filesystem_error("ligar", p, std::make_error_code(std::errc::cross_device_link));
      if (c.erro != std::errc{} && op == "copiar_arquivo" &&
          p.native().find(PREFIXO_BACKUP_INCOMPLETO) != std::string::npos &&
          p.filename() == "dados.txt")
        throw fs::filesystem_error("copiar_arquivo", p, std::make_error_code(c.erro));
    });
    const auto antes = entradas(raiz);
    ConsoleRoteiro saida;
    const Resultado res = rodar(estagio, raiz);
    falhas::definir_observador({});
    ASSERT_EQ(res.fim, Fim::Abortar) << res.msg;
    EXPECT_EQ(res.msg.rfind(inicio(tx::FALHA_ANTES_DA_ATUALIZACAO), 0), 0u) << res.msg;
    EXPECT_NE(res.msg.find(c.causa), std::string::npos) << res.msg;
    EXPECT_NE(res.msg.find(c.erro == std::errc{} ? culpado.filename().string() : "dados.txt"),
              std::string::npos)
        << res.msg;
    EXPECT_EQ(res.msg.find("Errno"), std::string::npos) << res.msg;
    if (c.erro != std::errc{}) {
      const std::string numero = "(erro " + std::to_string(static_cast<int>(c.erro)) + ")";
      EXPECT_EQ(contar(res.msg, numero), 1u) << res.msg;
    }
    EXPECT_EQ(entradas(raiz), antes);
    EXPECT_EQ(sobras(raiz), "");
  }
}

// Várias falhas de uma cópia de árvore saem juntas sem um número na frente da lista (o Python
// poria outro); uma falha só sai como veio, com o seu tipo.
TEST_F(AntesDeMudar, FalhasDeUmaArvoreNumErroSoSemNumeroRepetido) {
  grava(tmp / "o/app/bom", "ok");
  ASSERT_EQ(::mkfifo((tmp / "o/app/f1").c_str(), 0644), 0);
  try {
    copiar_item(tmp / "o", tmp / "d1", "app");
    FAIL() << "a cópia devia falhar";
  } catch (const fs::filesystem_error& x) {
    EXPECT_EQ(x.path1(), tmp / "o/app/f1");
    EXPECT_EQ(x.code(), op::erro_entrada_especial());
  }
  ASSERT_EQ(::mkfifo((tmp / "o/app/f2").c_str(), 0644), 0);
  falhas::definir_observador([&](long, std::string_view op, const fs::path& p) {
    if (op == "copiar_arquivo" && p.filename() == "bom")
      throw fs::filesystem_error("copiar_arquivo", p,
                                 std::make_error_code(std::errc::permission_denied));
  });
  try {
    copiar_item(tmp / "o", tmp / "d2", "app");
    FAIL() << "a cópia devia falhar";
  } catch (const std::system_error& x) {
    falhas::definir_observador({});
    const std::string m = op::texto_erro(x);
    EXPECT_EQ(m, std::string(x.what()));
    EXPECT_NE(x.code().category(), std::generic_category());
    EXPECT_EQ(m.find("permissão negada (erro 13): '" + texto_caminho(tmp / "d2/app/bom") + "'"), 0u)
        << m;
    EXPECT_EQ(contar(m, "não é um arquivo comum"), 2u) << m;
    EXPECT_EQ(contar(m, "(erro "), 1u) << m;
  }
  falhas::definir_observador({});
}

TEST(TextoDoErro, CausaEmPortuguesNumeroUmaVezECaminhos) {
  struct Caso {
    fs::filesystem_error erro;
    std::string esperado;
  } casos[] = {
      {fs::filesystem_error("x", "/r/a", std::make_error_code(std::errc::no_space_on_device)),
       "não há espaço livre no disco (erro 28): '/r/a'"},
      {fs::filesystem_error("x", "/r/a", std::make_error_code(std::errc::operation_not_permitted)),
       "operação não permitida (arquivo protegido contra mudanças ou de outro dono) (erro 1): "
       "'/r/a'"},
      {fs::filesystem_error("x", "/a", "/b", std::make_error_code(std::errc::cross_device_link)),
       "os dois caminhos estão em sistemas de arquivos diferentes (erro 18): '/a' -> '/b'"},
      {fs::filesystem_error("x", std::make_error_code(std::errc::directory_not_empty)),
       "a pasta não está vazia (erro 39)"},
      {fs::filesystem_error("x", "/r/a", std::error_code(EIO, std::system_category())),
       "erro de entrada e saída no disco (erro 5): '/r/a'"},
      // Sem texto próprio: o do sistema, com o número uma vez.
      {fs::filesystem_error("x", "/r/a", std::make_error_code(std::errc::host_unreachable)),
       std::make_error_code(std::errc::host_unreachable).message() + " (erro 113): '/r/a'"},
  };
  for (const auto& c : casos) EXPECT_EQ(op::texto_erro(c.erro), c.esperado);
}

// --- cópias antigas que não saem ---------------------------------------------------------------

const std::string& pref() { return constantes().PREFIXO_ANTIGO; }

fs::path presas(const fs::path& raiz) {
  return raiz / constantes().PASTA_UPDATE / "copias_antigas_presas";
}

// Com chattr +i num arquivo de dentro, a cópia antiga não se apaga mas se move: vai para a pasta
// de trabalho. Com +i na própria pasta, nem isso: ela fica, e esta atualização usa outro nome.
// Nos dois casos a atualização termina sem novas tentativas e o aviso diz onde está e como apagar.
TEST_F(AntesDeMudar, CopiaAntigaQueNaoSeApagaFicaDeLadoSemSegurarAAtualizacao) {
  struct Caso {
    const char* nome;
    bool na_pasta;  // +i na própria pasta da cópia antiga
  } casos[] = {{"arquivo imutável dentro", false}, {"pasta imutável", true}};
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    PastaTemp t;
    const fs::path raiz = t / "raiz", estagio = t / "estagio";
    grava(raiz / "app/main.py", "v1");
    grava(estagio / "app/main.py", "v2");
    const fs::path velha = raiz / (pref() + "app");
    grava(velha / "preso.txt", "de uma limpeza que falhou");
    Imutaveis im;
    if (!im.por(c.na_pasta ? velha : velha / "preso.txt"))
      GTEST_SKIP() << "o sistema de arquivos de " << t.p << " não tem chattr +i";
    ConsoleRoteiro saida;
    const auto t0 = std::chrono::steady_clock::now();
    const Resultado res = rodar(estagio, raiz);
    const auto segundos = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0);
    ASSERT_EQ(res.fim, Fim::Normal) << res.msg << saida.saida;
    EXPECT_EQ(le(raiz / "app/main.py"), "v2");
    EXPECT_LT(segundos.count(), 5.0);
    EXPECT_EQ(contar(saida.saida, inicio(tx::AVISO_NOVA_TENTATIVA)), 0u) << saida.saida;
    EXPECT_EQ(le(raiz / constantes().PASTA_BACKUP / "1.0/app/main.py"), "v1");
    if (!c.na_pasta) {
      const fs::path lado = presas(raiz) / (pref() + "app");
      im.p = {lado / "preso.txt"};  // o +i foi junto com a pasta
      EXPECT_EQ(le(lado / "preso.txt"), "de uma limpeza que falhou");
      EXPECT_FALSE(fs::exists(velha));  // a desta atualização também saiu, depois do sucesso
      EXPECT_NE(saida.saida.find(inicio(tx::ANTIGO_POSTO_DE_LADO) + texto_caminho(velha)),
                std::string::npos)
          << saida.saida;
      EXPECT_NE(saida.saida.find("rm -rf '" + texto_caminho(lado) + "'"), std::string::npos)
          << saida.saida;
      EXPECT_NE(saida.saida.find("chattr -R -i -a '" + texto_caminho(lado) + "'"),
                std::string::npos);
    } else {
      EXPECT_EQ(le(velha / "preso.txt"), "de uma limpeza que falhou");
      EXPECT_FALSE(fs::exists(raiz / (pref() + "app.1")));  // usado e apagado depois do sucesso
      EXPECT_NE(saida.saida.find(inicio(tx::ANTIGO_PRESO) + texto_caminho(velha)),
                std::string::npos)
          << saida.saida;
      EXPECT_NE(saida.saida.find(texto_caminho(raiz / (pref() + "app.1"))), std::string::npos);
    }
    // A seguinte também passa: nada ficou segurando.
    grava(estagio / "app/main.py", "v3");
    ConsoleRoteiro saida2;
    ASSERT_EQ(rodar(estagio, raiz).fim, Fim::Normal) << saida2.saida;
    EXPECT_EQ(le(raiz / "app/main.py"), "v3");
  }
}

constexpr uid_t NOBODY = 65534;

// A atualização num processo filho com o uid de nobody, dono de toda a pasta do teste menos do
// que `de_root` diz: as permissões valem de verdade. Antes de começar, o filho confere que
// `proibido` (o que o usuário não pode fazer) falha; senão o teste não diria nada. Ele grava a
// mensagem e o que mostrou em `saida`.
Fim rodar_como_nobody(const fs::path& base, const fs::path& estagio, const fs::path& raiz,
                      const std::set<fs::path>& de_root, const std::function<bool()>& proibido,
                      std::string& saida) {
  for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator();
       ++it)
    if (!de_root.count(it->path())) {
      EXPECT_EQ(::lchown(it->path().c_str(), NOBODY, NOBODY), 0);
    }
  EXPECT_EQ(::chown(base.c_str(), NOBODY, NOBODY), 0);
  const fs::path arq = base / "saida.txt";
  std::cout.flush();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) ::_exit(20);
    if (proibido()) ::_exit(21);
    ConsoleRoteiro c;
    const Resultado res = rodar(estagio, raiz);
    std::ofstream(arq) << res.msg << "\n" << c.saida;
    ::_exit(static_cast<int>(res.fim));
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  saida = le(arq);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) < 20) << status;
  return static_cast<Fim>(WEXITSTATUS(status));
}

// Um usuário comum com uma subpasta somente leitura na cópia antiga (o caso de quem instala sem
// ser root): o erro de permissão é de verdade.
TEST_F(AntesDeMudar, SubpastaSomenteLeituraDeUsuarioComumVaiParaOLado) {
  const fs::path raiz = r(), estagio = e();
  grava(raiz / "app/main.py", "v1");
  grava(estagio / "app/main.py", "v2");
  const fs::path velha = raiz / (pref() + "app");
  grava(velha / "ro/a.txt", "preso");
  fs::permissions(velha / "ro", fs::perms(0555));
  std::string s;
  const auto apagar = [&] { return ::unlink((velha / "ro/a.txt").c_str()) == 0; };
  ASSERT_EQ(rodar_como_nobody(tmp.p, estagio, raiz, {}, apagar, s), Fim::Normal) << s;
  EXPECT_EQ(le(raiz / "app/main.py"), "v2");
  EXPECT_EQ(le(presas(raiz) / (pref() + "app") / "ro/a.txt"), "preso");
  EXPECT_NE(s.find(inicio(tx::ANTIGO_POSTO_DE_LADO) + texto_caminho(velha)), std::string::npos)
      << s;
  EXPECT_NE(s.find("permissão negada (erro 13)"), std::string::npos) << s;
  EXPECT_EQ(contar(s, inicio(tx::AVISO_NOVA_TENTATIVA)), 0u) << s;
}

// Um arquivo 000 de outro dono na raiz: o backup não o lê. Abortar com o caminho e a causa, e
// nada de backup pela metade.
TEST_F(AntesDeMudar, ArquivoQueOUsuarioNaoLeParaOBackupComOCaminho) {
  const fs::path raiz = r(), estagio = e();
  grava(raiz / "app/main.py", "v1");
  grava(raiz / "app/dados/alheio.db", "de outro dono", fs::perms(0));
  grava(estagio / "app/main.py", "v2");
  const auto antes = retrato(raiz);
  std::string s;
  const fs::path alheio = raiz / "app/dados/alheio.db";
  const auto ler = [&] { return ::open(alheio.c_str(), O_RDONLY | O_CLOEXEC) >= 0; };
  ASSERT_EQ(rodar_como_nobody(tmp.p, estagio, raiz, {alheio}, ler, s), Fim::Abortar) << s;
  EXPECT_EQ(s.rfind(inicio(tx::FALHA_ANTES_DA_ATUALIZACAO), 0), 0u) << s;
  EXPECT_NE(
      s.find("permissão negada (erro 13): '" + texto_caminho(raiz / "app/dados/alheio.db") + "'"),
      std::string::npos)
      << s;
  EXPECT_EQ(contar(s, "(erro 13)"), 1u) << s;
  EXPECT_EQ(retrato(raiz, {constantes().PASTA_BACKUP, constantes().PASTA_UPDATE}), antes);
  EXPECT_EQ(sobras(raiz), "");
}

// Na recuperação, uma cópia antiga do diário que não se apaga também vai para o lado: a
// recuperação termina e o diário sai, em vez de falhar a cada execução.
TEST_F(AntesDeMudar, RecuperacaoDaLimpezaPoeDeLadoACopiaQueNaoSai) {
  grava(r() / "app/main.py", "v2");
  const fs::path velha = r() / (pref() + "app");
  grava(velha / "preso.txt", "v1");
  Imutaveis im;
  if (!im.por(velha / "preso.txt")) GTEST_SKIP() << "sem chattr +i aqui";
  Diario d;
  d.fase = Fase::Limpeza;
  d.substituidos = {{"app", velha}};
  gravar_diario(r(), d);
  ASSERT_NO_THROW(recuperar_transacao(r())) << con.saida;
  EXPECT_FALSE(fs::exists(arquivo_diario(r())));
  EXPECT_FALSE(fs::exists(velha));
  EXPECT_EQ(le(presas(r()) / (pref() + "app") / "preso.txt"), "v1");
  EXPECT_NE(con.saida.find(inicio(tx::ANTIGO_POSTO_DE_LADO)), std::string::npos) << con.saida;
  im.p = {presas(r()) / (pref() + "app") / "preso.txt"};
}

}  // namespace
}  // namespace trelm::teste
