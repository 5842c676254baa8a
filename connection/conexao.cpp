// Etapa 6: os dados da conexão com o PostgreSQL, o teste pelo script do banco e os dois reparos
// (criar o banco que falta, definir a senha pela conta postgres num servidor local do Linux).
#include <algorithm>  // find nos HOSTS_LOCAIS

#include "connection/conexao.h"
#include "core/tabela.h"
#include "core/formato.h"
#include "core/console.h"
#include "core/registro.h"
#include "core/processos.h"
#include "core/utilidades.h"
#include "postgres/postgres.h"

namespace trelm {

namespace {

bool vazio(const Json& v) {
  return v.is_null() || v.is_discarded() || (v.is_string() && v.get<std::string>().empty());
}

Json entrada(const Json& o, const std::string& chave) {
  if (o.is_object()) {
    auto it = o.find(chave);
    if (it != o.end()) return *it;
  }
  return nullptr;
}

// A primeira fonte que não é ausente, nenhum nem o texto vazio.
Json primeiro(std::initializer_list<Json> fontes) {
  for (const auto& f : fontes)
    if (!vazio(f)) return f;
  return nullptr;
}

Json opcao(const std::optional<std::string>& o) { return o ? Json(*o) : Json(nullptr); }

bool so_digitos(const std::string& s) {
  if (s.empty()) return false;
  for (char ch : s)
    if (ch < '0' || ch > '9') return false;
  return true;
}

std::string antes_da_virgula(const std::string& s) { return s.substr(0, s.find(',')); }

}  // namespace

Valor valor_de(const Json& v) {
  if (v.is_null() || v.is_discarded()) return Valor();
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) return v.get<double>();
  return v.dump();
}

bool verdade(const Json& v) {
  if (v.is_null() || v.is_discarded()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return true;
}

Json etapa_conexao(const std::string& py, const fs::path& raiz, const Json& pg, const Args& a,
                   bool oferecer_atual) {
  const std::string &HOST = texto_tabela(tx::CHAVE_HOST), &PORTA = texto_tabela(tx::CHAVE_PORTA),
                    &BANCO = texto_tabela(tx::CHAVE_BANCO),
                    &USUARIO = texto_tabela(tx::CHAVE_USUARIO),
                    &SENHA = texto_tabela(tx::CHAVE_SENHA);
  const bool sem_perguntas = estado().nao_interativo;

  Json atual = oferecer_atual ? ler_conexao_secrets(raiz) : Json::object();
  Json cred = entrada(pg, texto_tabela(tx::CHAVE_CREDENCIAIS));
  if (vazio(cred) || !cred.is_object()) cred = Json::object();

  Json c = Json::object();
  c[HOST] = primeiro({opcao(a.pg_host), entrada(atual, HOST), constantes().HOSTS_LOCAIS.at(0)});
  c[PORTA] = texto_json(primeiro({opcao(a.pg_porta), entrada(atual, PORTA), PG_PORTA}));
  c[BANCO] = primeiro({opcao(a.pg_banco), entrada(atual, BANCO), texto_tabela(tx::BANCO_PADRAO)});
  c[USUARIO] = primeiro({opcao(a.pg_usuario), entrada(cred, USUARIO), entrada(atual, USUARIO),
                         texto_tabela(tx::CONTA_POSTGRES)});
  c[SENHA] = primeiro({entrada(cred, SENHA)});
  std::string senha_atual = oferecer_atual ? valor_texto(atual, SENHA) : "";

  auto helper = [&](Json pedido) {
    return chamar_helper(py, constantes().HELPER_BANCO, pedido, raiz);
  };

  Json verif =
      helper(Json{{texto_tabela(tx::PEDIDO_ACAO), texto_tabela(tx::ACAO_VERIFICAR_MODULOS)}});
  bool pode_testar =
      verdade(entrada(verif, "ok")) && verdade(entrada(verif, texto_tabela(tx::RESPOSTA_MODULOS)));
  if (!pode_testar)
    log(
        formatar("AVISO: o Python %s não tem SQLAlchemy + psycopg (dependências não instaladas?): "
                 "a conexão não pode ser testada.",
                 {py}));

  bool perguntar_dados = true;
  while (true) {
    if (perguntar_dados) {
      c[HOST] = perguntar(texto_tabela(tx::PERGUNTA_HOST), valor_texto(c, HOST));
      c[PORTA] = perguntar(texto_tabela(tx::PERGUNTA_PORTA), valor_texto(c, PORTA));
      while (!so_digitos(c[PORTA].get<std::string>())) {
        console().escrever(texto_tabela(tx::PORTA_SO_DIGITOS) + "\n");
        if (sem_perguntas)
          throw Abortar(formatar_texto<tx::PORTA_INVALIDA>(c[PORTA].get<std::string>()));
        c[PORTA] = perguntar(texto_tabela(tx::PERGUNTA_PORTA), c[PORTA].get<std::string>());
      }
      c[BANCO] = perguntar(texto_tabela(tx::PERGUNTA_BANCO), valor_texto(c, BANCO));
      c[USUARIO] = perguntar(texto_tabela(tx::PERGUNTA_USUARIO), valor_texto(c, USUARIO));
      if (c[SENHA].is_null()) {
        if (!senha_atual.empty()) {
          std::string s = ler_senha(texto_tabela(tx::PERGUNTA_SENHA_GRAVADA));
          c[SENHA] = s.empty() ? senha_atual : s;
        } else {
          c[SENHA] = ler_senha(texto_tabela(tx::PERGUNTA_SENHA_BANCO));
        }
      }
    }

    if (!pode_testar) {
      if (!sim_nao(texto_tabela(tx::GRAVAR_SEM_TESTAR), true)) return nullptr;
      c[texto_tabela(tx::CHAVE_TESTADA)] = false;
      return c;
    }

    log(formatar_texto<tx::TESTANDO_CONEXAO>(valor_texto(c, HOST), valor_texto(c, PORTA),
                                             valor_texto(c, BANCO), valor_texto(c, USUARIO)));
    Json r = helper(Json{{texto_tabela(tx::PEDIDO_ACAO), texto_tabela(tx::ACAO_TESTAR_CONEXAO)},
                         {texto_tabela(tx::PEDIDO_CONEXAO), c}});
    if (verdade(entrada(r, "ok"))) {
      c[texto_tabela(tx::CHAVE_DRIVER)] = valor_texto(r, texto_tabela(tx::CHAVE_DRIVER));
      c[texto_tabela(tx::CHAVE_TESTADA)] = true;
      log(formatar_texto<tx::CONEXAO_FUNCIONOU>(
          antes_da_virgula(valor_texto(r, texto_tabela(tx::RESPOSTA_SERVIDOR)))));
      return c;
    }

    Json motivo = entrada(r, texto_tabela(tx::RESPOSTA_MOTIVO));
    auto eh = [&](int texto) {
      return motivo.is_string() && motivo.get<std::string>() == texto_tabela(texto);
    };
    if (!eh(tx::MOTIVO_BANCO_INEXISTENTE)) {
      Json msg = entrada(r, texto_tabela(tx::CHAVE_MENSAGEM));
      log(formatar_texto<tx::CONEXAO_FALHOU>(verdade(msg) ? valor_de(msg) : valor_de(motivo)));
    }

    bool testar_de_novo = false;
    if (eh(tx::MOTIVO_BANCO_INEXISTENTE)) {
      if (!verdade(entrada(r, texto_tabela(tx::RESPOSTA_PODE_CRIAR)))) {
        log("O usuário " + valor_texto(c, USUARIO) +
            " não tem permissão para criar bancos (CREATEDB). Crie o banco " +
            valor_texto(c, BANCO) + " no servidor ou use outro usuário.");
      } else if (sim_nao(formatar_texto<tx::CRIAR_BANCO_AGORA>(valor_texto(c, BANCO)), true)) {
        Json rc = helper(Json{{texto_tabela(tx::PEDIDO_ACAO), texto_tabela(tx::ACAO_CRIAR_BANCO)},
                              {texto_tabela(tx::PEDIDO_CONEXAO), c}});
        if (verdade(entrada(rc, "ok"))) {
          log(formatar_texto<tx::BANCO_CRIADO>(valor_texto(c, BANCO)));
          testar_de_novo = true;
        } else {
          log(formatar_texto<tx::BANCO_NAO_CRIADO>(
              valor_de(entrada(rc, texto_tabela(tx::CHAVE_MENSAGEM)))));
        }
      }
    } else if (eh(tx::MOTIVO_SERVIDOR_INACESSIVEL)) {
      log(formatar_texto<tx::SERVIDOR_INACESSIVEL>(valor_texto(c, HOST), valor_texto(c, PORTA)));
    } else if (eh(tx::MOTIVO_SENHA_RECUSADA)) {
      log(texto_tabela(tx::SENHA_RECUSADA));
      const auto& locais = constantes().HOSTS_LOCAIS;
      std::string host = valor_texto(c, HOST);
      std::string usuario = valor_texto(c, USUARIO);
      if (!eh_windows() && !sem_perguntas &&
          std::find(locais.begin(), locais.end(), host) != locais.end() &&
          procurar_programa(texto_tabela(tx::PROGRAMA_PSQL)) &&
          sim_nao(formatar("Definir agora a senha do usuário %s pelo usuário postgres do sistema "
                           "(sudo)?",
                           {usuario}),
                  false)) {
        std::string s = ler_senha(formatar_texto<tx::NOVA_SENHA_USUARIO>(usuario), true);
        if (linux_definir_senha(usuario, s)) {
          c[SENHA] = s;
          testar_de_novo = true;
        }
      }
    }
    if (testar_de_novo) {
      perguntar_dados = false;
      continue;
    }

    int op =
        escolher(texto_tabela(tx::PERGUNTA_O_QUE_FAZER),
                 {texto_tabela(tx::OPCAO_CORRIGIR_DADOS), texto_tabela(tx::OPCAO_GRAVAR_SEM_TESTE),
                  texto_tabela(tx::OPCAO_PULAR_BANCO)},
                 sem_perguntas ? 3 : 1);
    if (op == 2) {
      c[texto_tabela(tx::CHAVE_TESTADA)] = false;
      return c;
    }
    if (op == 3) return nullptr;
    c[SENHA] = nullptr;
    perguntar_dados = true;
  }
}

}  // namespace trelm
