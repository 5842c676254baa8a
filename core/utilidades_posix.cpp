// Ambiente, hora local e o acréscimo a um arquivo do dono no POSIX: o ambiente já está em bytes
// (UTF-8 aqui), a hora é localtime_r, o arquivo é aberto sem seguir links, com O_APPEND e 0600.
#include <sys/stat.h>  // fstat, fchmod
#include <unistd.h>    // write

#include <cerrno>
#include <cstdlib>  // getenv

#include "core/abertura.h"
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

void acrescentar_so_dono(const fs::path& p, std::string_view bytes) {
  const int fd = static_cast<int>(abertura::abrir(p, abertura::Modo::Acrescentar, 0600));
  struct stat st {};
  // Um arquivo de uma versão anterior (criado com a umask) passa a ser só do dono.
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);
  int erro = 0;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      erro = n < 0 ? errno : EIO;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0 && erro == 0) erro = errno;
  if (erro != 0)
    throw fs::filesystem_error("acrescentar", p, std::error_code(erro, std::generic_category()));
}

}  // namespace trelm
