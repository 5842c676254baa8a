// As operações de arquivo no POSIX: cópia com o conteúdo pelo kernel (copy_file_range, com
// read/write de reserva) e as horas e os bits da origem, como shutil.copy2; e o chmod 0600.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/arquivos.h"

namespace trelm::op::sistema {

namespace {
[[noreturn]] void falhar(const char* o, const fs::path& p, int e) {
  throw fs::filesystem_error(o, p, std::error_code(e, std::generic_category()));
}

// Fecha o descritor ao sair de qualquer jeito; o fechamento do destino é conferido à parte.
struct Descritor {
  int fd = -1;
  ~Descritor() {
    if (fd >= 0) ::close(fd);
  }
};

void copiar_bytes(int de, int para, const fs::path& d) {
  bool kernel = true;
  for (;;) {
    ssize_t n;
    if (kernel) {
      n = ::copy_file_range(de, nullptr, para, nullptr, 1 << 30, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
                    errno == EPERM)) {
        kernel = false;
        continue;
      }
    } else {
      char buf[1 << 16];
      n = ::read(de, buf, sizeof buf);
      for (ssize_t feito = 0; n > 0 && feito < n;) {
        ssize_t w = ::write(para, buf + feito, static_cast<std::size_t>(n - feito));
        if (w < 0) {
          if (errno == EINTR) continue;
          falhar("copiar_arquivo", d, errno);
        }
        feito += w;
      }
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      falhar("copiar_arquivo", d, errno);
    }
    if (n == 0) return;
  }
}
}  // namespace

void copiar_arquivo(const fs::path& o, const fs::path& d) {
  struct stat st {};
  if (::stat(o.c_str(), &st) != 0) falhar("copiar_arquivo", o, errno);
  // Um pipe com nome travaria a leitura; como o Python, só se copiam arquivos comuns.
  if (!S_ISREG(st.st_mode)) falhar("copiar_arquivo", o, EINVAL);
  Descritor de, para;
  de.fd = ::open(o.c_str(), O_RDONLY | O_CLOEXEC);
  if (de.fd < 0) falhar("copiar_arquivo", o, errno);
  para.fd = ::open(d.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (para.fd < 0) falhar("copiar_arquivo", d, errno);
  copiar_bytes(de.fd, para.fd, d);
  const struct timespec horas[2] = {st.st_atim, st.st_mtim};
  if (::futimens(para.fd, horas) != 0) falhar("copiar_arquivo", d, errno);
  if (::fchmod(para.fd, st.st_mode & 07777) != 0) falhar("copiar_arquivo", d, errno);
  int fd = para.fd;
  para.fd = -1;
  if (::close(fd) != 0) falhar("copiar_arquivo", d, errno);
}

bool ponto_de_reparacao(const fs::path&) { return false; }

void copiar_atributos_pasta(const fs::path& o, const fs::path& d) {
  struct stat st {};
  if (::stat(o.c_str(), &st) != 0) falhar("copiar_atributos_pasta", o, errno);
  const struct timespec horas[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, d.c_str(), horas, 0) != 0) falhar("copiar_atributos_pasta", d, errno);
  if (::chmod(d.c_str(), st.st_mode & 07777) != 0) falhar("copiar_atributos_pasta", d, errno);
}

void restringir_ao_dono(const fs::path& p) {
  if (::chmod(p.c_str(), 0600) != 0) falhar("restringir_ao_dono", p, errno);
}

}  // namespace trelm::op::sistema
