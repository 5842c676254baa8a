// Arquivo provisório no POSIX: criado com 0600 quando só o dono pode ler, gravado com write e
// fsync, posto no lugar com rename (atômico no mesmo sistema de arquivos).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/gravacao.h"

namespace trelm {

namespace {
[[noreturn]] void falhar(const std::filesystem::path& p) {
  throw std::filesystem::filesystem_error("", p, std::error_code(errno, std::generic_category()));
}
}  // namespace

ArquivoProvisorio::ArquivoProvisorio(std::filesystem::path destino, std::string_view sufixo,
                                     bool so_dono)
    : destino_(std::move(destino)), provisorio_(destino_) {
  provisorio_ += std::filesystem::path(std::string(sufixo));
  mode_t modo = so_dono ? 0600 : 0666;
  int fd = ::open(provisorio_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, modo);
  if (fd < 0) {
    pendente_ = false;
    falhar(provisorio_);
  }
  // Um provisório que sobrou de outra execução mantém o modo antigo: corrige antes de gravar.
  if (so_dono && ::fchmod(fd, 0600) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(provisorio_.c_str());  // o destrutor não roda: nada pode ficar para trás
    pendente_ = false;
    errno = e;
    falhar(provisorio_);
  }
  ::close(fd);
}

ArquivoProvisorio::~ArquivoProvisorio() { descartar(); }

void ArquivoProvisorio::escrever(std::string_view bytes) {
  int fd = ::open(provisorio_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) falhar(provisorio_);
  const char* p = bytes.data();
  std::size_t falta = bytes.size();
  while (falta > 0) {
    ssize_t n = ::write(fd, p, falta);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      errno = e;
      falhar(provisorio_);
    }
    p += n;
    falta -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) falhar(provisorio_);
}

void ArquivoProvisorio::colocar_no_lugar() {
  if (::rename(provisorio_.c_str(), destino_.c_str()) != 0) falhar(destino_);
  pendente_ = false;
}

void ArquivoProvisorio::descartar() noexcept {
  if (!pendente_) return;
  pendente_ = false;
  ::unlink(provisorio_.c_str());
}

void restringir_ao_dono(const std::filesystem::path& p) {
  if (::chmod(p.c_str(), 0600) != 0) falhar(p);
}

}  // namespace trelm
