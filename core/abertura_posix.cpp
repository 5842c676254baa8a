// A abertura sem seguir links no POSIX: O_NOFOLLOW, O_NOCTTY, O_NONBLOCK (um pipe com nome não
// prende a abertura), O_EXCL quando cria, e fstat para ver que é um arquivo comum.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/abertura.h"

namespace trelm::abertura {

namespace {
[[noreturn]] void falhar(const fs::path& p, std::error_code ec) {
  throw fs::filesystem_error("abrir", p, ec);
}
}  // namespace

std::intptr_t abrir(const fs::path& p, Modo m, unsigned permissoes) {
  const int base = (m == Modo::Acrescentar ? O_WRONLY | O_APPEND : O_RDWR) | O_NOFOLLOW | O_NOCTTY |
                   O_NONBLOCK | O_CLOEXEC;
  int fd = ::open(p.c_str(), base | O_CREAT | O_EXCL, static_cast<mode_t>(permissoes));
  if (fd < 0 && errno == EEXIST) fd = ::open(p.c_str(), base);
  if (fd < 0) {
    // Um link (ELOOP), uma pasta (EISDIR) ou um pipe sem leitor (ENXIO) no lugar do arquivo.
    if (errno == ELOOP || errno == EISDIR || errno == ENXIO) falhar(p, nao_arquivo_comum());
    falhar(p, std::error_code(errno, std::generic_category()));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    falhar(p, std::error_code(e, std::generic_category()));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    falhar(p, nao_arquivo_comum());
  }
  // Num arquivo comum a espera não muda nada; tirada, a gravação é a de sempre.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

void fechar(std::intptr_t d) noexcept { ::close(static_cast<int>(d)); }

}  // namespace trelm::abertura
