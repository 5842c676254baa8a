// Durabilidade e trava no POSIX: fsync da pasta aberta só para leitura, syncfs do sistema de
// arquivos (fsync da árvore onde ele falta) e flock, que morre com o descritor, num arquivo
// aberto sem seguir links.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "core/abertura.h"  // a trava aberta sem seguir links
#include "core/arquivos.h"  // falhas::ponto
#include "core/disco.h"

namespace trelm::disco {

namespace {
[[noreturn]] void falhar(const char* o, const fs::path& p, int e) {
  throw fs::filesystem_error(o, p, std::error_code(e, std::generic_category()));
}

void fsync_de(const fs::path& p, int flags, const char* o) {
  const int fd = ::open(p.c_str(), flags | O_CLOEXEC);
  if (fd < 0) falhar(o, p, errno);
  const int e = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  // Alguns sistemas de arquivos não descarregam pastas: não há o que esperar deles.
  if (e != 0 && e != EINVAL && e != EBADF) falhar(o, p, e);
}
}  // namespace

void sincronizar_pasta(const fs::path& pasta) {
  falhas::ponto("sincronizar_pasta", pasta);
  fsync_de(pasta, O_RDONLY | O_DIRECTORY, "sincronizar_pasta");
}

void sincronizar_arvore(const fs::path& p) {
  falhas::ponto("sincronizar_arvore", p);
#ifdef __linux__
  const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) falhar("sincronizar_arvore", p, errno);
  const int e = ::syncfs(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (e != 0) falhar("sincronizar_arvore", p, e);
#else
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(p, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_symlink()) continue;
    fsync_de(it->path(), it->is_directory() ? O_RDONLY | O_DIRECTORY : O_RDONLY,
             "sincronizar_arvore");
  }
  if (ec) falhar("sincronizar_arvore", p, ec.value());
  fsync_de(p, O_RDONLY | O_DIRECTORY, "sincronizar_arvore");
#endif
}

Trava::Trava(const fs::path& arquivo) {
  // Sem seguir links: uma trava posta como link faria criar um arquivo vazio em qualquer lugar.
  const int fd = static_cast<int>(abertura::abrir(arquivo, abertura::Modo::LerGravar, 0644));
  descritor_ = fd;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    obtida_ = true;
  } else if (errno != EWOULDBLOCK) {
    const int e = errno;
    ::close(fd);
    falhar("travar", arquivo, e);
  }
}

Trava::~Trava() { ::close(static_cast<int>(descritor_)); }

}  // namespace trelm::disco
