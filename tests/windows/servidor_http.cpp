// O servidor HTTP dos testes do download: uma conexão por vez, "Connection: close" em todas.
#include "tests/windows/servidor_http.h"

#include <winsock2.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>

namespace trelm::teste {

std::string corpo_http(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 256);
  // O download só põe no lugar um corpo que começa como um pacote (a marca dele).
  const std::string_view marca = "TRELMPAC";
  s.replace(0, std::min(n, marca.size()), marca.substr(0, std::min(n, marca.size())));
  return s;
}

namespace {

bool enviar(SOCKET s, std::string_view dados) {
  while (!dados.empty()) {
    int n =
        send(s, dados.data(), static_cast<int>(std::min<std::size_t>(dados.size(), 1 << 16)), 0);
    if (n <= 0) return false;
    dados.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Lê o pedido até o fim dos cabeçalhos e responde; devolve quando a resposta foi mandada.
void responder(SOCKET s) {
  std::string pedido;
  char buf[4096];
  while (pedido.find("\r\n\r\n") == std::string::npos) {
    int n = recv(s, buf, sizeof buf, 0);
    if (n <= 0) return;
    pedido.append(buf, static_cast<std::size_t>(n));
  }
  // "GET /caminho?N HTTP/1.1"
  const auto ini = pedido.find(' ') + 1;
  const std::string alvo = pedido.substr(ini, pedido.find(' ', ini) - ini);
  const auto q = alvo.find('?');
  const std::string caminho = alvo.substr(0, q);
  const std::size_t n = q == std::string::npos ? 0 : std::stoull(alvo.substr(q + 1));
  auto cabecalho = [](std::string_view status, std::size_t tamanho) {
    return "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: " + std::to_string(tamanho) +
           "\r\nConnection: close\r\n\r\n";
  };
  if (caminho == "/normal") {
    if (enviar(s, cabecalho("200 OK", n))) enviar(s, corpo_http(n));
  } else if (caminho == "/curto") {
    if (enviar(s, cabecalho("200 OK", n))) enviar(s, corpo_http(n / 2));
  } else {
    const std::string pagina = "<html><body>404: " + caminho + "</body></html>";
    if (enviar(s, cabecalho("404 Not Found", pagina.size()))) enviar(s, pagina);
  }
  // Fim gracioso: o cliente vê o fim do fluxo (e não um RST) depois do último byte.
  shutdown(s, SD_SEND);
  while (recv(s, buf, sizeof buf, 0) > 0) {
  }
}

}  // namespace

ServidorHttp::ServidorHttp() {
  WSADATA w;
  if (WSAStartup(MAKEWORD(2, 2), &w) != 0) throw std::runtime_error("WSAStartup");
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int tam = sizeof a;
  if (s == INVALID_SOCKET || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(s, 8) != 0 || getsockname(s, reinterpret_cast<sockaddr*>(&a), &tam) != 0)
    throw std::runtime_error("o servidor de teste não subiu: " + std::to_string(WSAGetLastError()));
  escuta_ = s;
  base_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  thread_ = std::thread([this] { atender(); });
}

ServidorHttp::~ServidorHttp() {
  parar_ = true;
  thread_.join();
  closesocket(static_cast<SOCKET>(escuta_));
  WSACleanup();
}

// Espera conexões em fatias de 100 ms, para ver o pedido de parar.
void ServidorHttp::atender() {
  const SOCKET escuta = static_cast<SOCKET>(escuta_);
  while (!parar_) {
    fd_set prontos;
    FD_ZERO(&prontos);
    FD_SET(escuta, &prontos);
    timeval espera{0, 100000};
    if (select(0, &prontos, nullptr, nullptr, &espera) <= 0) continue;
    SOCKET c = accept(escuta, nullptr, nullptr);
    if (c == INVALID_SOCKET) continue;
    responder(c);
    closesocket(c);
  }
}

}  // namespace trelm::teste
