// Poda dos backups: ficam as MAX_BACKUPS pastas mais novas (pela hora da própria pasta); as
// outras são apagadas, e o que não se deixar apagar fica sem mais aviso. Um backup incompleto
// (nome provisório) não conta: a recuperação é quem o apaga.
#include <algorithm>  // stable_sort

#include "core/arquivos.h"
#include "install/diario.h"  // backup_incompleto
#include "install/transacao.h"
#include "core/tabela.h"
#include "core/formato.h"
#include "core/registro.h"
#include "core/utilidades.h"

namespace trelm {

void podar_backups(const fs::path& pasta_backup) {
  if (!op::eh_pasta(pasta_backup)) return;
  struct Backup {
    fs::path caminho;
    bool link;
    fs::file_time_type hora;
  };
  std::vector<Backup> dirs;
  for (const auto& e : op::listar(pasta_backup))
    if (e.pasta && !backup_incompleto(e.nome))
      dirs.push_back({pasta_backup / caminho_de(e.nome), e.link, {}});
  for (auto& d : dirs) d.hora = op::mtime(d.caminho);
  std::stable_sort(dirs.begin(), dirs.end(),
                   [](const Backup& a, const Backup& b) { return a.hora > b.hora; });
  for (std::size_t i = MAX_BACKUPS; i < dirs.size(); ++i) {
    log(formatar_texto<tx::BACKUP_REMOVIDO>(texto_caminho(dirs[i].caminho)));
    if (!dirs[i].link) {
      apagar_arvore(dirs[i].caminho, false);
      continue;
    }
    // Um link para uma pasta conta como backup, mas só ele sai: o que ele aponta fica intacto.
    try {
      op::apagar(dirs[i].caminho);
    } catch (const std::exception&) {
    }
  }
}

}  // namespace trelm
