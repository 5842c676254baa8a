// Poda dos backups: ficam as MAX_BACKUPS pastas mais novas (pela hora da própria pasta); as
// outras são apagadas, e o que não se deixar apagar fica sem mais aviso. Só conta uma pasta de
// verdade com um nome que o backup dá (um backup incompleto, de nome provisório, não: a
// recuperação é quem o apaga); links, arquivos e as outras pastas ficam como estão. Uma pasta de
// backups que é um link não é podada.
#include <algorithm>  // stable_sort

#include "core/arquivos.h"
#include "core/pastas.h"     // a pasta de backups aberta, sem seguir links
#include "install/diario.h"  // backup_incompleto
#include "install/transacao.h"
#include "core/tabela.h"
#include "core/formato.h"
#include "core/registro.h"
#include "core/utilidades.h"

namespace trelm {

bool nome_de_backup(const std::string& nome) {
  return !nome.empty() && !backup_incompleto(nome) &&
         substituir_regex(texto_tabela(tx::REGEX_VERSAO_BACKUP), nome, "_") == nome;
}

void podar_backups(const fs::path& pasta_backup) {
  if (op::eh_link(pasta_backup) || !op::eh_pasta(pasta_backup)) return;
  const op::Pasta::Ptr pasta = op::Pasta::abrir(pasta_backup);
  struct Backup {
    std::string nome;
    std::int64_t hora;
  };
  std::vector<Backup> dirs;
  for (const auto& e : pasta->listar())
    if (e.pasta && nome_de_backup(e.nome)) dirs.push_back({e.nome, 0});
  for (auto& d : dirs) d.hora = pasta->mtime(d.nome);
  std::stable_sort(dirs.begin(), dirs.end(),
                   [](const Backup& a, const Backup& b) { return a.hora > b.hora; });
  for (std::size_t i = MAX_BACKUPS; i < dirs.size(); ++i) {
    log(formatar_texto<tx::BACKUP_REMOVIDO>(texto_caminho(pasta->caminho(dirs[i].nome))));
    apagar_arvore(pasta, dirs[i].nome, false);
  }
}

}  // namespace trelm
