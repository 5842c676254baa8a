// As operações de arquivo no POSIX: cópia com o conteúdo pelo kernel (copy_file_range, com
// read/write de reserva) e as horas e os bits da origem, como shutil.copy2; links copiados como
// links (readlink/symlink); o link físico (link) que dá um segundo nome sem copiar; e o chmod 0600.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/abertura.h"  // o erro de um link no lugar do arquivo
#include "core/arquivos.h"

namespace trelm::op::sistema {

namespace {
[[noreturn]] void falhar(const char* o, const fs::path& p, std::error_code ec) {
  throw fs::filesystem_error(o, p, ec);
}

[[noreturn]] void falhar(const char* o, const fs::path& p, int e) {
  falhar(o, p, std::error_code(e, std::generic_category()));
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

// O destino de uma cópia, aberto para gravar. Um link em `d` é substituído, nunca seguido; um
// arquivo sem permissão de escrita (um 0444 instalado antes, para quem não é root) também:
// o que se troca é a entrada, como numa cópia que chega por cima.
int abrir_destino(const fs::path& d) {
  struct stat st {};
  const bool havia = ::lstat(d.c_str(), &st) == 0;
  if (havia && S_ISLNK(st.st_mode) && ::unlink(d.c_str()) != 0) falhar("copiar_arquivo", d, errno);
  const int modos = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW;
  int fd = ::open(d.c_str(), modos, 0600);
  if (fd < 0 && errno == EACCES && havia && S_ISREG(st.st_mode)) {
    if (::unlink(d.c_str()) != 0) falhar("copiar_arquivo", d, errno);
    fd = ::open(d.c_str(), modos | O_EXCL, 0600);
  }
  if (fd < 0) falhar("copiar_arquivo", d, errno);
  return fd;
}
}  // namespace

void copiar_arquivo(const fs::path& o, const fs::path& d) {
  struct stat st {};
  if (::stat(o.c_str(), &st) != 0) falhar("copiar_arquivo", o, errno);
  // Um pipe com nome travaria a leitura; como o Python, só se copiam arquivos comuns.
  if (!S_ISREG(st.st_mode)) falhar("copiar_arquivo", o, erro_entrada_especial());
  Descritor de, para;
  de.fd = ::open(o.c_str(), O_RDONLY | O_CLOEXEC);
  if (de.fd < 0) falhar("copiar_arquivo", o, errno);
  para.fd = abrir_destino(d);
  copiar_bytes(de.fd, para.fd, d);
  const struct timespec horas[2] = {st.st_atim, st.st_mtim};
  if (::futimens(para.fd, horas) != 0) falhar("copiar_arquivo", d, errno);
  if (::fchmod(para.fd, st.st_mode & 07777) != 0) falhar("copiar_arquivo", d, errno);
  int fd = para.fd;
  para.fd = -1;
  if (::close(fd) != 0) falhar("copiar_arquivo", d, errno);
}

fs::path ler_link(const fs::path& p) {
  std::string alvo(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(p.c_str(), alvo.data(), alvo.size());
    if (n < 0) falhar("ler_link", p, errno);
    if (static_cast<std::size_t>(n) < alvo.size()) {
      alvo.resize(static_cast<std::size_t>(n));
      return fs::path(alvo);
    }
    alvo.resize(alvo.size() * 2);  // o texto pode ter sido cortado
  }
}

void copiar_link(const fs::path& o, const fs::path& d) {
  struct stat st {};
  if (::lstat(o.c_str(), &st) != 0) falhar("copiar_link", o, errno);
  if (!S_ISLNK(st.st_mode)) falhar("copiar_link", o, EINVAL);
  const fs::path alvo = ler_link(o);
  struct stat havia {};
  if (::lstat(d.c_str(), &havia) == 0 && !S_ISDIR(havia.st_mode) && ::unlink(d.c_str()) != 0)
    falhar("copiar_link", d, errno);
  if (::symlink(alvo.c_str(), d.c_str()) != 0) falhar("copiar_link", d, errno);
  // As horas do próprio link são só informação: um sistema de arquivos que não as grava num
  // link não faz a cópia falhar.
  const struct timespec horas[2] = {st.st_atim, st.st_mtim};
  (void)::utimensat(AT_FDCWD, d.c_str(), horas, AT_SYMLINK_NOFOLLOW);
}

void ligar(const fs::path& o, const fs::path& d) {
  if (::link(o.c_str(), d.c_str()) != 0) falhar("ligar", d, errno);
}

void apagar(const fs::path& p) { fs::remove(p); }

bool ponto_de_reparacao(const fs::path&) { return false; }

bool mesmo_disco(const fs::path& a, const fs::path& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) != 0) falhar("mesmo_disco", a, errno);
  if (::stat(b.c_str(), &sb) != 0) falhar("mesmo_disco", b, errno);
  return sa.st_dev == sb.st_dev;
}

void copiar_atributos_pasta(const fs::path& o, const fs::path& d) {
  struct stat st {};
  if (::stat(o.c_str(), &st) != 0) falhar("copiar_atributos_pasta", o, errno);
  const struct timespec horas[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, d.c_str(), horas, 0) != 0) falhar("copiar_atributos_pasta", d, errno);
  if (::chmod(d.c_str(), st.st_mode & 07777) != 0) falhar("copiar_atributos_pasta", d, errno);
}

// Pelo descritor de um arquivo aberto sem seguir links: um link posto no lugar não leva o chmod
// ao destino dele. Um arquivo que nem o dono lê (0200) não abre; aí vale o lstat de antes.
void restringir_ao_dono(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd < 0) {
    if (errno == ELOOP) falhar("restringir_ao_dono", p, abertura::nao_arquivo_comum());
    if (errno != EACCES) falhar("restringir_ao_dono", p, errno);
    if (::lstat(p.c_str(), &st) != 0) falhar("restringir_ao_dono", p, errno);
    if (!S_ISREG(st.st_mode)) falhar("restringir_ao_dono", p, abertura::nao_arquivo_comum());
    if (::chmod(p.c_str(), 0600) != 0) falhar("restringir_ao_dono", p, errno);
    return;
  }
  Descritor d{fd};
  if (::fstat(fd, &st) != 0) falhar("restringir_ao_dono", p, errno);
  if (!S_ISREG(st.st_mode)) falhar("restringir_ao_dono", p, abertura::nao_arquivo_comum());
  if (::fchmod(fd, 0600) != 0) falhar("restringir_ao_dono", p, errno);
}

}  // namespace trelm::op::sistema
