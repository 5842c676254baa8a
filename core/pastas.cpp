// As partes portáveis da op::Pasta (core/pastas.h) e a recusa de uma pasta de trabalho que é um
// link; as chamadas do sistema ficam em arquivos_posix.cpp e arquivos_win.cpp.
#include "core/pastas.h"

#include "core/formato.h"
#include "core/tabela.h"
#include "core/utilidades.h"

namespace trelm::op {

fs::path Pasta::caminho_de_nome(const std::string& nome) { return caminho_de(nome); }

bool Pasta::nao_eh_pasta(const std::error_code& ec) {
  return ec == std::errc::too_many_symbolic_link_levels || ec == std::errc::not_a_directory;
}

void exigir_pasta_de_trabalho(const fs::path& p, bool criar) {
  if (eh_link(p)) throw Abortar(formatar_texto<tx::PASTA_DE_TRABALHO_LINK>(texto_caminho(p)));
  if (criar) criar_pastas(p);
}

}  // namespace trelm::op
