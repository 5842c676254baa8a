// Um servidor HTTP mínimo em 127.0.0.1, numa thread do próprio executável dos testes: o download
// pela libcurl (Schannel, Winsock) contra respostas conhecidas, sem nenhum programa do Linux.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

namespace trelm::teste {

// O corpo que o servidor manda para n bytes: a marca do pacote, depois i % 256 em cada posição i.
std::string corpo_http(std::size_t n);

// Caminhos: /normal?N (200 com N bytes), /curto?N (anuncia N, manda a metade e fecha a conexão);
// qualquer outro é 404 com uma página de erro no corpo.
class ServidorHttp {
 public:
  ServidorHttp();
  ~ServidorHttp();
  ServidorHttp(const ServidorHttp&) = delete;
  ServidorHttp& operator=(const ServidorHttp&) = delete;
  // "http://127.0.0.1:PORTA"
  const std::string& base() const { return base_; }

 private:
  void atender();
  unsigned long long escuta_;  // o SOCKET, sem trazer o winsock2.h para quem inclui
  std::string base_;
  std::atomic<bool> parar_{false};
  std::thread thread_;
};

}  // namespace trelm::teste
