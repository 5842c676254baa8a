// Etapa 6: os dados da conexão com o PostgreSQL, o teste pelo script do banco e os dois reparos
// (criar o banco que falta, definir a senha pela conta postgres num servidor local do Linux).
#include <algorithm>  // find nos HOSTS_LOCAIS

#include "connection/conexao.h"
#include "core/tabela.h"
#include "core/formato.h"
#include "core/console.h"
#include "core/registro.h"
#include "core/processos.h"
#include "core/unicode.h"  // sem_controles nos nomes mostrados
#include "core/utilidades.h"
#include "postgres/postgres.h"  // linux_definir_senha, o reparo da senha

namespace trelm {

namespace {

bool so_digitos(const std::string& s) {
  if (s.empty()) return false;
  for (char ch : s)
    if (ch < '0' || ch > '9') return false;
  return true;
}

// O PostgreSQL guarda um nome em até 63 bytes (NAMEDATALEN - 1) e corta o resto sem erro: o banco
// seria criado com o nome cortado, e a conexão pelo nome inteiro falharia depois.
constexpr std::size_t MAX_NOME_PG = 63;

std::string antes_da_virgula(const std::string& s) { return s.substr(0, s.find(',')); }

// A primeira fonte que não é o texto vazio (nenhuma fonte ainda: o texto vazio).
std::string primeiro(std::initializer_list<std::string> fontes) {
  for (const auto& f : fontes)
    if (!f.empty()) return f;
  return "";
}

// O script do banco, chamado com o interpretador do Trelm na pasta da instalação.
struct ScriptBanco {
  const std::string& py;
  const fs::path& raiz;
  Json operator()(const Json& pedido) const {
    return chamar_helper(py, constantes().HELPER_BANCO, pedido, raiz);
  }
};

Json pedido(int acao) { return Json{{texto_tabela(tx::PEDIDO_ACAO), texto_tabela(acao)}}; }

Json pedido(int acao, const Conexao& c) {
  Json p = pedido(acao);
  p[texto_tabela(tx::PEDIDO_CONEXAO)] = json_conexao(c);
  return p;
}

// Os padrões das perguntas, cada um da primeira fonte que o dá: a opção da linha de comando, as
// credenciais da instalação (usuário e senha), o arquivo de segredos, o valor fixo. A senha só
// vem da instalação; vazia, ela é perguntada.
Conexao padroes(const Conexao& gravada, const Args& a, const ResultadoPostgres& pg) {
  const std::string usuario_pg = pg.credenciais ? pg.credenciais->usuario : "";
  Conexao c;
  c.host = primeiro({a.pg_host.value_or(""), gravada.host, constantes().HOSTS_LOCAIS.at(0)});
  c.porta = primeiro({a.pg_porta.value_or(""), gravada.porta, std::to_string(PG_PORTA)});
  c.banco = primeiro({a.pg_banco.value_or(""), gravada.banco, texto_tabela(tx::BANCO_PADRAO)});
  c.usuario = primeiro(
      {a.pg_usuario.value_or(""), usuario_pg, gravada.usuario, texto_tabela(tx::CONTA_POSTGRES)});
  c.senha = pg.credenciais ? pg.credenciais->senha : "";
  return c;
}

// O interpretador consegue testar a conexão? Sem os módulos, avisa.
bool pode_testar(const ScriptBanco& script) {
  Json verif = script(pedido(tx::ACAO_VERIFICAR_MODULOS));
  bool pode =
      verdade(membro(verif, "ok")) && verdade(membro(verif, texto_tabela(tx::RESPOSTA_MODULOS)));
  if (!pode) log(formatar_texto<tx::AVISO_SEM_MODULOS_BANCO>(script.py));
  return pode;
}

// Um nome do PostgreSQL (banco, usuário), perguntado de novo enquanto passa do limite; sem
// perguntas, um padrão longo demais encerra a execução antes do teste.
std::string perguntar_nome(int pergunta, int rotulo, const std::string& padrao,
                           bool sem_perguntas) {
  std::string nome = perguntar(texto_tabela(pergunta), padrao);
  while (nome.size() > MAX_NOME_PG) {
    const std::string msg = formatar_texto<tx::NOME_PG_LONGO>(
        texto_tabela(rotulo), sem_controles(nome), nome.size(), MAX_NOME_PG);
    if (sem_perguntas) throw Abortar(msg);
    console().escrever(msg + "\n");
    nome = perguntar(texto_tabela(pergunta), padrao.size() <= MAX_NOME_PG ? padrao : "");
  }
  return nome;
}

// As perguntas, com os valores atuais como padrão; a porta até ter só dígitos. Com uma senha
// gravada, Enter na pergunta da senha a mantém.
void perguntar_dados(Conexao& c, bool perguntar_senha, const std::string& senha_gravada,
                     bool sem_perguntas) {
  c.host = perguntar(texto_tabela(tx::PERGUNTA_HOST), c.host);
  // Depois de uma porta recusada, o padrão volta a ser uma porta que serve (a de antes, ou a do
  // PostgreSQL): com a recusada no padrão, Enter repetiria o erro.
  const std::string padrao_porta = so_digitos(c.porta) ? c.porta : std::to_string(PG_PORTA);
  c.porta = perguntar(texto_tabela(tx::PERGUNTA_PORTA), c.porta);
  while (!so_digitos(c.porta)) {
    console().escrever(texto_tabela(tx::PORTA_SO_DIGITOS) + "\n");
    if (sem_perguntas) throw Abortar(formatar_texto<tx::PORTA_INVALIDA>(c.porta));
    c.porta = perguntar(texto_tabela(tx::PERGUNTA_PORTA), padrao_porta);
  }
  c.banco = perguntar_nome(tx::PERGUNTA_BANCO, tx::ROTULO_NOME_BANCO, c.banco, sem_perguntas);
  c.usuario =
      perguntar_nome(tx::PERGUNTA_USUARIO, tx::ROTULO_NOME_USUARIO, c.usuario, sem_perguntas);
  if (!perguntar_senha) return;
  if (!senha_gravada.empty()) {
    std::string s = ler_senha(texto_tabela(tx::PERGUNTA_SENHA_GRAVADA));
    c.senha = s.empty() ? senha_gravada : s;
  } else {
    c.senha = ler_senha(texto_tabela(tx::PERGUNTA_SENHA_BANCO));
  }
}

// O teste inteiro (conexão, sondagem da porta, diagnóstico) cabe neste prazo do script do banco.
constexpr int PRAZO_TESTE = 10;

// O teste pelo script. Se conectou, a conexão fica testada e com o driver usado; senão a resposta
// volta com o motivo, e a falha vai para o registro (o banco que falta, não: ele tem oferta
// própria).

Json testar(const ScriptBanco& script, Conexao& c) {
  log(formatar_texto<tx::TESTANDO_CONEXAO>(c.host, c.porta, c.banco, c.usuario));
  log(formatar_texto<tx::ESPERANDO_SERVIDOR>(PRAZO_TESTE));
  Json p = pedido(tx::ACAO_TESTAR_CONEXAO, c);
  p["prazo"] = PRAZO_TESTE;
  Json r = script(p);
  if (verdade(membro(r, "ok"))) {
    c.driver = valor_texto(r, texto_tabela(tx::CHAVE_DRIVER));
    c.testada = true;
    log(formatar_texto<tx::CONEXAO_FUNCIONOU>(
        antes_da_virgula(valor_texto(r, texto_tabela(tx::RESPOSTA_SERVIDOR)))));
    return r;
  }
  Json motivo = membro(r, texto_tabela(tx::RESPOSTA_MOTIVO));
  if (motivo != Json(texto_tabela(tx::MOTIVO_BANCO_INEXISTENTE))) {
    Json msg = membro(r, texto_tabela(tx::CHAVE_MENSAGEM));
    log(formatar_texto<tx::CONEXAO_FALHOU>(verdade(msg) ? valor_de(msg) : valor_de(motivo)));
  }
  return r;
}

// O banco que falta, criado pelo script se o usuário pode e aceita. Verdadeiro se foi criado.
bool criar_banco(const ScriptBanco& script, const Json& falha, const Conexao& c) {
  if (!verdade(membro(falha, texto_tabela(tx::RESPOSTA_PODE_CRIAR)))) {
    log(formatar_texto<tx::SEM_PERMISSAO_CRIAR_BANCO>(c.usuario, c.banco));
    return false;
  }
  if (!sim_nao(formatar_texto<tx::CRIAR_BANCO_AGORA>(c.banco), true)) return false;
  Json rc = script(pedido(tx::ACAO_CRIAR_BANCO, c));
  if (!verdade(membro(rc, "ok"))) {
    log(formatar_texto<tx::BANCO_NAO_CRIADO>(
        valor_de(membro(rc, texto_tabela(tx::CHAVE_MENSAGEM)))));
    return false;
  }
  log(formatar_texto<tx::BANCO_CRIADO>(c.banco));
  return true;
}

// A senha recusada num servidor local do Linux: a oferta de defini-la pela conta postgres do
// sistema. Verdadeiro se a senha nova foi definida (e fica na conexão).
bool reparar_senha(Conexao& c, bool sem_perguntas) {
  const auto& locais = constantes().HOSTS_LOCAIS;
  if (eh_windows() || sem_perguntas ||
      std::find(locais.begin(), locais.end(), c.host) == locais.end() ||
      !procurar_programa(texto_tabela(tx::PROGRAMA_PSQL)) ||
      !sim_nao(formatar_texto<tx::PERGUNTA_DEFINIR_SENHA>(c.usuario), false))
    return false;
  std::string s = ler_senha(formatar_texto<tx::NOVA_SENHA_USUARIO>(c.usuario), true);
  if (!linux_definir_senha(c.usuario, s, c.porta)) return false;
  c.senha = s;
  return true;
}

// O reparo que o motivo da falha permite. Verdadeiro se vale testar de novo sem perguntar.
bool reparar(const ScriptBanco& script, const Json& falha, Conexao& c, bool sem_perguntas) {
  Json motivo = membro(falha, texto_tabela(tx::RESPOSTA_MOTIVO));
  auto eh = [&](int texto) { return motivo == Json(texto_tabela(texto)); };
  if (eh(tx::MOTIVO_BANCO_INEXISTENTE)) return criar_banco(script, falha, c);
  if (eh(tx::MOTIVO_SERVIDOR_INACESSIVEL)) {
    log(formatar_texto<tx::SERVIDOR_INACESSIVEL>(c.host, c.porta));
  } else if (eh(tx::MOTIVO_SENHA_RECUSADA)) {
    log(texto_tabela(tx::SENHA_RECUSADA));
    return reparar_senha(c, sem_perguntas);
  }
  return false;
}

enum class Escolha { corrigir = 1, gravar_sem_teste = 2, pular = 3 };

// O menu depois de uma falha sem reparo; sem perguntas, pula o banco.
Escolha escolher_depois_da_falha(bool sem_perguntas) {
  return static_cast<Escolha>(
      escolher(texto_tabela(tx::PERGUNTA_O_QUE_FAZER),
               {texto_tabela(tx::OPCAO_CORRIGIR_DADOS), texto_tabela(tx::OPCAO_GRAVAR_SEM_TESTE),
                texto_tabela(tx::OPCAO_PULAR_BANCO)},
               sem_perguntas ? 3 : 1));
}

}  // namespace

void conferir_nomes_pg(const Args& a) {
  const std::pair<const std::optional<std::string>&, int> opcoes[] = {
      {a.pg_banco, tx::OPCAO_PG_BANCO}, {a.pg_usuario, tx::OPCAO_PG_USUARIO}};
  for (const auto& [valor, opcao] : opcoes)
    if (valor && valor->size() > MAX_NOME_PG)
      throw Abortar(formatar_texto<tx::OPCAO_NOME_PG_LONGO>(texto_tabela(opcao), valor->size(),
                                                            sem_controles(*valor), MAX_NOME_PG));
}

Json json_conexao(const Conexao& c) {
  Json j = {{texto_tabela(tx::CHAVE_HOST), c.host},
            {texto_tabela(tx::CHAVE_PORTA), c.porta},
            {texto_tabela(tx::CHAVE_BANCO), c.banco},
            {texto_tabela(tx::CHAVE_USUARIO), c.usuario},
            {texto_tabela(tx::CHAVE_SENHA), c.senha}};
  if (c.driver) j[texto_tabela(tx::CHAVE_DRIVER)] = *c.driver;
  // Só uma conexão testada leva a marca: o pedido de teste vai com os dados e nada mais.
  if (c.testada) j[texto_tabela(tx::CHAVE_TESTADA)] = true;
  return j;
}

std::optional<Conexao> etapa_conexao(const std::string& py, const fs::path& raiz,
                                     const ResultadoPostgres& pg, const Args& a,
                                     bool oferecer_atual) {
  const bool sem_perguntas = estado().nao_interativo;
  conferir_secrets(raiz);
  const Conexao gravada = oferecer_atual ? ler_conexao_secrets(raiz) : Conexao{};
  Conexao c = padroes(gravada, a, pg);
  bool perguntar_senha = c.senha.empty();
  const ScriptBanco script{py, raiz};
  const bool testavel = pode_testar(script);

  bool perguntar = true;
  while (true) {
    if (perguntar) perguntar_dados(c, perguntar_senha, gravada.senha, sem_perguntas);
    if (!testavel) {
      if (!sim_nao(texto_tabela(tx::GRAVAR_SEM_TESTAR), true)) return std::nullopt;
      return c;
    }
    Json r = testar(script, c);
    if (c.testada) return c;
    if (reparar(script, r, c, sem_perguntas)) {
      perguntar = false;
      continue;
    }
    switch (escolher_depois_da_falha(sem_perguntas)) {
      case Escolha::gravar_sem_teste:
        return c;
      case Escolha::pular:
        return std::nullopt;
      case Escolha::corrigir:
        perguntar = true;
        perguntar_senha = true;
        break;
    }
  }
}

}  // namespace trelm
