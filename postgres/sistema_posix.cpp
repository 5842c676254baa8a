// A sondagem TCP e as variáveis de ambiente no POSIX.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "postgres/postgres.h"

namespace trelm {

namespace {

// Uma tentativa num endereço: connect sem bloqueio, esperado por poll até o tempo limite.
bool conecta(const addrinfo* a, int milissegundos) {
  // Non-blocking makes connect return at once, so the time limit is poll's to enforce;
  // close-on-exec keeps the socket out of programs started meanwhile.
  int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
  if (s < 0) return false;
  bool ok = false;
  if (::connect(s, a->ai_addr, a->ai_addrlen) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{s, POLLOUT, 0};
    int r;
    // A signal that interrupts the wait is not an answer, so poll is called again. A result of 0
    // means the limit passed and leaves ok false.
    do {
      r = ::poll(&p, 1, milissegundos);
    } while (r < 0 && errno == EINTR);
    if (r > 0) {
      int erro = 0;
      socklen_t tam = sizeof erro;
      // A refused connection also wakes poll, so only SO_ERROR equal to 0 proves success.
      ok = ::getsockopt(s, SOL_SOCKET, SO_ERROR, &erro, &tam) == 0 && erro == 0;
    }
  }
  ::close(s);
  return ok;
}

}  // namespace

bool porta_aberta(const std::string& host, long long porta, double timeout) {
  if (porta < 0 || porta > 65535) return false;
  addrinfo dica{};
  dica.ai_family = AF_UNSPEC;
  dica.ai_socktype = SOCK_STREAM;
  addrinfo* lista = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(porta).c_str(), &dica, &lista) != 0) return false;
  // Rounding up keeps a tiny limit from becoming none: 0.0004 s gives 1 ms.
  int ms = timeout <= 0 ? 0 : static_cast<int>(std::ceil(timeout * 1000.0));
  bool ok = false;
  for (const addrinfo* a = lista; a && !ok; a = a->ai_next) ok = conecta(a, ms);
  ::freeaddrinfo(lista);
  return ok;
}

}  // namespace trelm
