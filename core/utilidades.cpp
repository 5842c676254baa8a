// Testes do sistema e utilidades pequenas: rótulo do sistema, árvore de desenvolvimento, leitura
// tolerante de JSON, versões comparáveis, caminhos em UTF-8 e o interpretador que nos roda.
#include <fstream>   // ler_json
#include <iterator>  // istreambuf_iterator

#include "core/tabela.h"
#include "core/unicode.h"
#include "core/utilidades.h"

namespace trelm {

bool eh_windows() {
#ifdef _WIN32
  return true;
#else
  return false;
#endif
}

const std::string& so_atual() { return texto_tabela(eh_windows() ? tx::SO_WINDOWS : tx::SO_LINUX); }

bool eh_pasta_dev(const fs::path& raiz) {
  std::error_code ec;
  if (fs::is_regular_file(raiz / caminho_de(texto_tabela(tx::MARCADOR_DEV)), ec)) return true;
  fs::path pasta = raiz / caminho_de(texto_tabela(tx::DEV_PASTA_1)) /
                   caminho_de(texto_tabela(tx::PASTA_SKILLS)) /
                   caminho_de(texto_tabela(tx::DEV_PASTA_2));
  return fs::is_directory(pasta, ec);
}

std::optional<fs::path> ambiente_virtual_de(const std::string& py) {
  // Onde o próprio Python procura: ao lado do executável ou uma pasta acima (bin/, Scripts\).
  const fs::path pasta = caminho_de(py).parent_path();
  const fs::path arquivo = caminho_de(texto_tabela(tx::ARQUIVO_PYVENV));
  std::error_code ec;
  for (const fs::path& p : {pasta, pasta.parent_path()})
    if (!p.empty() && fs::is_regular_file(p / arquivo, ec)) return p;
  return std::nullopt;
}

Json ler_json(const fs::path& caminho) {
  try {
    std::ifstream f(caminho, std::ios::binary);
    if (!f) return nullptr;
    std::string conteudo((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (f.bad()) return nullptr;  // uma pasta abre, mas não se lê
    // Como json.loads do Python: a marca de ordem de bytes no começo não é JSON.
    if (conteudo.rfind("\xEF\xBB\xBF", 0) == 0) return nullptr;
    // O analisador recusa UTF-8 inválido dentro dos textos, como a decodificação do Python.
    Json j = Json::parse(conteudo, nullptr, false);
    if (j.is_discarded()) return nullptr;
    return j;
  } catch (const std::exception&) {
    return nullptr;
  }
}

Versao versao_tupla(std::string_view v) {
  static const Regex numero(texto_tabela(tx::REGEX_NUMERO_VERSAO));
  Versao r;
  for (std::string& n : numero.todos(v)) {
    std::size_t zeros = n.find_first_not_of('0');
    r.numeros.push_back(zeros == std::string::npos ? "0" : n.substr(zeros));
  }
  if (r.numeros.empty()) r.numeros.push_back("0");
  return r;
}

std::strong_ordering Versao::operator<=>(const Versao& o) const {
  std::size_t n = std::min(numeros.size(), o.numeros.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& a = numeros[i];
    const std::string& b = o.numeros[i];
    // Sem zeros à esquerda, o número mais longo é o maior; do mesmo tamanho, vale o texto.
    if (a.size() != b.size()) return a.size() <=> b.size();
    if (int c = a.compare(b); c != 0) return c <=> 0;
  }
  return numeros.size() <=> o.numeros.size();
}

std::string texto_caminho(const fs::path& p) {
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

fs::path caminho_de(std::string_view utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

namespace {
InterpretadorAtual g_interpretador;
std::string g_modulo;
}  // namespace

const InterpretadorAtual& interpretador_atual() { return g_interpretador; }

void definir_interpretador_atual(InterpretadorAtual i) { g_interpretador = std::move(i); }

const std::string& arquivo_do_modulo() { return g_modulo; }

void definir_arquivo_do_modulo(std::string p) { g_modulo = std::move(p); }

}  // namespace trelm
