// Apoio dos testes da conexão: o modo de um arquivo e o registro (log) capturado, além do apoio
// comum (arquivos, pasta temporária, variáveis de ambiente, cluster descartável).
#pragma once

#include <sys/stat.h>

#include <ostream>
#include <string>

#include "connection/conexao.h"
#include "tests/comum/apoio.h"
#include "core/base.h"
#include "core/console.h"

namespace trelm {

// Uma conexão por extenso nas mensagens de falha (a senha também: só o teste a vê).
inline void PrintTo(const Conexao& c, std::ostream* os) {
  *os << "{" << c.host << " " << c.porta << " " << c.banco << " " << c.usuario << ":" << c.senha
      << " " << c.driver.value_or("-") << (c.testada ? " testada}" : " nao_testada}");
}

}  // namespace trelm

namespace trelm::teste {

inline unsigned modo(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Estado da execução trocado durante um teste: o registro vai para um arquivo da pasta e o modo
// não interativo fica como pedido.
class EstadoTemp {
 public:
  explicit EstadoTemp(bool nao_interativo = false) : antes_(estado()) {
    estado().log = (pasta_() / "instalador.log").string();
    estado().nao_interativo = nao_interativo;
  }
  ~EstadoTemp() { estado() = antes_; }
  EstadoTemp(const EstadoTemp&) = delete;
  EstadoTemp& operator=(const EstadoTemp&) = delete;
  std::string registro() const { return ler_arquivo(*estado().log); }

 private:
  Estado antes_;
  PastaTemp pasta_;
};

}  // namespace trelm::teste
