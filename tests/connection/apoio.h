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
#include "core/processos.h"
#include "core/unicode.h"

namespace trelm {

// Uma conexão por extenso nas mensagens de falha (a senha também: só o teste a vê).
inline void PrintTo(const Conexao& c, std::ostream* os) {
  *os << "{" << c.host << " " << c.porta << " " << c.banco << " " << c.usuario << ":" << c.senha
      << " " << c.driver.value_or("-") << (c.testada ? " testada}" : " nao_testada}");
}

}  // namespace trelm

namespace trelm::teste {

// O que falta ao Python da compilação (TRELM_PYTHON) para o script do banco falar com o servidor,
// ou vazio. A compilação pode ter escolhido um Python sem esses pacotes (o primeiro python3 do
// PATH): os testes que dependem deles são pulados dizendo o quê e como escolher outro.
inline const std::string& falta_ao_python() {
  static const std::string falta = [] {
    Pedido p;
    p.cmd = {TRELM_PYTHON, "-I", "-c",
             "import importlib.util as u\n"
             "print(' '.join(m for m in ('sqlalchemy', 'psycopg2') if u.find_spec(m) is None))"};
    p.saida = Fluxo::Canal;
    Resultado r = rodar(p);
    std::string s = r.codigo == 0 ? aparar(r.saida) : "o próprio interpretador";
    return s.empty() ? s
                     : std::string(TRELM_PYTHON) + " não tem " + s +
                           " (configure com -DPython3_EXECUTABLE=/usr/bin/python3)";
  }();
  return falta;
}
#define EXIGE_PYTHON_DO_BANCO() \
  if (!::trelm::teste::falta_ao_python().empty()) GTEST_SKIP() << ::trelm::teste::falta_ao_python()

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
