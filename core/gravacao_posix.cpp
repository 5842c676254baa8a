// A gravação ao lado no POSIX: open (com 0600 quando só o dono pode ler), write, fsync e close,
// e rename para pôr no lugar (atômico no mesmo sistema de arquivos).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/gravacao.h"

namespace trelm::gravacao::sistema {

namespace {
[[noreturn]] void falhar(const char* op, const fs::path& p, int e) {
  throw fs::filesystem_error(op, p, std::error_code(e, std::generic_category()));
}
}  // namespace

std::intptr_t criar(const fs::path& p, bool so_dono) {
  // Sempre um arquivo novo: o que sobrou de outra execução sai antes (com o modo e o dono dele), e
  // um link posto ali no meio tempo faz a abertura falhar em vez de ser seguido (quem roda como
  // root não pode ser levado a truncar outro arquivo).
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) falhar("abrir", p, errno);
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                        so_dono ? 0600 : 0666);
  if (fd < 0) falhar("abrir", p, errno);
  return fd;
}

void escrever(std::intptr_t d, const fs::path& p, std::string_view bytes) {
  const int fd = static_cast<int>(d);
  const char* dados = bytes.data();
  std::size_t falta = bytes.size();
  while (falta > 0) {
    const ssize_t n = ::write(fd, dados, falta);
    if (n < 0) {
      if (errno == EINTR) continue;
      falhar("gravar", p, errno);
    }
    if (n == 0) falhar("gravar", p, EIO);  // nada gravado e nenhum erro: não insistir para sempre
    dados += n;
    falta -= static_cast<std::size_t>(n);
  }
}

void sincronizar_e_fechar(std::intptr_t d, const fs::path& p) {
  const int fd = static_cast<int>(d);
  const int sincronizou = ::fsync(fd) == 0 ? 0 : errno;
  const int fechou = ::close(fd) == 0 ? 0 : errno;
  if (sincronizou != 0) falhar("fechar", p, sincronizou);
  if (fechou != 0) falhar("fechar", p, fechou);
}

void fechar(std::intptr_t d) noexcept { ::close(static_cast<int>(d)); }

void trocar(const fs::path& de, const fs::path& para) {
  if (::rename(de.c_str(), para.c_str()) != 0)
    throw fs::filesystem_error("renomear", de, para,
                               std::error_code(errno, std::generic_category()));
}

void copiar_dono(const fs::path& modelo, std::intptr_t d, const fs::path& p) {
  struct stat m {
  }, atual{};
  if (::stat(modelo.c_str(), &m) != 0) falhar("stat", modelo, errno);
  const int fd = static_cast<int>(d);
  if ((d == FECHADO ? ::stat(p.c_str(), &atual) : ::fstat(fd, &atual)) != 0)
    falhar("stat", p, errno);
  if (atual.st_uid == m.st_uid && atual.st_gid == m.st_gid) return;
  const int r =
      d == FECHADO ? ::chown(p.c_str(), m.st_uid, m.st_gid) : ::fchown(fd, m.st_uid, m.st_gid);
  if (r != 0 && errno != EPERM) falhar("chown", p, errno);
}

}  // namespace trelm::gravacao::sistema
