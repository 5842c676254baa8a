// Etapa 5: garantir um servidor PostgreSQL utilizável, ou deixar o usuário seguir sem ele.
#include <algorithm>

#include "postgres/postgres.h"
#include "core/tabela.h"
#include "core/formato.h"
#include "core/console.h"
#include "core/registro.h"
#include "core/utilidades.h"

namespace trelm {

// The order is a contract with the switch in etapa_postgres_em, which acts on the position chosen,
// starting at 1.
std::vector<std::string> opcoes_menu_postgres(bool windows) {
  return {formatar_texto<tx::OPCAO_INSTALAR_PG>(windows ? texto_tabela(tx::PROGRAMA_WINGET)
                                                        : texto_tabela(tx::NOME_GERENCIADOR_LINUX)),
          texto_tabela(tx::OPCAO_SEGUIR_SEM_PG), texto_tabela(tx::OPCAO_INSTRUCOES_PG),
          texto_tabela(tx::OPCAO_PG_PULAR_BANCO)};
}

// Detects again on every turn, so a started service or an installation counts only once detection
// sees the server active. The password from an installation stays in `cred` across turns and goes
// out with either result.
std::optional<ResultadoPostgres> etapa_postgres_em(bool windows) {
  std::optional<CredenciaisPostgres> cred;
  bool tentou_iniciar = false;
  for (;;) {
    InfoPostgres info = detectar_postgres_em(windows);
    mostrar_postgres(info);
    if (info.ativo) {
      log(texto_tabela(tx::PG_SERVIDOR_RODANDO));
      return ResultadoPostgres{true, cred};
    }
    bool algum_parado = std::any_of(info.servicos.begin(), info.servicos.end(),
                                    [](const ServicoPostgres& s) { return !s.ativo; });
    if (!tentou_iniciar && algum_parado) {
      // Set before the question, so a refusal or a failed start leads to the menu instead of the
      // same offer again.
      tentou_iniciar = true;
      if (sim_nao(texto_tabela(tx::OFERTA_INICIAR_SERVICO), true)) {
        iniciar_servico_em(info, windows);
        continue;
      }
    }
    // Without interaction the default is 4, skipping the database, rather than 1, which would
    // install.
    int op = escolher(texto_tabela(tx::MENU_POSTGRES), opcoes_menu_postgres(windows),
                      estado().nao_interativo ? 4 : 1);
    switch (op) {
      case 1:
        // Uma instalação que não chega a definir a senha mantém a de uma instalação anterior.
        if (auto nova = instalar_postgres_em(windows)) cred = std::move(nova);
        // The installation may have left a new service stopped, so starting one may be offered
        // again.
        tentou_iniciar = false;
        break;
      case 2:
        return ResultadoPostgres{false, cred};
      case 3:
        instrucao_manual_em(windows);
        break;
      // Option 4 lands here: an empty result means the database is skipped, unlike option 2, which
      // goes on with `rodando` false.
      default:
        return std::nullopt;
    }
  }
}

std::optional<ResultadoPostgres> etapa_postgres() { return etapa_postgres_em(eh_windows()); }

}  // namespace trelm
