// Etapa 6: os dados da conexão com o PostgreSQL, o teste pelo script do banco e os dois reparos
// (criar o banco que falta, definir a senha pela conta postgres num servidor local do Linux).
#include <algorithm>  // find nos HOSTS_LOCAIS

#include "connection/conexao.h"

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
  const std::string &HOST = T(tx::CHAVE_HOST), &PORTA = T(tx::CHAVE_PORTA),
                    &BANCO = T(tx::CHAVE_BANCO), &USUARIO = T(tx::CHAVE_USUARIO),
                    &SENHA = T(tx::CHAVE_SENHA);
  const bool auto_ = estado().nao_interativo;

  Json atual = oferecer_atual ? ler_conexao_secrets(raiz) : Json::object();
  Json cred = entrada(pg, T(tx::CHAVE_CREDENCIAIS));
  if (vazio(cred) || !cred.is_object()) cred = Json::object();

  Json c = Json::object();
  c[HOST] = primeiro({opcao(a.pg_host), entrada(atual, HOST), K().HOSTS_LOCAIS.at(0)});
  c[PORTA] = texto_json(primeiro({opcao(a.pg_porta), entrada(atual, PORTA), PG_PORTA}));
  c[BANCO] = primeiro({opcao(a.pg_banco), entrada(atual, BANCO), T(tx::BANCO_PADRAO)});
  c[USUARIO] = primeiro({opcao(a.pg_usuario), entrada(cred, USUARIO), entrada(atual, USUARIO),
                         T(tx::CONTA_POSTGRES)});
  c[SENHA] = primeiro({entrada(cred, SENHA)});
  std::string senha_atual = oferecer_atual ? valor_texto(atual, SENHA) : "";

  auto helper = [&](Json pedido) { return chamar_helper(py, K().HELPER_BANCO, pedido, raiz); };

  Json verif = helper(Json{{T(tx::PEDIDO_ACAO), T(tx::ACAO_VERIFICAR_MODULOS)}});
  bool pode_testar =
      verdade(entrada(verif, "ok")) && verdade(entrada(verif, T(tx::RESPOSTA_MODULOS)));
  if (!pode_testar)
    log(
        formatar("AVISO: o Python %s não tem SQLAlchemy + psycopg (dependências não instaladas?): "
                 "a conexão não pode ser testada.",
                 {py}));

  bool perguntar_dados = true;
  while (true) {
    if (perguntar_dados) {
      c[HOST] = perguntar(T(tx::PERGUNTA_HOST), valor_texto(c, HOST));
      c[PORTA] = perguntar(T(tx::PERGUNTA_PORTA), valor_texto(c, PORTA));
      while (!so_digitos(c[PORTA].get<std::string>())) {
        console().escrever(T(tx::PORTA_SO_DIGITOS) + "\n");
        if (auto_) throw Abortar(F<tx::PORTA_INVALIDA>(c[PORTA].get<std::string>()));
        c[PORTA] = perguntar(T(tx::PERGUNTA_PORTA), c[PORTA].get<std::string>());
      }
      c[BANCO] = perguntar(T(tx::PERGUNTA_BANCO), valor_texto(c, BANCO));
      c[USUARIO] = perguntar(T(tx::PERGUNTA_USUARIO), valor_texto(c, USUARIO));
      if (c[SENHA].is_null()) {
        if (!senha_atual.empty()) {
          std::string s = ler_senha(T(tx::PERGUNTA_SENHA_GRAVADA));
          c[SENHA] = s.empty() ? senha_atual : s;
        } else {
          c[SENHA] = ler_senha(T(tx::PERGUNTA_SENHA_BANCO));
        }
      }
    }

    if (!pode_testar) {
      if (!sim_nao(T(tx::GRAVAR_SEM_TESTAR), true)) return nullptr;
      c[T(tx::CHAVE_TESTADA)] = false;
      return c;
    }

    log(F<tx::TESTANDO_CONEXAO>(valor_texto(c, HOST), valor_texto(c, PORTA), valor_texto(c, BANCO),
                                valor_texto(c, USUARIO)));
    Json r =
        helper(Json{{T(tx::PEDIDO_ACAO), T(tx::ACAO_TESTAR_CONEXAO)}, {T(tx::PEDIDO_CONEXAO), c}});
    if (verdade(entrada(r, "ok"))) {
      c[T(tx::CHAVE_DRIVER)] = valor_texto(r, T(tx::CHAVE_DRIVER));
      c[T(tx::CHAVE_TESTADA)] = true;
      log(F<tx::CONEXAO_FUNCIONOU>(antes_da_virgula(valor_texto(r, T(tx::RESPOSTA_SERVIDOR)))));
      return c;
    }

    Json motivo = entrada(r, T(tx::RESPOSTA_MOTIVO));
    auto eh = [&](int texto) {
      return motivo.is_string() && motivo.get<std::string>() == T(texto);
    };
    if (!eh(tx::MOTIVO_BANCO_INEXISTENTE)) {
      Json msg = entrada(r, T(tx::CHAVE_MENSAGEM));
      log(F<tx::CONEXAO_FALHOU>(verdade(msg) ? valor_de(msg) : valor_de(motivo)));
    }

    bool testar_de_novo = false;
    if (eh(tx::MOTIVO_BANCO_INEXISTENTE)) {
      if (!verdade(entrada(r, T(tx::RESPOSTA_PODE_CRIAR)))) {
        log("O usuário " + valor_texto(c, USUARIO) +
            " não tem permissão para criar bancos (CREATEDB). Crie o banco " +
            valor_texto(c, BANCO) + " no servidor ou use outro usuário.");
      } else if (sim_nao(F<tx::CRIAR_BANCO_AGORA>(valor_texto(c, BANCO)), true)) {
        Json rc =
            helper(Json{{T(tx::PEDIDO_ACAO), T(tx::ACAO_CRIAR_BANCO)}, {T(tx::PEDIDO_CONEXAO), c}});
        if (verdade(entrada(rc, "ok"))) {
          log(F<tx::BANCO_CRIADO>(valor_texto(c, BANCO)));
          testar_de_novo = true;
        } else {
          log(F<tx::BANCO_NAO_CRIADO>(valor_de(entrada(rc, T(tx::CHAVE_MENSAGEM)))));
        }
      }
    } else if (eh(tx::MOTIVO_SERVIDOR_INACESSIVEL)) {
      log(F<tx::SERVIDOR_INACESSIVEL>(valor_texto(c, HOST), valor_texto(c, PORTA)));
    } else if (eh(tx::MOTIVO_SENHA_RECUSADA)) {
      log(T(tx::SENHA_RECUSADA));
      const auto& locais = K().HOSTS_LOCAIS;
      std::string host = valor_texto(c, HOST);
      std::string usuario = valor_texto(c, USUARIO);
      if (!eh_windows() && !auto_ &&
          std::find(locais.begin(), locais.end(), host) != locais.end() &&
          procurar_programa(T(tx::PROGRAMA_PSQL)) &&
          sim_nao(formatar("Definir agora a senha do usuário %s pelo usuário postgres do sistema "
                           "(sudo)?",
                           {usuario}),
                  false)) {
        std::string s = ler_senha(F<tx::NOVA_SENHA_USUARIO>(usuario), true);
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

    int op = escolher(
        T(tx::PERGUNTA_O_QUE_FAZER),
        {T(tx::OPCAO_CORRIGIR_DADOS), T(tx::OPCAO_GRAVAR_SEM_TESTE), T(tx::OPCAO_PULAR_BANCO)},
        auto_ ? 3 : 1);
    if (op == 2) {
      c[T(tx::CHAVE_TESTADA)] = false;
      return c;
    }
    if (op == 3) return nullptr;
    c[SENHA] = nullptr;
    perguntar_dados = true;
  }
}

}  // namespace trelm
