// O arquivo de segredos do Trelm (TOML na pasta do Streamlit): leitura da tabela da conexão e
// gravação que troca só essa tabela, conferida antes de substituir o arquivo anterior.
#include <fstream>
#include <iterator>
#include <sstream>
#include <toml++/toml.h>  // leitor de TOML 1.0; a escrita é a reescrita por linhas de toml.cpp

#include "core/arquivos.h"  // toda escrita passa pela costura das operações de arquivo
#include "core/gravacao.h"
#include "connection/conexao.h"
#include "core/tabela.h"
#include "core/formato.h"
#include "core/unicode.h"
#include "core/registro.h"
#include "core/utilidades.h"

namespace trelm {

namespace {

// As chaves de host a senha e o campo de cada uma, na ordem em que vão para o arquivo.
struct CampoGravado {
  int chave;
  std::string Conexao::*campo;
};
constexpr CampoGravado CAMPOS_GRAVADOS[] = {{tx::CHAVE_HOST, &Conexao::host},
                                            {tx::CHAVE_PORTA, &Conexao::porta},
                                            {tx::CHAVE_BANCO, &Conexao::banco},
                                            {tx::CHAVE_USUARIO, &Conexao::usuario},
                                            {tx::CHAVE_SENHA, &Conexao::senha}};

fs::path caminho_secrets(const fs::path& raiz) {
  return raiz / caminho_de(constantes().PASTAS_STREAMLIT.at(0)) /
         caminho_de(texto_tabela(tx::ARQUIVO_SECRETS));
}

fs::path com_sufixo(const fs::path& p, const std::string& sufixo) {
  fs::path r = p;
  r += caminho_de(sufixo);
  return r;
}

std::string ler_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f)
    throw fs::filesystem_error("", p, std::make_error_code(std::errc::no_such_file_or_directory));
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) throw fs::filesystem_error("", p, std::make_error_code(std::errc::io_error));
  return s;
}

Json para_json(const toml::node& n) {
  if (auto t = n.as_table()) {
    Json o = Json::object();
    for (const auto& [k, v] : *t) o[std::string(k.str())] = para_json(v);
    return o;
  }
  if (auto a = n.as_array()) {
    Json l = Json::array();
    for (const auto& v : *a) l.push_back(para_json(v));
    return l;
  }
  if (auto s = n.as_string()) return s->get();
  if (auto i = n.as_integer()) return i->get();
  if (auto d = n.as_floating_point()) return d->get();
  if (auto b = n.as_boolean()) return b->get();
  std::ostringstream o;  // datas e horas: a forma em que o TOML as escreve
  n.visit([&](const auto& v) { o << v; });
  return o.str();
}

// A tabela connections.postgresql de um documento, ou nenhuma.
const toml::table* tabela_conexao(const toml::table& doc) {
  const toml::table* externa = doc[texto_tabela(tx::TOML_CONNECTIONS)].as_table();
  return externa ? (*externa)[texto_tabela(tx::NOME_SERVICO_PG)].as_table() : nullptr;
}

}  // namespace

std::string texto_json(const Json& v) {
  if (v.is_null() || v.is_discarded()) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump();
}

std::string valor_texto(const Json& c, const std::string& chave) {
  if (!c.is_object() || !c.contains(chave)) return "";
  return texto_json(c[chave]);
}

Conexao ler_conexao_secrets(const fs::path& raiz) {
  Conexao c;
  try {
    std::string bytes = ler_bytes(caminho_secrets(raiz));
    toml::table doc = toml::parse(bytes);
    if (const toml::table* t = tabela_conexao(doc)) {
      // Um valor que não é texto (a porta como número, por exemplo) vira o texto do JSON dele.
      auto texto = [&](int chave) {
        const toml::node* n = t->get(texto_tabela(chave));
        return n ? texto_json(para_json(*n)) : std::string();
      };
      for (const auto& [chave, campo] : CAMPOS_GRAVADOS) c.*campo = texto(chave);
      if (std::string driver = texto(tx::CHAVE_DRIVER); !driver.empty()) c.driver = driver;
    }
  } catch (const std::exception&) {
    // arquivo ausente, ilegível ou que não é TOML: a etapa da conexão usa os outros padrões
  }
  return c;
}

namespace {

void conferir(const fs::path& provisorio, const Conexao& c) {
  toml::table doc = toml::parse(ler_bytes(provisorio));
  const toml::table* t = tabela_conexao(doc);
  if (!t) throw ErroValor(texto_tabela(tx::SECRETS_VALORES_DIFERENTES));
  for (const auto& [chave, campo] : CAMPOS_GRAVADOS) {
    auto lido = (*t)[texto_tabela(chave)].value<std::string>();
    if (!lido || *lido != c.*campo) throw ErroValor(texto_tabela(tx::SECRETS_VALORES_DIFERENTES));
  }
}

std::string mensagem_de(const std::exception& e) {
  if (auto f = dynamic_cast<const fs::filesystem_error*>(&e)) {
    std::string m = f->code().message();
    if (!f->path1().empty()) m += " (" + texto_caminho(f->path1()) + ")";
    return m;
  }
  if (auto s = dynamic_cast<const std::system_error*>(&e)) return s->code().message();
  if (auto p = dynamic_cast<const toml::parse_error*>(&e)) return std::string(p->description());
  return e.what();
}

}  // namespace

void gravar_secrets(const fs::path& raiz, const Conexao& c) {
  try {
    fs::path caminho = caminho_secrets(raiz);
    op::criar_pastas(caminho.parent_path());
    std::string texto;
    if (op::eh_arquivo(caminho)) {
      texto = ler_bytes(caminho);
      if (decodificar(texto) != texto)
        throw ErroValor(texto_caminho(caminho) + " não é texto " + texto_tabela(tx::CODIFICACAO));
    }

    std::vector<std::string> novas{texto_tabela(tx::LINHA_DIALETO)};
    if (c.driver && !c.driver->empty())
      novas.push_back(formatar_texto<tx::LINHA_DRIVER>(toml_str(*c.driver)));
    for (const auto& [chave, campo] : CAMPOS_GRAVADOS)
      novas.push_back(formatar_texto<tx::LINHA_CHAVE>(texto_tabela(chave), toml_str(c.*campo)));
    std::string novo = substituir_secao(texto, texto_tabela(tx::SECAO_CONEXAO), novas);

    ArquivoProvisorio provisorio(caminho, texto_tabela(tx::SUFIXO_PROVISORIO), !eh_windows());
    provisorio.escrever(novo);
    provisorio.fechar();
    try {
      conferir(provisorio.caminho(), c);
    } catch (const std::exception& e) {
      provisorio.descartar();
      throw Abortar(formatar_texto<tx::SECRETS_NAO_GRAVADO>(mensagem_de(e)));
    }

    fs::path copia = com_sufixo(caminho, texto_tabela(tx::SUFIXO_COPIA_SECRETS));
    if (!texto.empty()) op::copiar_arquivo(caminho, copia);  // conteúdo, modo e hora
    provisorio.colocar_no_lugar();
    if (!eh_windows()) {
      op::restringir_ao_dono(caminho);
      if (op::existe(copia)) op::restringir_ao_dono(copia);
    }
    log(formatar_texto<tx::SECRETS_GRAVADO>(
        texto_caminho(caminho), texto.empty() ? "" : texto_tabela(tx::SECRETS_COM_COPIA)));
  } catch (const Abortar&) {
    throw;
  } catch (const std::exception& e) {
    throw Abortar(formatar_texto<tx::SECRETS_NAO_GRAVADO>(mensagem_de(e)));
  }
}

}  // namespace trelm
