// O arquivo de segredos do Trelm (TOML na pasta do Streamlit): leitura da tabela da conexão e
// gravação que troca só essa tabela, conferida antes de substituir o arquivo anterior.
#include <algorithm>  // find nas CHAVES_CONEXAO
#include <fstream>
#include <iterator>
#include <sstream>
#include <toml++/toml.h>  // leitor de TOML 1.0; a escrita é a reescrita por linhas de toml.cpp

#include "core/arquivos.h"  // toda escrita passa pela costura das operações de arquivo
#include "core/gravacao.h"
#include "core/confianca.h"  // um link no lugar do arquivo só é seguido por um caminho confiável
#include "core/pastas.h"  // a .streamlit que é um link, recusada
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

constexpr std::string_view BOM = "\xEF\xBB\xBF";

// O texto sem a marca de ordem de bytes do começo, que o UTF-8 permite e o leitor de TOML não.
std::string_view sem_bom(std::string_view s) {
  return s.substr(0, BOM.size()) == BOM ? s.substr(BOM.size()) : s;
}

bool eh_link_simbolico(const fs::path& p) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(p, ec)) && !ec;
}

// O arquivo de fato: um link (o arquivo de segredos guardado noutro lugar) é seguido até o fim,
// para que a reescrita troque o alvo, e o link fique como está.
// Só links simbólicos de verdade são seguidos; outro ponto de reparação do Windows (uma junção, um
// arquivo de nuvem) ou um link que não se lê fica como está e é substituído no lugar. Um alvo
// relativo é resolvido pela pasta real do link, como o sistema faria.
// O link só é seguido quando ele e cada entrada até o destino são de quem roda ou do root e nenhuma
// outra conta os troca: senão ela faria o instalador ler (e mostrar) ou reescrever um arquivo que
// não é dela. Aí o arquivo é recusado antes de ser lido.
fs::path arquivo_de_fato(fs::path p) {
  if (eh_link_simbolico(p))
    if (auto r = confianca::primeira_recusa(p))
      throw Abortar(formatar_texto<tx::SECRETS_LINK_RECUSADO>(
          texto_caminho(p), texto_caminho(r->caminho), r->dono, r->modo));
  for (int saltos = 0; saltos < 40; ++saltos) {
    std::error_code ec;
    if (!eh_link_simbolico(p)) break;
    fs::path alvo = fs::read_symlink(p, ec);
    if (ec) break;
    if (alvo.is_relative()) {
      fs::path pasta = fs::weakly_canonical(p.parent_path(), ec);
      if (ec) break;
      alvo = pasta / alvo;
    }
    p = alvo.lexically_normal();
  }
  return p;
}

// A linha `n` (a partir de 1) de um texto, sem a quebra.
std::string linha_de(std::string_view texto, std::size_t n) {
  std::vector<std::string> linhas = dividir_linhas(texto);
  return n >= 1 && n <= linhas.size() ? linhas[n - 1] : std::string();
}

[[noreturn]] void secrets_invalido(const fs::path& p, std::string_view texto, std::size_t linha,
                                   std::size_t coluna, const std::string& motivo) {
  throw Abortar(
      formatar("O arquivo de segredos %s não pode ser reescrito: %s na linha %d, coluna "
               "%d (\"%s\"). Corrija ou apague o arquivo e rode o instalador de novo.",
               {texto_caminho(p), motivo, linha, coluna, linha_de(texto, linha)}));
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

void conferir_secrets(const fs::path& raiz) {
  // O arquivo que a gravação reescreveria: um link é seguido, e um alvo que ainda não existe (ou
  // que não é arquivo) não tem o que conferir aqui.
  const fs::path caminho = arquivo_de_fato(caminho_secrets(raiz));
  if (!op::eh_arquivo(caminho)) return;
  std::string bytes;
  try {
    bytes = ler_bytes(caminho);
  } catch (const std::exception& e) {
    throw Abortar(formatar("O arquivo de segredos %s não pode ser lido: %s.",
                           {texto_caminho(caminho), mensagem_de(e)}));
  }
  if (decodificar(bytes) != bytes)
    throw Abortar(
        formatar("O arquivo de segredos %s não é texto %s. Corrija ou apague o arquivo "
                 "e rode o instalador de novo.",
                 {texto_caminho(caminho), texto_tabela(tx::CODIFICACAO)}));
  const std::string_view texto = sem_bom(bytes);
  toml::table doc;
  try {
    doc = toml::parse(texto);
  } catch (const toml::parse_error& e) {
    const std::string d(e.description());
    const bool duas_vezes =
        d.find("redefin") != std::string::npos || d.find("already") != std::string::npos;
    secrets_invalido(
        caminho, texto, e.source().begin.line, e.source().begin.column,
        duas_vezes ? "tabela ou chave definida duas vezes" : "erro de sintaxe do TOML");
  }
  // A reescrita troca as linhas das chaves da conexão uma a uma: um valor dessas chaves que ocupa
  // mais de uma linha (uma cadeia com três aspas) ficaria partido.
  if (const toml::table* t = tabela_conexao(doc))
    for (const auto& [chave, valor] : *t) {
      const auto& fonte = valor.source();
      const auto& chaves = constantes().CHAVES_CONEXAO;
      if (fonte.begin.line != fonte.end.line &&
          std::find(chaves.begin(), chaves.end(), std::string(chave.str())) != chaves.end())
        secrets_invalido(caminho, texto, fonte.begin.line, fonte.begin.column,
                         "o valor de " + std::string(chave.str()) + " ocupa mais de uma linha");
    }
}

Conexao ler_conexao_secrets(const fs::path& raiz) {
  Conexao c;
  try {
    std::string bytes = ler_bytes(arquivo_de_fato(caminho_secrets(raiz)));
    toml::table doc = toml::parse(sem_bom(bytes));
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
    // arquivo ausente, ilegível, que não é TOML ou um link recusado: a etapa da conexão usa os
    // outros padrões
  }
  return c;
}

namespace {

void conferir(const fs::path& provisorio, const Conexao& c) {
  const std::string bytes = ler_bytes(provisorio);
  toml::table doc = toml::parse(sem_bom(bytes));
  const toml::table* t = tabela_conexao(doc);
  if (!t) throw ErroValor(texto_tabela(tx::SECRETS_VALORES_DIFERENTES));
  for (const auto& [chave, campo] : CAMPOS_GRAVADOS) {
    auto lido = (*t)[texto_tabela(chave)].value<std::string>();
    if (!lido || *lido != c.*campo) throw ErroValor(texto_tabela(tx::SECRETS_VALORES_DIFERENTES));
  }
}

}  // namespace

void gravar_secrets(const fs::path& raiz, const Conexao& c) {
  try {
    fs::path caminho = caminho_secrets(raiz);
    // Uma .streamlit que é um link levaria a senha para onde ele aponta.
    op::exigir_pasta_de_trabalho(caminho.parent_path(), true);
    const fs::path alvo = arquivo_de_fato(caminho);
    std::string texto;
    if (op::eh_arquivo(alvo)) {
      texto = ler_bytes(alvo);
      if (decodificar(texto) != texto)
        throw ErroValor(texto_caminho(alvo) + " não é texto " + texto_tabela(tx::CODIFICACAO));
    }
    // A marca de ordem de bytes volta ao começo do arquivo reescrito, como estava.
    const std::string_view bom = texto.size() > sem_bom(texto).size() ? BOM : std::string_view();
    texto.erase(0, bom.size());

    std::vector<std::string> novas{texto_tabela(tx::LINHA_DIALETO)};
    if (c.driver && !c.driver->empty())
      novas.push_back(formatar_texto<tx::LINHA_DRIVER>(toml_str(*c.driver)));
    for (const auto& [chave, campo] : CAMPOS_GRAVADOS)
      novas.push_back(formatar_texto<tx::LINHA_CHAVE>(texto_tabela(chave), toml_str(c.*campo)));
    std::string novo =
        std::string(bom) + substituir_secao(texto, texto_tabela(tx::SECAO_CONEXAO), novas);

    // O novo fica ao lado do arquivo de fato (a troca é atômica só na mesma pasta), com o dono e o
    // grupo dele, ou da pasta quando ele ainda não existe.
    ArquivoProvisorio provisorio(alvo, texto_tabela(tx::SUFIXO_PROVISORIO), !eh_windows());
    provisorio.escrever(novo);
    provisorio.dono_de(op::existe(alvo) ? alvo : alvo.parent_path());
    provisorio.fechar();
    try {
      conferir(provisorio.caminho(), c);
    } catch (const std::exception& e) {
      provisorio.descartar();
      throw Abortar(formatar_texto<tx::SECRETS_NAO_GRAVADO>(mensagem_de(e)));
    }

    // A cópia fica junto do arquivo de fato: a senha antiga não vai para outra pasta.
    fs::path copia = com_sufixo(alvo, texto_tabela(tx::SUFIXO_COPIA_SECRETS));
    if (!texto.empty()) {
      op::copiar_arquivo(alvo, copia);  // conteúdo, modo e hora
      copiar_dono(alvo, copia);
    }
    provisorio.colocar_no_lugar();
    if (!eh_windows()) {
      op::restringir_ao_dono(alvo);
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
