// A leitura do diário no Windows: um ponto de reparação (link simbólico, junção) no lugar dele não
// vale, nem o que não é arquivo comum; o dono e as permissões vêm da pasta do usuário, que o
// arquivo herda.
#include <fstream>
#include <sstream>

#include "core/arquivos.h"
#include "core/tabela.h"
#include "install/diario.h"

namespace trelm::diario_sistema {

std::optional<std::string> ler_confiavel(const fs::path& arq) {
  if (!op::existe(arq)) return std::nullopt;
  if (op::eh_link(arq)) throw DiarioDanificado(texto_tabela(tx::DIARIO_EH_LINK));
  if (!op::eh_arquivo(arq) || op::tamanho(arq) > (16u << 20))
    throw DiarioDanificado(texto_tabela(tx::DIARIO_NAO_EH_ARQUIVO));
  std::ifstream f(arq, std::ios::binary);
  if (!f)
    throw fs::filesystem_error("ler_diario", arq,
                               std::make_error_code(std::errc::permission_denied));
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace trelm::diario_sistema
