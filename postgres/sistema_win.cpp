// A sondagem TCP (Winsock) e as variáveis de ambiente (UTF-16) no Windows.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cmath>
#include <string>

#include "postgres/postgres.h"
#include "core/utilidades.h"

namespace trelm {

namespace {

// Tells whether a TCP connection to a host and port can be opened within a time limit. The port
// range is checked first, then Winsock is started once per process through the static result,
// which later calls reuse even if it was a failure. The name is resolved in UTF-16, and the
// addresses are tried in turn until one accepts.
bool iniciar_winsock() {
  static const bool ok = [] {
    WSADATA d;
    return ::WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  return ok;
}

// Uma tentativa num endereço: connect sem bloqueio, esperado por select até o tempo limite.
bool conecta(const addrinfo* a, long milissegundos) {
  SOCKET s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
  if (s == INVALID_SOCKET) return false;
  u_long sem_bloqueio = 1;
  bool ok = false;
  if (::ioctlsocket(s, FIONBIO, &sem_bloqueio) == 0) {
    if (::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0) {
      ok = true;
    } else if (::WSAGetLastError() == WSAEWOULDBLOCK) {
      fd_set escrita, erro;
      FD_ZERO(&escrita);
      FD_ZERO(&erro);
      FD_SET(s, &escrita);
      FD_SET(s, &erro);
      // Splits the limit into seconds and microseconds: 1500 ms gives 1 and 500000.
      timeval t{milissegundos / 1000, (milissegundos % 1000) * 1000};
      // Winsock reports a failed connect in the exception set, so watching it ends the wait early;
      // only the write set can lead to success.
      if (::select(0, nullptr, &escrita, &erro, &t) > 0 && FD_ISSET(s, &escrita)) {
        int e = 0;
        int tam = sizeof e;
        ok =
            ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&e), &tam) == 0 && e == 0;
      }
    }
  }
  ::closesocket(s);
  return ok;
}

std::wstring largo(const std::string& s) { return caminho_de(s).wstring(); }

}  // namespace

bool porta_aberta(const std::string& host, long long porta, double timeout) {
  if (porta < 0 || porta > 65535 || !iniciar_winsock()) return false;
  ADDRINFOW dica{};
  dica.ai_family = AF_UNSPEC;
  dica.ai_socktype = SOCK_STREAM;
  ADDRINFOW* lista = nullptr;
  if (::GetAddrInfoW(largo(host).c_str(), std::to_wstring(porta).c_str(), &dica, &lista) != 0)
    return false;
  long ms = timeout <= 0 ? 0 : static_cast<long>(std::ceil(timeout * 1000.0));
  bool ok = false;
  for (const ADDRINFOW* a = lista; a && !ok; a = a->ai_next) {
    // The wide and narrow structures differ in their string type, so just the fields conecta reads
    // are copied. b.ai_addr still points into lista, which must therefore outlive the loop.
    addrinfo b{};
    b.ai_family = a->ai_family;
    b.ai_socktype = a->ai_socktype;
    b.ai_protocol = a->ai_protocol;
    b.ai_addrlen = a->ai_addrlen;
    b.ai_addr = a->ai_addr;
    ok = conecta(&b, ms);
  }
  ::FreeAddrInfoW(lista);
  return ok;
}

}  // namespace trelm
