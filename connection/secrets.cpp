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

// Os membros de uma tabela saem na ordem em que o arquivo os escreve (o leitor os guarda por nome).
Json para_json(const toml::node& n) {
  if (auto t = n.as_table()) {
    std::vector<std::pair<const toml::key*, const toml::node*>> membros;
    for (const auto& [k, v] : *t) membros.emplace_back(&k, &v);
    std::stable_sort(membros.begin(), membros.end(), [](const auto& a, const auto& b) {
      const auto &pa = a.first->source().begin, &pb = b.first->source().begin;
      return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
    });
    Json o = Json::object();
    for (const auto& [k, v] : membros) o[std::string(k->str())] = para_json(*v);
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
  throw Abortar(formatar_texto<tx::SECRETS_NAO_REESCRITO>(texto_caminho(p), motivo, linha, coluna,
                                                          linha_de(texto, linha)));
}

// O que o leitor de TOML achou de errado, em português (ele descreve o erro em inglês).
std::string motivo_toml(const toml::parse_error& e) {
  const std::string d(e.description());
  const bool duas_vezes =
      d.find("redefin") != std::string::npos || d.find("already") != std::string::npos;
  return texto_tabela(duas_vezes ? tx::SECRETS_DEFINIDA_DUAS_VEZES : tx::SECRETS_ERRO_DE_SINTAXE);
}

std::string mensagem_de(const std::exception& e) {
  if (auto f = dynamic_cast<const fs::filesystem_error*>(&e)) {
    std::string m = f->code().message();
    if (!f->path1().empty()) m += " (" + texto_caminho(f->path1()) + ")";
    return m;
  }
  if (auto s = dynamic_cast<const std::system_error*>(&e)) return s->code().message();
  if (auto p = dynamic_cast<const toml::parse_error*>(&e))
    return formatar_texto<tx::SECRETS_MOTIVO_NA_LINHA>(motivo_toml(*p), p->source().begin.line);
  return e.what();
}

// A tabela connections.postgresql de um documento, ou nenhuma.
const toml::table* tabela_conexao(const toml::table& doc) {
  const toml::table* externa = doc[texto_tabela(tx::TOML_CONNECTIONS)].as_table();
  return externa ? (*externa)[texto_tabela(tx::NOME_SERVICO_PG)].as_table() : nullptr;
}

// O corpo da tabela da conexão que a gravação escreve.
std::vector<std::string> linhas_da_conexao(const Conexao& c) {
  std::vector<std::string> novas{texto_tabela(tx::LINHA_DIALETO)};
  if (c.driver && !c.driver->empty())
    novas.push_back(formatar_texto<tx::LINHA_DRIVER>(toml_str(*c.driver)));
  for (const auto& [chave, campo] : CAMPOS_GRAVADOS)
    novas.push_back(formatar_texto<tx::LINHA_CHAVE>(texto_tabela(chave), toml_str(c.*campo)));
  return novas;
}

// Um texto gravado tem de ser TOML e trazer, na tabela da conexão, os valores de `c`.
void conferir_texto(std::string_view bytes, const Conexao& c) {
  toml::table doc = toml::parse(sem_bom(bytes));
  const toml::table* t = tabela_conexao(doc);
  if (!t) throw ErroValor(texto_tabela(tx::SECRETS_VALORES_DIFERENTES));
  for (const auto& [chave, campo] : CAMPOS_GRAVADOS) {
    auto lido = (*t)[texto_tabela(chave)].value<std::string>();
    if (!lido || *lido != c.*campo) throw ErroValor(texto_tabela(tx::SECRETS_VALORES_DIFERENTES));
  }
}

struct Local {
  std::size_t linha, coluna;
  std::string motivo;
};

// Onde e como está escrita a conexão que a reescrita por linhas não sabe trocar: connections ou
// a tabela da conexão que não são tabelas, tabelas entre chaves, um cabeçalho com aspas ou
// espaços, chaves com pontos.
Local forma_nao_reescrita(const toml::table& doc, std::string_view texto) {
  auto em = [](const toml::node& n, std::string motivo) {
    return Local{n.source().begin.line, n.source().begin.column, std::move(motivo)};
  };
  const std::string& secao = texto_tabela(tx::SECAO_CONEXAO);
  const std::string cabecalho = formatar_texto<tx::CABECALHO_TABELA>(secao);
  const toml::node* externa = doc.get(texto_tabela(tx::TOML_CONNECTIONS));
  if (!externa) return {1, 1, formatar_texto<tx::SECRETS_FORMA_NAO_REESCRITA>(secao)};
  const std::string& nome_externa = texto_tabela(tx::TOML_CONNECTIONS);
  if (!externa->is_table())
    return em(*externa, formatar_texto<tx::SECRETS_NAO_E_TABELA>(nome_externa, cabecalho));
  if (externa->as_table()->is_inline())
    return em(*externa, formatar_texto<tx::SECRETS_TABELA_EM_LINHA>(nome_externa, cabecalho));
  const toml::node* pg = externa->as_table()->get(texto_tabela(tx::NOME_SERVICO_PG));
  if (!pg) return em(*externa, formatar_texto<tx::SECRETS_FORMA_NAO_REESCRITA>(secao));
  if (!pg->is_table()) return em(*pg, formatar_texto<tx::SECRETS_NAO_E_TABELA>(secao, cabecalho));
  if (pg->as_table()->is_inline())
    return em(*pg, formatar_texto<tx::SECRETS_TABELA_EM_LINHA>(secao, cabecalho));
  const std::string linha = aparar(linha_de(texto, pg->source().begin.line));
  if (linha.starts_with('['))
    return em(*pg, formatar_texto<tx::SECRETS_CABECALHO_DIFERENTE>(secao, cabecalho));
  return em(*pg, formatar_texto<tx::SECRETS_CHAVES_COM_PONTOS>(secao, cabecalho));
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
    throw Abortar(formatar_texto<tx::SECRETS_ILEGIVEL>(texto_caminho(caminho), mensagem_de(e)));
  }
  if (decodificar(bytes) != bytes)
    throw Abortar(formatar_texto<tx::SECRETS_NAO_E_TEXTO>(texto_caminho(caminho),
                                                          texto_tabela(tx::CODIFICACAO)));
  const std::string_view texto = sem_bom(bytes);
  toml::table doc;
  try {
    doc = toml::parse(texto);
  } catch (const toml::parse_error& e) {
    secrets_invalido(caminho, texto, e.source().begin.line, e.source().begin.column,
                     motivo_toml(e));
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
                         formatar_texto<tx::SECRETS_VALOR_EM_LINHAS>(std::string(chave.str())));
    }
  // A reescrita ensaiada no próprio texto: uma forma válida do TOML que ela não sabe trocar daria
  // um arquivo inválido ou sem a conexão, e isso só se veria depois do teste da conexão.
  const Conexao ensaio{"h", "1", "b", "u", "s", std::nullopt, false};
  try {
    conferir_texto(
        substituir_secao(texto, texto_tabela(tx::SECAO_CONEXAO), linhas_da_conexao(ensaio)),
        ensaio);
  } catch (const std::exception&) {
    const Local l = forma_nao_reescrita(doc, texto);
    secrets_invalido(caminho, texto, l.linha, l.coluna, l.motivo);
  }
}

Json ler_tabela_conexao(const fs::path& raiz) {
  try {
    std::string bytes = ler_bytes(arquivo_de_fato(caminho_secrets(raiz)));
    toml::table doc = toml::parse(sem_bom(bytes));
    if (const toml::table* t = tabela_conexao(doc)) return para_json(*t);
  } catch (const std::exception&) {
    // arquivo ausente, ilegível, que não é TOML ou um link recusado: a etapa da conexão usa os
    // outros padrões
  }
  return Json::object();
}

Conexao ler_conexao_secrets(const fs::path& raiz) {
  // Um valor que não é texto (a porta como número, por exemplo) vira o texto do JSON dele.
  const Json t = ler_tabela_conexao(raiz);
  Conexao c;
  for (const auto& [chave, campo] : CAMPOS_GRAVADOS) c.*campo = valor_texto(t, texto_tabela(chave));
  if (std::string driver = valor_texto(t, texto_tabela(tx::CHAVE_DRIVER)); !driver.empty())
    c.driver = driver;
  return c;
}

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
        throw ErroValor(formatar_texto<tx::SECRETS_NAO_E_TEXTO_CURTO>(
            texto_caminho(alvo), texto_tabela(tx::CODIFICACAO)));
    }
    // A marca de ordem de bytes volta ao começo do arquivo reescrito, como estava.
    const std::string_view bom = texto.size() > sem_bom(texto).size() ? BOM : std::string_view();
    texto.erase(0, bom.size());

    std::string novo = std::string(bom) + substituir_secao(texto, texto_tabela(tx::SECAO_CONEXAO),
                                                           linhas_da_conexao(c));

    // O novo fica ao lado do arquivo de fato (a troca é atômica só na mesma pasta), com o dono e o
    // grupo dele, ou da pasta quando ele ainda não existe.
    ArquivoProvisorio provisorio(alvo, texto_tabela(tx::SUFIXO_PROVISORIO), !eh_windows());
    provisorio.escrever(novo);
    provisorio.dono_de(op::existe(alvo) ? alvo : alvo.parent_path());
    provisorio.fechar();
    try {
      conferir_texto(ler_bytes(provisorio.caminho()), c);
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
