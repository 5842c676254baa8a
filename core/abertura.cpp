// O erro próprio da abertura sem seguir links (ver abertura.h), com o texto da tabela; as
// aberturas de cada sistema ficam em abertura_posix.cpp e abertura_win.cpp.
#include "core/abertura.h"

#include "core/tabela.h"

namespace trelm::abertura {

namespace {
class CategoriaAbertura : public std::error_category {
 public:
  const char* name() const noexcept override { return "trelm.abertura"; }
  std::string message(int) const override { return texto_tabela(tx::NAO_ARQUIVO_COMUM); }
};
}  // namespace

std::error_code nao_arquivo_comum() {
  static const CategoriaAbertura c;
  return {1, c};
}

}  // namespace trelm::abertura
