// Administração do PostgreSQL local pelo psql, como a conta postgres. O SQL vai só pela entrada
// padrão do psql, ao servidor da porta pedida, sem as variáveis PG* de quem chamou; a troca de
// senha manda ao servidor só o verificador que ele guardaria, feito aqui, nunca a senha.
#include <algorithm>  // find nos erros de antes da edição

#include "postgres/postgres.h"
#include "core/json.h"  // a resposta do script do verificador
#include "core/tabela.h"
#include "core/formato.h"
#include "core/unicode.h"
#include "core/registro.h"
#include "core/processos.h"
#include "core/utilidades.h"

namespace trelm {

std::string literal_sql(const Valor& s) {
  // E'...': a barra invertida é escape qualquer que seja standard_conforming_strings, então
  // dobrá-la (e dobrar as aspas) vale nos dois modos do servidor.
  std::string r = "E'";
  for (char c : texto_de(s)) {
    if (c == '\'' || c == '\\') r += c;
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

std::optional<std::string> pasta_do_soquete(const std::string& porta) {
  // As pastas padrão dos pacotes (Debian, Red Hat) e a de um servidor compilado da fonte.
  for (const char* pasta : {"/run/postgresql", "/var/run/postgresql", "/tmp"}) {
    std::error_code ec;
    if (fs::exists(fs::path(pasta) / (".s.PGSQL." + porta), ec)) return std::string(pasta);
  }
  return std::nullopt;
}

Comando comando_psql(bool capturar, const std::optional<std::string>& porta) {
  Comando c{
      texto_tabela(tx::PROGRAMA_PSQL), "-X", "-q", "-v", texto_tabela(tx::PSQL_PARAR_NO_ERRO), "-d",
      texto_tabela(tx::CONTA_POSTGRES)};
  if (porta) {
    // Sem a pasta do soquete, o psql procura na pasta padrão dele e diz que não há servidor.
    if (auto pasta = pasta_do_soquete(*porta)) c.insert(c.end(), {"-h", *pasta});
    c.insert(c.end(), {"-p", *porta});
  }
  if (capturar) c.insert(c.end(), {"-t", "-A"});
  return c;
}

std::string sql_definir_senha(const std::string& usuario, const std::string& verificador) {
  return formatar_texto<tx::SQL_DEFINIR_SENHA>(identificador_sql(usuario),
                                               literal_sql(verificador));
}

std::pair<int, std::string> linux_psql(const std::string& sql, bool capturar,
                                       const std::optional<std::string>& porta) {
  Pedido p;
  p.cmd = como_postgres(comando_psql(capturar, porta));
  p.sem_variaveis_pg = true;
  p.cwd = caminho_de(texto_tabela(tx::PASTA_PSQL));
  p.entrada = Fluxo::Canal;
  p.dados_entrada = sql;
  p.saida = capturar ? Fluxo::Canal : Fluxo::Herdar;
  p.erros = Fluxo::Herdar;
  // Um usuário comum passa pelo programa de elevação, que pode pedir a senha no terminal.
  p.grupo_proprio = false;
  Resultado r = rodar(p);
  if (r.erro_inicio) {
    log(formatar_texto<tx::PSQL_NAO_EXECUTOU>(r.erro_inicio->message()));
    return {1, ""};
  }
  // Uma resposta maior que a captura não é a de nenhuma consulta do instalador: falha.
  if (r.transbordou) return {r.codigo == 0 ? 1 : r.codigo, ""};
  return {r.codigo, capturar ? aparar(decodificar(r.saida)) : std::string()};
}

std::optional<std::string> verificador_senha(const std::string& usuario, const std::string& senha,
                                             const std::string& metodo) {
  // O script do banco faz a conta com o Python que roda o instalador (hashlib e a preparação da
  // senha que o cliente do PostgreSQL faz); a senha vai só na entrada padrão dele.
  const std::string& py = interpretador_atual().caminho;
  Json r = Json::object();
  if (py.empty()) {
    r[texto_tabela(tx::CHAVE_MENSAGEM)] = texto_tabela(tx::INTERPRETADOR_DESCONHECIDO);
  } else {
    Json pedido = {
        {"acao", "verificador"}, {"usuario", usuario}, {"senha", senha}, {"metodo", metodo}};
    r = chamar_helper(py, constantes().HELPER_BANCO, pedido,
                      caminho_de(texto_tabela(tx::PASTA_PSQL)));
    const Json v = membro(r, "verificador");
    if (verdade(membro(r, "ok")) && v.is_string()) return v.get<std::string>();
  }
  const Json m = membro(r, texto_tabela(tx::CHAVE_MENSAGEM));
  log(formatar_texto<tx::SENHA_NAO_PREPARADA>(
      usuario, m.is_string() ? m.get<std::string>() : texto_tabela(tx::SEM_RESPOSTA)));
  return std::nullopt;
}

bool linux_definir_senha(const std::string& usuario, const std::string& senha,
                         const std::optional<std::string>& porta) {
  // O verificador no formato que o servidor usa para senhas novas: SCRAM-SHA-256, ou md5 onde
  // password_encryption ainda pede md5 ("on" nas versões antigas).
  auto [rc, metodo] = linux_psql("SHOW password_encryption;", true, porta);
  std::optional<std::string> verificador;
  if (rc == 0) {
    verificador =
        verificador_senha(usuario, senha, metodo == "scram-sha-256" ? "scram-sha-256" : "md5");
    if (!verificador) rc = 1;
  }
  if (rc == 0) rc = linux_psql(sql_definir_senha(usuario, *verificador), false, porta).first;
  if (rc == 0)
    log(formatar_texto<tx::SENHA_DEFINIDA>(usuario));
  else
    log(formatar_texto<tx::SENHA_NAO_DEFINIDA>(usuario, rc));
  return rc == 0;
}

Comando comando_editar_hba(const std::string& arquivo) {
  // -i com sufixo: o sed põe o arquivo de antes de lado com esse nome, o mesmo arquivo (dono,
  // modo), e é ele que volta se o servidor recusar o editado.
  return {texto_tabela(tx::PROGRAMA_SED), "-i" + texto_tabela(tx::SUFIXO_COPIA_HBA), "-E",
          texto_tabela(tx::SED_HBA), arquivo};
}

namespace {

// As linhas de erro que o servidor acha no arquivo que está no disco (pg_hba_file_rules relê o
// arquivo a cada consulta), ou nenhuma resposta num servidor sem essa visão (antes da versão 10).
std::optional<std::vector<std::string>> erros_hba(const std::optional<std::string>& porta) {
  auto [rc, saida] = linux_psql(texto_tabela(tx::SQL_ERROS_HBA), true, porta);
  if (rc != 0) return std::nullopt;
  return dividir_linhas(saida);
}

}  // namespace

void linux_ajustar_hba(const std::optional<std::string>& porta) {
  auto [rc, arq] = linux_psql(texto_tabela(tx::SQL_ARQUIVO_HBA), true, porta);
  if (rc != 0 || arq.empty()) return;
  // O reload não aplica um arquivo com erro (as regras antigas continuam), mas o próximo reinício
  // do servidor não sobe com ele: um erro que a edição trouxe desfaz a edição antes do reload.
  const auto antes = erros_hba(porta);
  executar(como_root(comando_editar_hba(arq)));
  if (const auto depois = erros_hba(porta); antes && depois)
    for (const auto& erro : *depois)
      if (std::find(antes->begin(), antes->end(), erro) == antes->end()) {
        executar(como_root(
            {texto_tabela(tx::PROGRAMA_MV), "-f", arq + texto_tabela(tx::SUFIXO_COPIA_HBA), arq}));
        log(formatar_texto<tx::HBA_RESTAURADO>(arq, erro));
        break;
      }
  linux_psql(texto_tabela(tx::SQL_RECARREGAR), true, porta);
}

}  // namespace trelm
