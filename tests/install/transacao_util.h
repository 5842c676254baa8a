// Utilidades dos testes da atualização da raiz: pasta temporária, arquivos com modo e hora, o
// retrato de uma árvore (tipo, bits, hora e conteúdo de cada entrada) e o console que grava.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "comum/console_roteiro.h"
#include "core/tabela.h"
#include "core/console.h"
#include "core/arquivos.h"
#include "install/transacao.h"

namespace trelm::teste {

struct PastaTemp {
  fs::path p;
  PastaTemp() {
    std::random_device rd;
    p = fs::temp_directory_path() /
        ("trelm-raiz-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(p);
  }
  ~PastaTemp() {
    std::error_code ec;
    fs::remove_all(p, ec);
  }
  PastaTemp(const PastaTemp&) = delete;
  PastaTemp& operator=(const PastaTemp&) = delete;
  fs::path operator/(const std::string& s) const { return p / s; }
};

inline void grava(const fs::path& p, const std::string& conteudo,
                  fs::perms modo = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << conteudo;
  fs::permissions(p, modo);
}

inline std::string le(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Cada entrada da árvore (links não seguidos) -> "tipo modo [hora] conteúdo-ou-destino".
// `fora`: nomes do primeiro nível deixados de fora do retrato.
inline std::map<std::string, std::string> retrato(const fs::path& raiz,
                                                  const std::set<std::string>& fora = {}) {
  std::map<std::string, std::string> r;
  if (!fs::exists(raiz)) return r;
  for (auto it = fs::recursive_directory_iterator(raiz); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = it->path().lexically_relative(raiz).generic_string();
    if (it.depth() == 0 && fora.count(it->path().filename().string())) {
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::ostringstream v;
    v << std::oct << (st.st_mode & 07777) << std::dec << ' ';
    if (S_ISLNK(st.st_mode))
      v << "link " << fs::read_symlink(it->path()).string();
    else if (S_ISDIR(st.st_mode))
      v << "pasta";
    else if (!S_ISREG(st.st_mode))  // um pipe com nome não se lê: abrir esperaria
      v << "especial";
    else
      v << "arquivo " << st.st_mtim.tv_sec << '.' << st.st_mtim.tv_nsec << ' ' << le(it->path());
    r[rel] = v.str();
  }
  return r;
}

inline std::size_t contar(const std::string& s, const std::string& sub) {
  std::size_t n = 0;
  for (auto i = s.find(sub); i != std::string::npos; i = s.find(sub, i + sub.size())) ++n;
  return n;
}

// O começo fixo de um modelo, antes do primeiro %: reconhece a mensagem na saída.
inline std::string inicio(int n) { return texto_tabela(n).substr(0, texto_tabela(n).find('%')); }

// Base dos testes: esperas encurtadas, costura zerada e um console que grava tudo.
class TesteRaiz : public ::testing::Test {
 protected:
  void SetUp() override {
    definir_fator_espera(0.01);
    falhas::zerar();
    falhas::definir_observador({});
  }
  void TearDown() override {
    falhas::zerar();
    falhas::definir_observador({});
    definir_fator_espera(1);
  }
  PastaTemp tmp;
  ConsoleRoteiro con;
};

}  // namespace trelm::teste
