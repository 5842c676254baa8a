// Skills do pacote: cada arquivo .zip da pasta de skills traz uma ou mais skills (uma árvore
// marcada pelo descritor); cada uma vai para <raiz>/skills/<nome>, a anterior copiada antes
// para o backup da atualização, e as novas ganham um membro no registro JSON, trocado inteiro.
#include <pcre2.h>
#include <zip.h>

#include <algorithm>  // sort
#include <fstream>    // gravação das entradas
#include <memory>

#include "core/arquivos.h"
#include "core/pastas.h"    // a pasta de skills que é um link é recusada
#include "core/gravacao.h"  // o registro trocado de uma vez
#include "install/transacao.h"
#include "core/tabela.h"
#include "core/formato.h"
#include "core/unicode.h"
#include "core/registro.h"
#include "core/processos.h"
#include "core/utilidades.h"

namespace trelm {

std::string substituir_regex(std::string_view padrao, std::string_view texto,
                             std::string_view por) {
  int erro = 0;
  PCRE2_SIZE pos = 0;
  std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> re(
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(padrao.data()), padrao.size(),
                    PCRE2_UTF | PCRE2_UCP, &erro, &pos, nullptr),
      &pcre2_code_free);
  if (!re) throw ErroValor("expressão regular inválida: " + std::string(padrao));
  std::string saida(texto.size() * 2 + 64, '\0');
  for (;;) {
    PCRE2_SIZE tam = saida.size();
    int rc = pcre2_substitute(
        re.get(), reinterpret_cast<PCRE2_SPTR>(texto.data()), texto.size(), 0,
        PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_LITERAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH,
        nullptr, nullptr, reinterpret_cast<PCRE2_SPTR>(por.data()), por.size(),
        reinterpret_cast<PCRE2_UCHAR*>(saida.data()), &tam);
    if (rc == PCRE2_ERROR_NOMEMORY) {
      saida.resize(tam + 1);
      continue;
    }
    if (rc < 0) throw ErroValor("falha ao aplicar a expressão regular: " + std::string(padrao));
    saida.resize(tam);
    return saida;
  }
}

namespace {

// Os primeiros n caracteres (pontos de código) de um texto UTF-8.
std::string prefixo_chars(const std::string& s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t c = 0; i < s.size() && c < n; ++c) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(0, i);
}

// O texto sem os últimos n caracteres.
std::string sem_ultimos_chars(const std::string& s, std::size_t n) {
  std::size_t i = s.size();
  for (std::size_t c = 0; i > 0 && c < n; ++c) {
    --i;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  }
  return s.substr(0, i);
}

std::string aparar_de(std::string s, std::string_view chars) {
  auto a = s.find_first_not_of(chars);
  if (a == std::string::npos) return "";
  auto b = s.find_last_not_of(chars);
  return s.substr(a, b - a + 1);
}

// Um nome de pasta de skill tem de ser um só componente, direto dentro da pasta de skills.
bool componente_valido(const std::string& nome) {
  if (nome.empty() || nome == "." || nome == "..") return false;
  if (nome.find_first_of(eh_windows() ? "/\\:" : "/") != std::string::npos) return false;
  fs::path p = caminho_de(nome);
  return !p.has_root_path() && p.filename() == p;
}

struct Zip {
  zip_t* z = nullptr;
  ~Zip() {
    if (z) zip_discard(z);
  }
};

[[noreturn]] void falha_zip(const fs::path& arq, zip_error_t* e) {
  throw std::runtime_error(texto_caminho(arq) + ": " + zip_error_strerror(e));
}

// Lê a entrada `i` inteira, ou a manda em blocos para `destino`.
template <class Destino>
void ler_entrada(zip_t* z, zip_uint64_t i, const fs::path& arq, Destino&& destino) {
  falhas::ponto("ler_zip", arq);
  zip_file_t* f = zip_fopen_index(z, i, 0);
  if (!f) falha_zip(arq, zip_get_error(z));
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> guarda(f, &zip_fclose);
  char buf[1 << 16];
  for (;;) {
    zip_int64_t n = zip_fread(f, buf, sizeof buf);
    if (n < 0) falha_zip(arq, zip_file_get_error(f));
    if (n == 0) return;
    destino(buf, static_cast<std::size_t>(n));
  }
}

void gravar_entrada(zip_t* z, zip_uint64_t i, const fs::path& arq, const fs::path& alvo) {
  falhas::ponto("escrever", alvo);
  std::ofstream out(alvo, std::ios::binary | std::ios::trunc);
  auto checar = [&] {
    if (!out)
      throw fs::filesystem_error("escrever", alvo,
                                 std::error_code(errno ? errno : EIO, std::generic_category()));
  };
  checar();
  ler_entrada(z, i, arq, [&](const char* p, std::size_t n) {
    out.write(p, static_cast<std::streamsize>(n));
    checar();
  });
  out.close();
  checar();
}

}  // namespace

std::string _nome_skill(std::string_view texto, std::string_view padrao) {
  std::string nome;
  Regex cabecalho("\\A(?s:" + texto_tabela(tx::REGEX_CABECALHO_SKILL) + ")");
  if (auto m = cabecalho.buscar(texto); m && m->size() > 1) {
    for (const auto& linha : dividir_linhas((*m)[1])) {
      if (!minusculas(aparar(linha)).starts_with(texto_tabela(tx::INICIO_LINHA_NOME_SKILL)))
        continue;
      auto dois_pontos = linha.find(':');
      if (dois_pontos != std::string::npos)
        nome = aparar_de(aparar(linha.substr(dois_pontos + 1)), "'\"");
      break;
    }
  }
  std::string base = nome.empty() ? std::string(padrao) : nome;
  std::string r = substituir_regex(texto_tabela(tx::REGEX_FORA_DO_NOME_SKILL), base, "-");
  r = prefixo_chars(minusculas(aparar_de(r, "-")), 64);
  return r.empty() ? std::string(padrao) : r;
}

namespace {

// Os arquivos .zip da pasta de skills do pacote, em ordem de nome; nenhum quando ela não existe.
std::vector<std::string> arquivos_de_skills(const fs::path& origem) {
  std::vector<std::string> zips;
  if (op::eh_pasta(origem))
    for (const auto& e : op::listar(origem))
      if (minusculas(e.nome).ends_with(texto_tabela(tx::SUFIXO_ARQUIVO_SKILL)))
        zips.push_back(e.nome);
  std::sort(zips.begin(), zips.end());
  return zips;
}

// Um arquivo .zip aberto e os nomes das entradas, com "/" no lugar de "\".
struct ZipDeSkills {
  Zip zip;
  std::vector<std::string> nomes;
};

void abrir_zip(const fs::path& caminho, ZipDeSkills& z) {
  falhas::ponto("abrir_zip", caminho);
  int erro = 0;
  z.zip.z = zip_open(texto_caminho(caminho).c_str(), ZIP_RDONLY, &erro);
  if (!z.zip.z) {
    zip_error_t e;
    zip_error_init_with_code(&e, erro);
    std::string msg = zip_error_strerror(&e);
    zip_error_fini(&e);
    throw std::runtime_error(texto_caminho(caminho) + ": " + msg);
  }
  zip_int64_t total = zip_get_num_entries(z.zip.z, 0);
  for (zip_int64_t i = 0; i < total; ++i) {
    const char* n = zip_get_name(z.zip.z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (!n) falha_zip(caminho, zip_get_error(z.zip.z));
    std::string s = n;
    std::replace(s.begin(), s.end(), '\\', '/');
    z.nomes.push_back(std::move(s));
  }
}

// As raízes das skills de um arquivo: o prefixo de cada descritor que não está numa pasta de
// metadados.
std::set<std::string> raizes_de_skills(const std::vector<std::string>& nomes) {
  const std::string& descritor = texto_tabela(tx::DESCRITOR_SKILL);
  std::set<std::string> raizes;
  for (const auto& n : nomes)
    if (n.ends_with(descritor) && !n.starts_with(texto_tabela(tx::PREFIXO_NAO_DESCRITOR)))
      raizes.insert(n.substr(0, n.rfind(descritor)));
  return raizes;
}

// Extrai a skill da raiz r do arquivo `arq` para <pasta_skills>/<nome>, com a anterior copiada
// antes para o backup. Devolve o nome, ou vazio quando ele não serve de nome de pasta.
std::string extrair_skill(const ZipDeSkills& z, const std::string& r, const std::string& arq,
                          const fs::path& caminho, const fs::path& pasta_skills,
                          const PastaBkp& pasta_bkp) {
  const std::string& descritor = texto_tabela(tx::DESCRITOR_SKILL);
  const std::vector<std::string>& nomes = z.nomes;
  // Como um leitor de zip que guarda por nome, vale a última entrada com esse nome.
  std::size_t idx = 0;
  for (std::size_t i = 0; i < nomes.size(); ++i)
    if (nomes[i] == r + descritor) idx = i;
  std::string bytes;
  ler_entrada(z.zip.z, idx, caminho, [&](const char* p, std::size_t n) { bytes.append(p, n); });

  std::string padrao = aparar_de(r, "/");
  padrao = padrao.substr(padrao.rfind('/') == std::string::npos ? 0 : padrao.rfind('/') + 1);
  if (padrao.empty()) padrao = sem_ultimos_chars(arq, 4);
  std::string nome = _nome_skill(decodificar(bytes), padrao);
  // Um nome que não é um componente só (vazio, "..", com separador) não tem pasta própria
  // dentro da pasta de skills: a skill é deixada de lado.
  if (!componente_valido(nome)) return "";
  const fs::path alvo_dir = pasta_skills / caminho_de(nome);

  // Um link no nome da skill sai ele mesmo: nem o backup nem a extração passam por ele.
  if (op::eh_link(alvo_dir)) {
    remover(alvo_dir);
  } else if (op::eh_pasta(alvo_dir)) {
    fs::path copia = pasta_bkp() / caminho_de(texto_tabela(tx::PASTA_SKILLS)) / caminho_de(nome);
    if (!op::existe(copia)) copiar_arvore(alvo_dir, copia);
    remover(alvo_dir);
  }
  const fs::path real_dir = op::resolver(alvo_dir);
  const auto dentro = real_dir.native() + fs::path::preferred_separator;

  for (std::size_t i = 0; i < nomes.size(); ++i) {
    const std::string& n = nomes[i];
    if (!n.starts_with(r) || n.ends_with('/')) continue;
    fs::path alvo = op::resolver(alvo_dir / caminho_de(n.substr(r.size())));
    // "", "." ou "x/..": a entrada é a própria pasta (da skill ou de dentro), não um arquivo.
    if (!alvo.has_filename() || alvo == real_dir) continue;
    if (!alvo.native().starts_with(dentro)) continue;
    op::criar_pastas(alvo.parent_path());
    gravar_entrada(z.zip.z, i, caminho, alvo);
  }
  return nome;
}

// Uma skill nova ganha no registro um membro ativo, vindo do pacote; as conhecidas ficam como
// estão.
void registrar_skill(Json& registro, const std::string& nome) {
  if (!registro.contains(nome))
    registro[nome] = Json{{texto_tabela(tx::CHAVE_SKILL_ATIVA), true},
                          {texto_tabela(tx::CHAVE_SKILL_ORIGENS),
                           Json::array({texto_tabela(tx::ORIGEM_SKILL_PACOTE)})}};
}

// O registro vai inteiro para um arquivo ao lado e só então troca o anterior: uma falha no meio
// não deixa um JSON cortado.
void gravar_registro(const fs::path& arq_cfg, const Json& registro) {
  ArquivoProvisorio novo(arq_cfg, texto_tabela(tx::SUFIXO_PROVISORIO), false);
  novo.escrever(registro.dump(2, ' ', false, Json::error_handler_t::replace));
  novo.colocar_no_lugar();
}

}  // namespace

void instalar_skills(const fs::path& extraido, const fs::path& raiz, const PastaBkp& pasta_bkp) {
  const fs::path origem = extraido / caminho_de(texto_tabela(tx::PASTA_SKILLS));
  const std::vector<std::string> zips = arquivos_de_skills(origem);
  if (zips.empty()) {
    log(texto_tabela(tx::SEM_SKILLS));
    return;
  }

  const fs::path pasta_skills = raiz / caminho_de(texto_tabela(tx::PASTA_SKILLS));
  op::exigir_pasta_de_trabalho(pasta_skills, true);
  const fs::path arq_cfg = pasta_skills / caminho_de(texto_tabela(tx::ARQUIVO_REGISTRO_SKILLS));
  Json registro = ler_json(arq_cfg);
  if (!registro.is_object()) registro = Json::object();
  std::vector<std::string> instaladas;

  for (const auto& arq : zips) {
    const fs::path caminho = origem / caminho_de(arq);
    ZipDeSkills z;
    abrir_zip(caminho, z);
    const std::set<std::string> raizes = raizes_de_skills(z.nomes);
    if (raizes.empty()) {
      log(formatar_texto<tx::ARQUIVO_SEM_SKILL>(arq));
      continue;
    }
    for (const auto& r : raizes) {
      const std::string nome = extrair_skill(z, r, arq, caminho, pasta_skills, pasta_bkp);
      if (nome.empty()) continue;
      registrar_skill(registro, nome);
      instaladas.push_back(nome);
    }
  }

  gravar_registro(arq_cfg, registro);
  std::string lista;
  for (const auto& n : instaladas) lista += (lista.empty() ? "" : ", ") + n;
  log(formatar_texto<tx::SKILLS_INSTALADAS>(
      instaladas.size(), instaladas.empty() ? texto_tabela(tx::NENHUMA_SKILL) : lista));
}

}  // namespace trelm
