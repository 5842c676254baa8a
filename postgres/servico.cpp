// Início de um serviço parado e as instruções de instalação manual.
#include "postgres/postgres.h"
#include "core/tabela.h"
#include "core/formato.h"
#include "core/console.h"
#include "core/registro.h"
#include "core/processos.h"
#include "core/utilidades.h"

namespace trelm {

// Picks one stopped PostgreSQL service, tries to start it, and otherwise offers the manual
// instructions. A single choice feeds both platforms: the preferred name wins if it is among the
// stopped services, else the first in list order, and with none stopped nothing is run or waited
// for. The chosen name then goes to PowerShell or, through como_root, to systemctl. The functions
// ending in _em take the platform as an argument, and their short forms pass eh_windows().
std::optional<std::string> servico_a_iniciar(const InfoPostgres& info) {
  std::vector<std::string> parados;
  for (const auto& s : info.servicos)
    if (!s.ativo) parados.push_back(s.nome);
  if (parados.empty()) return std::nullopt;
  for (const auto& p : parados)
    if (p == texto_tabela(tx::SERVICO_PG_PREFERIDO)) return p;
  return parados.front();
}

// Dentro de aspas simples do PowerShell, as aspas simples tipográficas (U+2018 a U+201B) também
// fecham o texto: cada uma é dobrada como a aspa ASCII.
std::string aspas_powershell(std::string_view nome) {
  std::string r;
  for (std::size_t i = 0; i < nome.size(); ++i) {
    const auto u = [&](std::size_t k) { return static_cast<unsigned char>(nome[k]); };
    if (nome[i] == '\'') {
      r += "''";
    } else if (i + 2 < nome.size() && u(i) == 0xE2 && u(i + 1) == 0x80 && u(i + 2) >= 0x98 &&
               u(i + 2) <= 0x9B) {
      // The quote is three UTF-8 bytes, so E2 80 99 becomes E2 80 99 E2 80 99. Adding 2 here plus
      // the loop's own step passes all three.
      const std::string aspa(nome.substr(i, 3));
      r += aspa + aspa;
      i += 2;
    } else {
      r += nome[i];
    }
  }
  return r;
}

Comando comando_iniciar_windows(const std::string& nome) {
  return {texto_tabela(tx::PROGRAMA_POWERSHELL), texto_tabela(tx::OPCAO_PS_NOPROFILE),
          texto_tabela(tx::OPCAO_PS_COMMAND),
          formatar_texto<tx::PS_INICIAR_SERVICO>(aspas_powershell(nome))};
}

void iniciar_servico_em(const InfoPostgres& info, bool windows) {
  auto nome = servico_a_iniciar(info);
  if (!nome) return;
  log(formatar_texto<tx::INICIANDO_SERVICO>(*nome));
  if (windows) {
    if (executar(comando_iniciar_windows(*nome)) != 0)
      log(formatar_texto<tx::SERVICO_WINDOWS_NAO_INICIOU>(*nome));
  } else {
    if (executar(como_root(
            {texto_tabela(tx::PROGRAMA_SYSTEMCTL), texto_tabela(tx::PALAVRA_START), *nome})) != 0)
      log(formatar_texto<tx::SERVICO_NAO_INICIOU>(*nome));
  }
  // The wait follows a failed start too, since failure is only logged.
  dormir(3);
}

void iniciar_servico(const InfoPostgres& info) { iniciar_servico_em(info, eh_windows()); }

void instrucao_manual_em(bool windows) {
  log(formatar_texto<tx::INSTRUCAO_DOWNLOAD>(constantes().PG_DOWNLOAD));
  if (windows) log(formatar_texto<tx::INSTRUCAO_PORTA_WINDOWS>(PG_PORTA));
  // The pause would have nobody to answer it in a non-interactive run.
  if (!estado().nao_interativo) _ler(texto_tabela(tx::PAUSA_ENTER));
}

void instrucao_manual() { instrucao_manual_em(eh_windows()); }

}  // namespace trelm
