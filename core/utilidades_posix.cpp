// Ambiente, hora local e o acréscimo a um arquivo do dono no POSIX: o ambiente já está em bytes
// (UTF-8 aqui), a hora é localtime_r, o arquivo é aberto com O_APPEND e modo 0600.
#include <fcntl.h>     // open
#include <sys/stat.h>  // fstat, fchmod
#include <unistd.h>    // write, close

#include <cerrno>
#include <cstdlib>  // getenv

#include "core/utilidades.h"

namespace trelm {

std::optional<std::string> variavel_ambiente(std::string_view nome) {
  const char* v = std::getenv(std::string(nome).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::tm hora_local(std::time_t t) {
  std::tm r{};
  ::localtime_r(&t, &r);
  return r;
}

bool acrescentar_so_dono(const fs::path& p, std::string_view bytes) {
  int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st {};
  // Um arquivo de uma versão anterior (criado com a umask) passa a ser só do dono.
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);
  bool ok = true;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ::close(fd) == 0 && ok;
}

}  // namespace trelm
