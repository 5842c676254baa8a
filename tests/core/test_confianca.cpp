// A confiança num caminho: entradas de verdade num tmpfs de teste, com donos e modos postos pelo
// root (dono alheio, grupo, todos, sticky, grupo do root, links em cadeia, laço, entradas que
// faltam), e as regras puras dos bits do POSIX e das listas de acesso do Windows.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "comum/apoio.h"
#include "core/confianca.h"
#include "core/tabela.h"

namespace trelm::confianca {
namespace {

using teste::gravar_arquivo;
using teste::PastaTemp;

// Uma conta que não existe na máquina: o dono de tudo o que "outra conta" plantou.
constexpr uid_t ALHEIO = 4242;

// Only the last folder of the path gets this owner and mode; parents created on the way keep the
// defaults, so cases that care about a parent create it first with its own call.
void pasta(const fs::path& p, mode_t modo, uid_t uid = 0, gid_t gid = 0) {
  fs::create_directories(p);
  ASSERT_EQ(::chown(p.c_str(), uid, gid), 0);
  // An explicit chmod gives the exact mode, which the umask would otherwise trim: 0777 under umask
  // 022 would come out as 0755.
  ASSERT_EQ(::chmod(p.c_str(), modo), 0);
}

void arquivo(const fs::path& p, mode_t modo, uid_t uid = 0, gid_t gid = 0) {
  gravar_arquivo(p, "x");
  ASSERT_EQ(::chown(p.c_str(), uid, gid), 0);
  ASSERT_EQ(::chmod(p.c_str(), modo), 0);
}

// The target is stored as written, so a relative one counts from the folder that holds the link,
// and it need not exist yet.
void link(const fs::path& p, const fs::path& alvo, uid_t uid = 0) {
  fs::create_symlink(alvo, p);
  // lchown changes the link itself. chown would follow it, giving the target another owner or
  // failing when the target is missing.
  ASSERT_EQ(::lchown(p.c_str(), uid, 0), 0);
}

// Each case builds a small tree, asks primeira_recusa about one path in it and compares the
// refused entry, its owner and its mode. Giving entries to account 4242 needs root, hence the
// skip.
TEST(Confianca, CaminhosDeVerdade) {
  if (::geteuid() != 0) GTEST_SKIP() << "dar entradas a outra conta pede root";
  struct Caso {
    const char* nome;
    std::function<void(const fs::path&)> montar;
    const char* conferido;  // relativo à pasta do caso
    const char* recusado;   // a entrada recusada (relativa), ou nullptr quando tudo passa
    const char* no_dono;    // um pedaço do dono mostrado
    const char* no_modo;    // um pedaço do modo mostrado
  };
  const std::vector<Caso> casos = {
      {"pasta do root sem gravação de outros", [](auto& b) { pasta(b / "r", 0755); }, "r", nullptr,
       "", ""},
      {"pasta de outra conta", [](auto& b) { pasta(b / "r", 0755, ALHEIO); }, "r", "r", "4242",
       "0755"},
      {"pasta acima da raiz de outra conta",
       [](auto& b) {
         // Mode 0750 lets no group or other account write, but the owner of casa can still rename
         // or replace r inside it. So the refusal falls on casa, although r belongs to root.
         pasta(b / "casa", 0750, ALHEIO);
         pasta(b / "casa" / "r", 0755);
       },
       "casa/r", "casa", "4242", "0750"},
      {"gravação do grupo de outra conta", [](auto& b) { pasta(b / "r", 0775, 0, ALHEIO); }, "r",
       "r", "root", "0775"},
      {"gravação do grupo do root", [](auto& b) { pasta(b / "r", 0775, 0, 0); }, "r", nullptr, "",
       ""},
      {"gravação de todos", [](auto& b) { pasta(b / "r", 0777); }, "r", "r", "root", "0777"},
      {"pasta sticky acima da raiz",
       [](auto& b) {
         // The sticky bit stops other accounts from renaming or removing root's r, so an open
         // folder is accepted above the checked path. When that folder is itself the checked path,
         // as in the next case, it is refused.
         pasta(b / "tmp", 01777);
         pasta(b / "tmp" / "r", 0755);
       },
       "tmp/r", nullptr, "", ""},
      {"a própria raiz sticky", [](auto& b) { pasta(b / "tmp", 01777); }, "tmp", "tmp", "root",
       "1777"},
      {"arquivo gravável pelo grupo de outra conta",
       [](auto& b) {
         // The folder passes with 0755; the group write bit of the file, held by group 4242, is
         // what gets it refused.
         pasta(b / "r", 0755);
         arquivo(b / "r" / "requirements.txt", 0664, 0, ALHEIO);
       },
       "r/requirements.txt", "r/requirements.txt", "root", "0664"},
      {"arquivo de outra conta numa pasta do root",
       [](auto& b) {
         // Nobody but the owner can write with 0755, yet the owner can change both content and
         // mode, so ownership alone is enough to refuse.
         pasta(b / "bin", 0755);
         arquivo(b / "bin" / "python", 0755, ALHEIO);
       },
       "bin/python", "bin/python", "4242", "0755"},
      {"arquivo do root, executável por todos",
       [](auto& b) {
         pasta(b / "bin", 0755);
         arquivo(b / "bin" / "python", 0755);
       },
       "bin/python", nullptr, "", ""},
      {"entradas que faltam", [](auto& b) { pasta(b / "r", 0755); }, "r/_atualizacao/log", nullptr,
       "", ""},
      {"entrada que falta numa pasta de outra conta", [](auto& b) { pasta(b / "r", 0755, ALHEIO); },
       "r/_backups", "r", "4242", ""},
      {"link do root para uma pasta de outra conta",
       [](auto& b) {
         // The link sits in the middle of the path and secrets.toml does not exist. The check goes
         // on in the link's target, and the refusal names alheia, not .streamlit.
         pasta(b / "alheia", 0755, ALHEIO);
         pasta(b / "r", 0755);
         link(b / "r" / ".streamlit", b / "alheia");
       },
       "r/.streamlit/secrets.toml", "alheia", "4242", ""},
      {"cadeia de links relativos até o root",
       [](auto& b) {
         pasta(b / "venv" / "bin", 0755);
         pasta(b / "usr" / "bin", 0755);
         arquivo(b / "usr" / "bin" / "python3.11", 0755);
         // The chain runs from venv/bin/python to python3 beside it, then up two folders to
         // usr/bin/python3, and ends at python3.11 in usr/bin. Resolving a target from any folder
         // but its own link's would lose the way.
         link(b / "venv" / "bin" / "python", "python3");
         link(b / "venv" / "bin" / "python3", "../../usr/bin/python3");
         link(b / "usr" / "bin" / "python3", "python3.11");
       },
       "venv/bin/python", nullptr, "", ""},
      {"cadeia de links que termina num arquivo de outra conta",
       [](auto& b) {
         pasta(b / "venv" / "bin", 0755);
         pasta(b / "opt", 0755);
         // Both links and the opt folder belong to root, so the refusal can come only from the
         // last file of the chain.
         arquivo(b / "opt" / "py", 0755, ALHEIO);
         link(b / "venv" / "bin" / "python", "python3");
         link(b / "venv" / "bin" / "python3", b / "opt" / "py");
       },
       "venv/bin/python", "opt/py", "4242", ""},
      {"cadeia de links que passa por uma pasta gravável",
       [](auto& b) {
         pasta(b / "venv" / "bin", 0755);
         pasta(b / "aberta", 0777);
         // The file is root's with 0755, but its folder is open and not sticky, so any account
         // could swap the file. The folder is the entry refused.
         arquivo(b / "aberta" / "py", 0755);
         link(b / "venv" / "bin" / "python", "../../aberta/py");
       },
       "venv/bin/python", "aberta", "root", "0777"},
      {"link de outra conta numa pasta sticky",
       [](auto& b) {
         pasta(b / "tmp", 01777);
         pasta(b / "ok", 0755);
         // The target is fine, but the sticky bit still lets account 4242 remove its own link and
         // point a new one elsewhere, so the link itself is refused.
         link(b / "tmp" / "l", b / "ok", ALHEIO);
       },
       "tmp/l", "tmp/l", "4242", ""},
      {"laço de links",
       [](auto& b) {
         pasta(b / "r", 0755);
         // a leads to b and b back to a, so the check needs a limit on links followed; reaching it
         // counts as a refusal, with "links demais" in place of the mode.
         link(b / "r" / "a", "b");
         link(b / "r" / "b", "a");
       },
       "r/a", "r", "root", "links demais"},
      {"link para um nome que falta",
       [](auto& b) {
         pasta(b / "r", 0755);
         // A dangling link of root's in root's folder is accepted, like a plain name that is
         // missing.
         link(b / "r" / "instalador.log", b / "r" / "nada");
       },
       "r/instalador.log", nullptr, "", ""},
  };
  for (const Caso& c : casos) {
    PastaTemp t;
    const fs::path b = t();
    c.montar(b);
    const std::optional<Recusa> r = primeira_recusa(b / c.conferido);
    if (!c.recusado) {
      // The message is evaluated only on failure, when r holds a value, so reading r-> there is
      // valid.
      EXPECT_FALSE(r) << c.nome << ": recusou " << r->caminho << " (" << r->dono << ", " << r->modo
                      << ")";
      continue;
    }
    // ASSERT ends the whole test here, because the lines below read r.
    ASSERT_TRUE(r) << c.nome;
    // No laço, a entrada recusada é um dos dois links, conforme a volta em que o limite chega.
    if (std::string(c.no_modo) == "links demais")
      EXPECT_EQ(r->caminho.parent_path(), b / c.recusado) << c.nome;
    else
      EXPECT_EQ(r->caminho, b / c.recusado) << c.nome;
    EXPECT_NE(r->dono.find(c.no_dono), std::string::npos) << c.nome << ": " << r->dono;
    EXPECT_NE(r->modo.find(c.no_modo), std::string::npos) << c.nome << ": " << r->modo;
  }
}

TEST(Confianca, MensagemDizCaminhoDonoModoEComoSeguir) {
  // This entry lies inside the root passed as second argument, so the suggested commands may be
  // recursive.
  const Recusa dentro{"/srv/trelm/.streamlit", "app (uid 999)", "0775"};
  const std::string m = mensagem_recusa(dentro, "/srv/trelm");
  for (const char* parte : {"/srv/trelm/.streamlit", "app (uid 999)", "0775",
                            "chown -R root:root /srv/trelm/.streamlit", "chmod -R go-w"})
    EXPECT_NE(m.find(parte), std::string::npos) << parte << " em " << m;
  // Acima da raiz (a pasta da conta, por exemplo) não se entrega a árvore inteira.
  const std::string acima = mensagem_recusa({"/home/app", "app (uid 999)", "0755"}, "/home/app/t");
  // The trailing space pins the command to /home/app itself; without it, a command on /home/app/t
  // would match too.
  EXPECT_NE(acima.find("chown root:root /home/app "), std::string::npos) << acima;
  EXPECT_EQ(acima.find("-R"), std::string::npos) << acima;
}

TEST(Confianca, ExigirSoParaQuemTemPrivilegio) {
  PastaTemp t;
  pasta(t() / "aberta", 0777);
  if (privilegiado()) {
    try {
      exigir(t() / "aberta" / "python", t());
      ADD_FAILURE() << "uma pasta gravável por todos passou";
    } catch (const Abortar& e) {
      // python does not exist inside aberta, so the message has to name the folder that caused the
      // refusal.
      EXPECT_NE(std::string(e.what()).find((t() / "aberta").string()), std::string::npos);
    }
  } else {
    EXPECT_NO_THROW(exigir(t() / "aberta" / "python", t()));
  }
  EXPECT_NO_THROW(exigir(t() / "python", t()));
}

TEST(Confianca, BitsDoPosix) {
  struct Caso {
    std::uint32_t modo, gid;
    bool pasta, acl;
    Gravacao esperado;
  };
  // Group write by gid 0 is harmless until an ACL exists: the group bits then show the ACL mask,
  // which may cover other accounts, so 0775 turns from Ninguem to Outros. Sticky softens 01777 to
  // SoAcrescentar on a folder but changes nothing on a file.
  const Caso casos[] = {
      {0755, 0, true, false, Gravacao::Ninguem},
      {0775, 0, true, false, Gravacao::Ninguem},
      {0775, 0, true, true, Gravacao::Outros},
      {0775, 50, true, false, Gravacao::Outros},
      {0757, 0, true, false, Gravacao::Outros},
      {01777, 0, true, false, Gravacao::SoAcrescentar},
      {01775, 50, true, false, Gravacao::SoAcrescentar},
      {01777, 0, false, false, Gravacao::Outros},
      {0666, 0, false, false, Gravacao::Outros},
      {0644, 50, false, false, Gravacao::Ninguem},
      {0664, 0, false, false, Gravacao::Ninguem},
      {0664, 0, false, true, Gravacao::Outros},
  };
  for (const Caso& c : casos)
    EXPECT_EQ(gravacao_posix(c.modo, c.gid, c.pasta, c.acl), c.esperado)
        << std::oct << c.modo << std::dec << " gid " << c.gid << (c.pasta ? " pasta" : " arquivo")
        << (c.acl ? " com acl" : "");
}

TEST(Confianca, ListasDeAcessoDoWindows) {
  using namespace direito;
  // Os direitos como o Windows os escreve: leitura e execução, modificar, controle total.
  constexpr std::uint32_t LER_EXECUTAR = 0x1200a9, MODIFICAR = 0x1301bf, TOTAL = 0x1f01ff;
  // The third value is true here and false in de_usuarios. With it, even TOTAL does not count as
  // writing by others, as the case with admins alone shows.
  const Ace admins{true, false, true, TOTAL, "BUILTIN\\Administradores"};
  auto de_usuarios = [](std::uint32_t m, bool so_heranca = false, bool permite = true) {
    return Ace{permite, so_heranca, false, m, "BUILTIN\\Usuários (S-1-5-32-545)"};
  };
  struct Caso {
    const char* nome;
    std::vector<Ace> aces;
    bool sem_lista, pasta;
    Gravacao esperado;
  };
  // The same right weighs differently by kind: ACRESCENTAR on a folder only creates entries, but
  // on a file it alters the content and gives Outros. Entries that are inherit-only do not apply
  // to the object itself. A missing list is not an empty one: on Windows it grants everyone full
  // access.
  const std::vector<Caso> casos = {
      {"usuários só leem", {admins, de_usuarios(LER_EXECUTAR)}, false, true, Gravacao::Ninguem},
      {"usuários criam pastas (a raiz C:\\)",
       {admins, de_usuarios(ACRESCENTAR | LER_EXECUTAR)},
       false,
       true,
       Gravacao::SoAcrescentar},
      {"usuários acrescentam a um arquivo",
       {admins, de_usuarios(ACRESCENTAR)},
       false,
       false,
       Gravacao::Outros},
      {"usuários modificam", {admins, de_usuarios(MODIFICAR)}, false, true, Gravacao::Outros},
      {"usuários apagam filhos", {de_usuarios(APAGAR_FILHO)}, false, true, Gravacao::Outros},
      {"usuários mudam a lista", {de_usuarios(MUDAR_ACESSO)}, false, false, Gravacao::Outros},
      {"usuários com gravação genérica",
       {de_usuarios(GENERICO_GRAVAR)},
       false,
       false,
       Gravacao::Outros},
      {"modificar só para o que for criado dentro",
       {admins, de_usuarios(MODIFICAR, true)},
       false,
       true,
       Gravacao::Ninguem},
      {"uma negação não concede",
       {de_usuarios(MODIFICAR, false, false)},
       false,
       true,
       Gravacao::Ninguem},
      {"administradores com controle total", {admins}, false, true, Gravacao::Ninguem},
      {"sem lista de acesso", {}, true, true, Gravacao::Outros},
  };
  for (const Caso& c : casos) {
    std::vector<std::string> contas;
    EXPECT_EQ(gravacao_acl(c.aces, c.sem_lista, c.pasta, &contas), c.esperado) << c.nome;
    // Without a list the result is Outros, but there is no entry to take an account name from, so
    // contas stays empty.
    if (c.esperado != Gravacao::Ninguem && !c.sem_lista)
      EXPECT_EQ(contas, std::vector<std::string>{"BUILTIN\\Usuários (S-1-5-32-545)"}) << c.nome;
    else
      EXPECT_TRUE(contas.empty()) << c.nome;
  }
}

}  // namespace
}  // namespace trelm::confianca
