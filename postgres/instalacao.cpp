// Instalação do PostgreSQL: winget no Windows, o gerenciador de pacotes da distribuição no Linux.
#include "core/processos.h"
#include "postgres/postgres.h"
#include "core/tabela.h"
#include "core/formato.h"
#include "core/console.h"
#include "core/registro.h"
#include "core/utilidades.h"

namespace trelm {

namespace {

// Only for the log messages: arguments are joined with plain spaces and no quoting, so the result
// isn't meant to be run.
std::string juntar(const Comando& cmd) {
  std::string r;
  for (const auto& p : cmd) r += (r.empty() ? "" : " ") + p;
  return r;
}

// Returns no credentials even after a successful run, because no password passes through this
// code. The exit code is only logged; the step finds out whether a server exists by detecting
// again.
std::optional<CredenciaisPostgres> instalar_windows() {
  if (!procurar_programa(texto_tabela(tx::PROGRAMA_WINGET))) {
    log(texto_tabela(tx::WINGET_AUSENTE));
    instrucao_manual_em(true);
    return std::nullopt;
  }
  log(formatar_texto<tx::INSTALANDO_PELO_WINGET>(constantes().PG_WINGET_ID));
  log(formatar_texto<tx::ASSISTENTE_POSTGRES>(PG_PORTA));
  int rc = executar(comando_winget());
  log(formatar_texto<tx::WINGET_TERMINOU>(rc));
  return std::nullopt;
}

std::optional<CredenciaisPostgres> instalar_linux() {
  auto ger = gerenciador_linux();
  if (!ger) {
    log(texto_tabela(tx::SEM_GERENCIADOR_PACOTES));
    instrucao_manual_em(false);
    return std::nullopt;
  }
  // Checked before the first step, so a user who can't elevate gets the manual instructions with
  // nothing half installed.
  if (uid_efetivo() != 0 && !procurar_programa(texto_tabela(tx::PROGRAMA_ELEVACAO))) {
    log(texto_tabela(tx::SEM_SUDO));
    instrucao_manual_em(false);
    return std::nullopt;
  }
  log(formatar_texto<tx::INSTALANDO_COM>(*ger));
  for (const auto& [chave, passos] : constantes().COMANDOS_PG_LINUX) {
    if (chave != *ger) continue;
    for (const auto& passo : passos) {
      int rc = executar(como_root(passo.cmd));
      if (rc == 0) continue;
      // A step marked as tolerated only logs a warning and the next one runs; any other failure
      // stops here, before a password is asked for.
      if (!passo.tolerada) {
        log(formatar_texto<tx::COMANDO_PG_FALHOU>(juntar(passo.cmd), rc));
        return std::nullopt;
      }
      log(formatar_texto<tx::COMANDO_PG_FALHOU_AVISO>(juntar(passo.cmd), rc));
    }
  }
  // Gives the newly installed server a moment to start, since setting the password needs it to
  // answer psql.
  dormir(3);
  log(texto_tabela(tx::PG_INSTALADO_SENHA));
  std::string senha = ler_senha(texto_tabela(tx::PERGUNTA_SENHA_POSTGRES), true);
  // On failure the access rules stay untouched and no credentials are returned, so the caller
  // never receives a password that this run failed to set.
  if (!linux_definir_senha(texto_tabela(tx::CONTA_POSTGRES), senha)) return std::nullopt;
  linux_ajustar_hba();
  return CredenciaisPostgres{texto_tabela(tx::CONTA_POSTGRES), senha};
}

}  // namespace

Comando comando_winget() {
  return {texto_tabela(tx::PROGRAMA_WINGET),
          texto_tabela(tx::PALAVRA_INSTALL),
          texto_tabela(tx::WINGET_OPCAO_ID),
          constantes().PG_WINGET_ID,
          "-e",
          texto_tabela(tx::WINGET_OPCAO_INTERATIVO),
          texto_tabela(tx::WINGET_ACEITAR_PACOTE),
          texto_tabela(tx::WINGET_ACEITAR_FONTE)};
}

std::optional<CredenciaisPostgres> instalar_postgres_em(bool windows) {
  return windows ? instalar_windows() : instalar_linux();
}

std::optional<CredenciaisPostgres> instalar_postgres() {
  return instalar_postgres_em(eh_windows());
}

}  // namespace trelm
