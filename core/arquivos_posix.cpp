// As operações de arquivo no POSIX: cópia com o conteúdo pelo kernel (copy_file_range, com
// read/write de reserva) e as horas e os bits da origem (sem setuid nem setgid), como
// shutil.copy2; links copiados como links (readlink/symlink); o link físico (link) que dá um
// segundo nome sem copiar; o chmod 0600; e a op::Pasta, um descritor de onde tudo isso se faz
// pelo nome (openat, fstatat, unlinkat), sem seguir links.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "core/abertura.h"  // o erro de um link no lugar do arquivo
#include "core/arquivos.h"
#include "core/pastas.h"
#include "core/utilidades.h"  // texto_caminho dos nomes listados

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

// Um nome numa pasta aberta (ou AT_FDCWD e o caminho inteiro, nas operações por caminho) e o
// caminho por extenso, que só vai para as mensagens.
struct Lugar {
  int dir;
  const char* nome;
  const fs::path& caminho;
};

// O destino de uma cópia, criado para gravar. O que estiver no lugar (um link, um arquivo sem
// permissão de escrita, um arquivo que é outro nome de outros bytes) sai antes: a cópia troca a
// entrada e nunca grava através dela, e O_EXCL|O_NOFOLLOW recusam o que alguém puser ali entre
// uma chamada e outra.
int abrir_destino(Lugar d, const char* op) {
  struct stat st {};
  if (::fstatat(d.dir, d.nome, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
      ::unlinkat(d.dir, d.nome, 0) != 0 && errno != ENOENT)
    falhar(op, d.caminho, errno);
  const int fd = ::openat(d.dir, d.nome,
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (fd < 0) falhar(op, d.caminho, errno);
  return fd;
}

// Conteúdo, horas e bits sem setuid nem setgid. `seguir`: a origem pode ser um link (a cópia por
// caminho, que o chamador já decidiu seguir); numa pasta aberta, nunca. O tipo é o do arquivo
// aberto, não o de um exame anterior do nome; O_NONBLOCK não deixa um pipe com nome travar a
// abertura.
void copiar_arquivo_em(Lugar o, Lugar d, bool seguir) {
  // Como o Python, só se copiam arquivos comuns: um dispositivo nem chega a ser aberto.
  struct stat antes {
  }, st{};
  if (::fstatat(o.dir, o.nome, &antes, seguir ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
    falhar("copiar_arquivo", o.caminho, errno);
  if (!S_ISREG(antes.st_mode)) falhar("copiar_arquivo", o.caminho, erro_entrada_especial());
  Descritor de, para;
  de.fd = ::openat(o.dir, o.nome,
                   O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (seguir ? 0 : O_NOFOLLOW));
  if (de.fd < 0) falhar("copiar_arquivo", o.caminho, errno);
  if (::fstat(de.fd, &st) != 0) falhar("copiar_arquivo", o.caminho, errno);
  if (!S_ISREG(st.st_mode) || st.st_ino != antes.st_ino || st.st_dev != antes.st_dev)
    falhar("copiar_arquivo", o.caminho, erro_entrada_especial());
  para.fd = abrir_destino(d, "copiar_arquivo");
  copiar_bytes(de.fd, para.fd, d.caminho);
  const struct timespec horas[2] = {st.st_atim, st.st_mtim};
  if (::futimens(para.fd, horas) != 0) falhar("copiar_arquivo", d.caminho, errno);
  if (::fchmod(para.fd, st.st_mode & BITS_DA_COPIA) != 0)
    falhar("copiar_arquivo", d.caminho, errno);
  int fd = para.fd;
  para.fd = -1;
  if (::close(fd) != 0) falhar("copiar_arquivo", d.caminho, errno);
}

fs::path ler_link_em(Lugar p) {
  std::string alvo(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(p.dir, p.nome, alvo.data(), alvo.size());
    if (n < 0) falhar("ler_link", p.caminho, errno);
    if (static_cast<std::size_t>(n) < alvo.size()) {
      alvo.resize(static_cast<std::size_t>(n));
      return fs::path(alvo);
    }
    alvo.resize(alvo.size() * 2);  // o texto pode ter sido cortado
  }
}

void copiar_link_em(Lugar o, Lugar d) {
  struct stat st {};
  if (::fstatat(o.dir, o.nome, &st, AT_SYMLINK_NOFOLLOW) != 0)
    falhar("copiar_link", o.caminho, errno);
  if (!S_ISLNK(st.st_mode)) falhar("copiar_link", o.caminho, EINVAL);
  const fs::path alvo = ler_link_em(o);
  struct stat havia {};
  if (::fstatat(d.dir, d.nome, &havia, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(havia.st_mode) &&
      ::unlinkat(d.dir, d.nome, 0) != 0)
    falhar("copiar_link", d.caminho, errno);
  if (::symlinkat(alvo.c_str(), d.dir, d.nome) != 0) falhar("copiar_link", d.caminho, errno);
  // As horas do próprio link são só informação: um sistema de arquivos que não as grava num
  // link não faz a cópia falhar.
  const struct timespec horas[2] = {st.st_atim, st.st_mtim};
  (void)::utimensat(d.dir, d.nome, horas, AT_SYMLINK_NOFOLLOW);
}

// Um segundo nome só para um arquivo comum sem setuid nem setgid: um desses vai para a cópia, que
// tira os bits (o backup não guarda um programa que troca de dono ao rodar).
void ligar_em(Lugar o, Lugar d) {
  struct stat st {};
  if (::fstatat(o.dir, o.nome, &st, AT_SYMLINK_NOFOLLOW) != 0) falhar("ligar", o.caminho, errno);
  if (!S_ISREG(st.st_mode) || (st.st_mode & (S_ISUID | S_ISGID))) falhar("ligar", o.caminho, EPERM);
  if (::linkat(o.dir, o.nome, d.dir, d.nome, 0) != 0) falhar("ligar", d.caminho, errno);
}
}  // namespace

void copiar_arquivo(const fs::path& o, const fs::path& d) {
  copiar_arquivo_em({AT_FDCWD, o.c_str(), o}, {AT_FDCWD, d.c_str(), d}, true);
}

fs::path ler_link(const fs::path& p) { return ler_link_em({AT_FDCWD, p.c_str(), p}); }

void copiar_link(const fs::path& o, const fs::path& d) {
  copiar_link_em({AT_FDCWD, o.c_str(), o}, {AT_FDCWD, d.c_str(), d});
}

void ligar(const fs::path& o, const fs::path& d) {
  ligar_em({AT_FDCWD, o.c_str(), o}, {AT_FDCWD, d.c_str(), d});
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
  if (::chmod(d.c_str(), st.st_mode & BITS_DA_COPIA) != 0)
    falhar("copiar_atributos_pasta", d, errno);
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

namespace trelm::op {

namespace {
using sistema::Lugar;

[[noreturn]] void falhar_em(const char* o, const fs::path& p, int e) {
  throw fs::filesystem_error(o, p, std::error_code(e, std::generic_category()));
}

constexpr int ABRIR_PASTA = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
}  // namespace

Pasta::Ptr Pasta::abrir(const fs::path& p) {
  const int fd = ::open(p.c_str(), ABRIR_PASTA);
  if (fd < 0) falhar_em("abrir_pasta", p, errno);
  return Ptr(new Pasta(fd, p));
}

Pasta::Ptr Pasta::abrir_seguindo(const fs::path& p) {
  const int fd = ::open(p.c_str(), ABRIR_PASTA & ~O_NOFOLLOW);
  if (fd < 0) falhar_em("abrir_pasta", p, errno);
  return Ptr(new Pasta(fd, p));
}

Pasta::Ptr Pasta::sub(const std::string& nome) const {
  const fs::path n = caminho_de_nome(nome);
  const int fd = ::openat(fd_, n.c_str(), ABRIR_PASTA);
  if (fd < 0) falhar_em("abrir_pasta", caminho_ / n, errno);
  return Ptr(new Pasta(fd, caminho_ / n));
}

Pasta::~Pasta() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<Entrada> Pasta::listar() const {
  falhas::ponto("listar", caminho_);
  // Um descritor novo da mesma pasta: o DIR* fica com ele, e a posição da leitura não é
  // dividida com quem mais lista esta pasta.
  const int fd = ::openat(fd_, ".", ABRIR_PASTA);
  if (fd < 0) falhar_em("listar", caminho_, errno);
  struct Fechar {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, Fechar> dir(::fdopendir(fd));
  if (!dir) {
    const int e = errno;
    ::close(fd);
    falhar_em("listar", caminho_, e);
  }
  std::vector<Entrada> r;
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(dir.get());
    if (!d) {
      if (errno != 0) falhar_em("listar", caminho_, errno);
      return r;
    }
    const std::string_view nome = d->d_name;
    if (nome == "." || nome == "..") continue;
    unsigned char tipo = d->d_type;
    if (tipo == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd_, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // saiu depois de listada
        falhar_em("listar", caminho_ / d->d_name, errno);
      }
      tipo = S_ISDIR(st.st_mode)   ? DT_DIR
             : S_ISREG(st.st_mode) ? DT_REG
             : S_ISLNK(st.st_mode) ? DT_LNK
                                   : DT_UNKNOWN;
    }
    Entrada x;
    x.nome = texto_caminho(fs::path(std::string(nome)));
    x.pasta = tipo == DT_DIR;
    x.arquivo = tipo == DT_REG;
    x.link = tipo == DT_LNK;
    r.push_back(std::move(x));
  }
}

std::uintmax_t Pasta::tamanho(const std::string& nome) const {
  const fs::path p = caminho(nome);
  falhas::ponto("tamanho", p);
  struct stat st {};
  if (::fstatat(fd_, caminho_de_nome(nome).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    falhar_em("tamanho", p, errno);
  return static_cast<std::uintmax_t>(st.st_size);
}

std::int64_t Pasta::mtime(const std::string& nome) const {
  const fs::path p = caminho(nome);
  falhas::ponto("mtime", p);
  struct stat st {};
  if (::fstatat(fd_, caminho_de_nome(nome).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    falhar_em("mtime", p, errno);
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

fs::path Pasta::ler_link(const std::string& nome) const {
  const fs::path p = caminho(nome), n = caminho_de_nome(nome);
  falhas::ponto("ler_link", p);
  return sistema::ler_link_em({fd_, n.c_str(), p});
}

void Pasta::criar_pasta(const std::string& nome) const {
  const fs::path p = caminho(nome);
  falhas::ponto("criar_pasta", p);
  if (::mkdirat(fd_, caminho_de_nome(nome).c_str(), 0700) != 0) falhar_em("criar_pasta", p, errno);
}

void Pasta::apagar(const std::string& nome, bool pasta) const {
  const fs::path p = caminho(nome), n = caminho_de_nome(nome);
  falhas::ponto("apagar", p);
  int r = ::unlinkat(fd_, n.c_str(), pasta ? AT_REMOVEDIR : 0);
  // A pasta listada virou link ou arquivo: sai a entrada que está lá, o destino fica.
  if (r != 0 && pasta && errno == ENOTDIR) r = ::unlinkat(fd_, n.c_str(), 0);
  if (r != 0 && errno != ENOENT) falhar_em("apagar", p, errno);
}

void Pasta::copiar_arquivo(const std::string& nome, const Pasta& d,
                           const std::string& nome_d) const {
  const fs::path po = caminho(nome), pd = d.caminho(nome_d);
  falhas::ponto("copiar_arquivo", pd);
  const fs::path no = caminho_de_nome(nome), nd = caminho_de_nome(nome_d);
  sistema::copiar_arquivo_em({fd_, no.c_str(), po}, {d.fd_, nd.c_str(), pd}, false);
}

void Pasta::copiar_link(const std::string& nome, const Pasta& d, const std::string& nome_d) const {
  const fs::path po = caminho(nome), pd = d.caminho(nome_d);
  falhas::ponto("copiar_link", pd);
  const fs::path no = caminho_de_nome(nome), nd = caminho_de_nome(nome_d);
  sistema::copiar_link_em({fd_, no.c_str(), po}, {d.fd_, nd.c_str(), pd});
}

void Pasta::ligar(const std::string& nome, const Pasta& d, const std::string& nome_d) const {
  const fs::path po = caminho(nome), pd = d.caminho(nome_d);
  falhas::ponto("ligar", pd);
  const fs::path no = caminho_de_nome(nome), nd = caminho_de_nome(nome_d);
  sistema::ligar_em({fd_, no.c_str(), po}, {d.fd_, nd.c_str(), pd});
}

void Pasta::copiar_atributos(const Pasta& o) const {
  falhas::ponto("copiar_atributos_pasta", caminho_);
  struct stat st {};
  if (::fstat(o.fd_, &st) != 0) falhar_em("copiar_atributos_pasta", o.caminho_, errno);
  const struct timespec horas[2] = {st.st_atim, st.st_mtim};
  if (::futimens(fd_, horas) != 0) falhar_em("copiar_atributos_pasta", caminho_, errno);
  if (::fchmod(fd_, st.st_mode & BITS_DA_COPIA) != 0)
    falhar_em("copiar_atributos_pasta", caminho_, errno);
}

}  // namespace trelm::op
