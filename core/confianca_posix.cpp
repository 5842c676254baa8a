// A entrada vista pelo POSIX: lstat (sem seguir), o nome do dono pelo banco de contas e a lista de
// acesso estendida pelo atributo que a guarda; e root é quem tem o uid efetivo 0.
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>  // lgetxattr: a lista de acesso estendida
#include <unistd.h>

#include <cerrno>
#include <cstdio>  // snprintf do modo em octal
#include <vector>

#include "core/arquivos.h"  // causa_do_erro
#include "core/confianca.h"
#include "core/tabela.h"
#include "core/formato.h"

namespace trelm::confianca {

bool privilegiado() { return ::geteuid() == 0; }

namespace sistema {

namespace {

std::string dono_de(uid_t uid) {
  std::vector<char> buf(4096);
  struct passwd pw {};
  struct passwd* achado = nullptr;
  while (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &achado) == ERANGE && buf.size() < 65536)
    buf.resize(buf.size() * 2);
  if (achado) return formatar_texto<tx::DONO_POSIX>(std::string(achado->pw_name), uid);
  return formatar_texto<tx::DONO_POSIX_SEM_NOME>(uid);
}

std::string octal(mode_t m) {
  char b[16];
  std::snprintf(b, sizeof b, "%04o", static_cast<unsigned>(m & 07777));
  return b;
}

// Só o que uma lista estendida tem além dos bits conta: sem ela o atributo não existe.
bool acl_estendida(const fs::path& p) {
  return ::lgetxattr(p.c_str(), "system.posix_acl_access", nullptr, 0) > 0;
}

}  // namespace

Inspecao inspecionar(const fs::path& p) {
  Inspecao i;
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return i;
    // O que não se consegue examinar não se usa.
    i.tipo = Inspecao::Tipo::Outro;
    i.dono = texto_tabela(tx::DONO_DESCONHECIDO);
    i.modo = op::causa_do_erro(std::error_code(errno, std::generic_category()));
    return i;
  }
  i.dono_confiavel = st.st_uid == 0 || st.st_uid == ::geteuid();
  i.dono = dono_de(st.st_uid);
  i.modo = octal(st.st_mode);
  if (S_ISLNK(st.st_mode)) {
    i.tipo = Inspecao::Tipo::Link;
    std::error_code ec;
    i.alvo = fs::read_symlink(p, ec);
    if (ec) {
      i.tipo = Inspecao::Tipo::Outro;
      i.dono_confiavel = false;
      i.modo = op::causa_do_erro(ec);
    }
    return i;
  }
  const bool pasta = S_ISDIR(st.st_mode);
  i.tipo = pasta ? Inspecao::Tipo::Pasta : Inspecao::Tipo::Outro;
  i.gravacao = gravacao_posix(st.st_mode, st.st_gid, pasta,
                              (st.st_mode & 020) && st.st_gid == 0 && acl_estendida(p));
  return i;
}

}  // namespace sistema

}  // namespace trelm::confianca
