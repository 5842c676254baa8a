// A leitura do diário no POSIX: aberto sem seguir links e sem esperar por um pipe, conferido pelo
// descritor (arquivo comum, do usuário efetivo, sem escrita do grupo nem dos outros) e lido dele.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/formato.h"
#include "core/tabela.h"
#include "install/diario.h"

namespace trelm::diario_sistema {

namespace {
// O diário tem poucos nomes: um arquivo maior que isto não foi escrito pelo instalador.
constexpr off_t MAXIMO = 16 << 20;

struct Descritor {
  int fd;
  ~Descritor() { ::close(fd); }
};
}  // namespace

std::optional<std::string> ler_confiavel(const fs::path& arq) {
  const int fd = ::open(arq.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT) return std::nullopt;
    if (e == ELOOP) throw DiarioDanificado(texto_tabela(tx::DIARIO_EH_LINK));
    throw fs::filesystem_error("ler_diario", arq, std::error_code(e, std::generic_category()));
  }
  const Descritor d{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    throw fs::filesystem_error("ler_diario", arq, std::error_code(errno, std::generic_category()));
  if (!S_ISREG(st.st_mode) || st.st_size > MAXIMO)
    throw DiarioDanificado(texto_tabela(tx::DIARIO_NAO_EH_ARQUIVO));
  if (st.st_uid != ::geteuid())
    throw DiarioDanificado(formatar_texto<tx::DIARIO_OUTRO_DONO>(
        static_cast<long long>(st.st_uid), static_cast<long long>(::geteuid())));
  if (st.st_mode & (S_IWGRP | S_IWOTH)) throw DiarioDanificado(texto_tabela(tx::DIARIO_GRAVAVEL));
  std::string conteudo;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      throw fs::filesystem_error("ler_diario", arq,
                                 std::error_code(errno, std::generic_category()));
    if (n == 0) break;
    conteudo.append(buf, static_cast<std::size_t>(n));
    if (conteudo.size() > static_cast<std::size_t>(MAXIMO))
      throw DiarioDanificado(texto_tabela(tx::DIARIO_NAO_EH_ARQUIVO));
  }
  return conteudo;
}

}  // namespace trelm::diario_sistema
