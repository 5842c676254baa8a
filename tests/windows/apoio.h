// Apoio dos testes do Windows: arquivos lidos e gravados em bytes e uma pasta temporária por teste,
// com caracteres fora do ASCII no nome (os caminhos passam pelo UTF-16).
#pragma once

#include <windows.h>

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "core/base.h"
#include "core/utilidades.h"  // caminho_de

namespace trelm::teste {

inline std::string ler(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}
inline void gravar(const fs::path& p, std::string_view s) {
  std::ofstream f(p, std::ios::binary);
  f.write(s.data(), static_cast<std::streamsize>(s.size()));
}

// Uma pasta temporária só deste teste, apagada no fim.
class Pasta {
 public:
  Pasta() {
    p_ = fs::temp_directory_path() / caminho_de("trelm-testes-ção-" + std::to_string(++n_) + "-" +
                                                std::to_string(GetCurrentProcessId()));
    fs::remove_all(p_);
    fs::create_directories(p_);
  }
  ~Pasta() {
    std::error_code ec;
    fs::remove_all(p_, ec);
  }
  Pasta(const Pasta&) = delete;
  Pasta& operator=(const Pasta&) = delete;
  const fs::path& operator*() const { return p_; }

 private:
  fs::path p_;
  static inline int n_ = 0;
};

}  // namespace trelm::teste
