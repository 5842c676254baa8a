// Administração do PostgreSQL local pelo psql, como a conta postgres. O SQL (e com ele qualquer
// senha) vai só pela entrada padrão do psql: nunca na linha de comando nem no registro.
#include "postgres/postgres.h"
#include "core/tabela.h"
#include "core/formato.h"
#include "core/unicode.h"
#include "core/registro.h"
#include "core/processos.h"
#include "core/utilidades.h"

namespace trelm {

std::string literal_sql(const Valor& s) {
  std::string r = "'";
  for (char c : texto_de(s)) {
    if (c == '\'') r += '\'';
    r += c;
  }
  return r + "'";
}

std::string identificador_sql(std::string_view nome) {
  std::string r;
  for (char c : nome) {
    if (c == '"') r += '"';
    r += c;
  }
  return r;
}

Comando comando_psql(bool capturar) {
  Comando c{
      texto_tabela(tx::PROGRAMA_PSQL), "-X", "-q", "-v", texto_tabela(tx::PSQL_PARAR_NO_ERRO), "-d",
      texto_tabela(tx::CONTA_POSTGRES)};
  if (capturar) c.insert(c.end(), {"-t", "-A"});
  return c;
}

std::string sql_definir_senha(const std::string& usuario, const std::string& senha) {
  return formatar_texto<tx::SQL_DEFINIR_SENHA>(identificador_sql(usuario), literal_sql(senha));
}

std::pair<int, std::string> linux_psql(const std::string& sql, bool capturar) {
  Pedido p;
  p.cmd = como_postgres(comando_psql(capturar));
  p.cwd = caminho_de(texto_tabela(tx::PASTA_PSQL));
  p.entrada = Fluxo::Canal;
  p.dados_entrada = sql;
  p.saida = capturar ? Fluxo::Canal : Fluxo::Herdar;
  p.erros = Fluxo::Herdar;
  Resultado r = rodar(p);
  if (r.erro_inicio) {
    log(formatar_texto<tx::PSQL_NAO_EXECUTOU>(r.erro_inicio->message()));
    return {1, ""};
  }
  return {r.codigo, capturar ? aparar(decodificar(r.saida)) : std::string()};
}

bool linux_definir_senha(const std::string& usuario, const std::string& senha) {
  auto [rc, _] = linux_psql(sql_definir_senha(usuario, senha));
  if (rc == 0)
    log(formatar_texto<tx::SENHA_DEFINIDA>(usuario));
  else
    log(formatar_texto<tx::SENHA_NAO_DEFINIDA>(usuario, rc));
  return rc == 0;
}

Comando comando_editar_hba(const std::string& arquivo) {
  return {texto_tabela(tx::PROGRAMA_SED), "-i", "-E", texto_tabela(tx::SED_HBA), arquivo};
}

void linux_ajustar_hba() {
  auto [rc, arq] = linux_psql(texto_tabela(tx::SQL_ARQUIVO_HBA), true);
  if (rc != 0 || arq.empty()) return;
  executar(como_root(comando_editar_hba(arq)));
  linux_psql(texto_tabela(tx::SQL_RECARREGAR), true);
}

}  // namespace trelm
