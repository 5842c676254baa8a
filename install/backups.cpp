// Poda dos backups: ficam as MAX_BACKUPS pastas mais novas (pela hora da própria pasta); as
// outras são apagadas, e o que não se deixar apagar fica sem mais aviso.
#include <algorithm>  // stable_sort

#include "install/falhas.h"
#include "install/raiz.h"

namespace trelm {

void podar_backups(const fs::path& pasta_backup) {
  if (!op::eh_pasta(pasta_backup)) return;
  std::vector<std::pair<fs::path, fs::file_time_type>> dirs;
  for (const auto& e : op::listar(pasta_backup))
    if (e.pasta) dirs.emplace_back(pasta_backup / caminho_de(e.nome), fs::file_time_type{});
  for (auto& d : dirs) d.second = op::mtime(d.first);
  std::stable_sort(dirs.begin(), dirs.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  for (std::size_t i = MAX_BACKUPS; i < dirs.size(); ++i) {
    log(F<tx::BACKUP_REMOVIDO>(texto_caminho(dirs[i].first)));
    apagar_arvore(dirs[i].first, false);
  }
}

}  // namespace trelm
