// Reescrita do arquivo de segredos sem um gravador de TOML: a cadeia básica de um valor e a troca
// de uma tabela inteira por linhas novas. Funções puras, sem arquivos nem console.
#include <cctype>  // isalnum do escape das expressões
#include <string>

#include "connection/conexao.h"
#include "core/tabela.h"
#include "core/formato.h"
#include "core/unicode.h"

namespace trelm {

namespace {

// O ponto de código de uma quebra de linha Unicode fora do ASCII (NEL, LS, PS) que começa em
// v[i], ou 0. substituir_secao divide as linhas também nelas, então uma cadeia não pode trazê-las
// cruas: a leitura seguinte partiria ao meio a linha da senha.
int quebra_unicode(std::string_view v, std::size_t i) {
  if (v.substr(i, 2) == "\xC2\x85") return 0x85;
  if (v.substr(i, 3) == "\xE2\x80\xA8") return 0x2028;
  if (v.substr(i, 3) == "\xE2\x80\xA9") return 0x2029;
  return 0;
}

}  // namespace

std::string toml_str(std::string_view v) {
  std::string r = "\"";
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char ch = v[i];
    auto u = static_cast<unsigned char>(ch);
    if (ch == '\\') {
      r += "\\\\";
    } else if (ch == '"') {
      r += "\\\"";
    } else if (u < 32 || u == 127) {
      r += formatar_texto<tx::TOML_ESCAPE_UNICODE>(static_cast<int>(u));
    } else if (int q = quebra_unicode(v, i)) {
      r += formatar_texto<tx::TOML_ESCAPE_UNICODE>(q);
      i += q == 0x85 ? 1 : 2;  // o resto da sequência UTF-8
    } else {
      r += ch;  // bytes de UTF-8 (letras fora do ASCII) passam como estão
    }
  }
  return r + "\"";
}

namespace {

bool em_branco(const std::string& linha) { return aparar(linha).empty(); }

// Põe barra antes dos metacaracteres das expressões regulares (como re.escape do Python).
std::string escapar_regex(std::string_view s) {
  std::string r;
  for (char ch : s) {
    auto u = static_cast<unsigned char>(ch);
    if (u < 128 && !std::isalnum(u) && ch != '_') r += '\\';
    r += ch;
  }
  return r;
}

// Casamento no início da linha (re.match): a expressão vai ancorada.
bool casa_no_inicio(const Regex& re, const std::string& linha) {
  return re.buscar(linha).has_value();
}

std::string juntar(const std::vector<std::string>& linhas) {
  std::string r;
  for (const auto& l : linhas) {
    r += l;
    r += '\n';
  }
  return r;
}

}  // namespace

std::string substituir_secao(std::string_view texto, std::string_view secao,
                             const std::vector<std::string>& novas) {
  std::vector<std::string> linhas = dividir_linhas(texto);

  std::string nomes;
  for (const auto& c : constantes().CHAVES_CONEXAO) {
    if (!nomes.empty()) nomes += '|';
    nomes += c;
  }
  // \A ancora no começo da linha sem mudar o sentido das expressões da tabela.
  Regex re_cab("\\A(?:" + texto_tabela(tx::REGEX_CAB_INICIO) + escapar_regex(secao) +
               texto_tabela(tx::REGEX_CAB_FIM) + ")");
  Regex re_tabela("\\A(?:" + texto_tabela(tx::REGEX_TABELA) + ")");
  Regex re_chave("\\A(?:" + texto_tabela(tx::REGEX_CHAVE_INICIO) + nomes +
                 texto_tabela(tx::REGEX_CHAVE_FIM) + ")");

  std::vector<std::string> bloco{formatar_texto<tx::CABECALHO_TABELA>(secao)};
  bloco.insert(bloco.end(), novas.begin(), novas.end());

  std::size_t ini = 0;
  while (ini < linhas.size() && !casa_no_inicio(re_cab, linhas[ini])) ++ini;

  std::vector<std::string> saida;
  if (ini == linhas.size()) {
    while (!linhas.empty() && em_branco(linhas.back())) linhas.pop_back();
    saida = std::move(linhas);
    if (!saida.empty()) saida.emplace_back();
    saida.insert(saida.end(), bloco.begin(), bloco.end());
    return juntar(saida);
  }

  std::size_t fim = ini + 1;
  while (fim < linhas.size() && !casa_no_inicio(re_tabela, linhas[fim])) ++fim;

  std::vector<std::string> mantidas;
  for (std::size_t i = ini + 1; i < fim; ++i)
    if (!casa_no_inicio(re_chave, linhas[i])) mantidas.push_back(linhas[i]);
  std::size_t primeira = 0;
  while (primeira < mantidas.size() && em_branco(mantidas[primeira])) ++primeira;
  std::size_t ultima = mantidas.size();
  while (ultima > primeira && em_branco(mantidas[ultima - 1])) --ultima;

  saida.assign(linhas.begin(), linhas.begin() + static_cast<std::ptrdiff_t>(ini));
  saida.insert(saida.end(), bloco.begin(), bloco.end());
  saida.insert(saida.end(), mantidas.begin() + static_cast<std::ptrdiff_t>(primeira),
               mantidas.begin() + static_cast<std::ptrdiff_t>(ultima));
  if (fim < linhas.size()) saida.emplace_back();
  saida.insert(saida.end(), linhas.begin() + static_cast<std::ptrdiff_t>(fim), linhas.end());
  return juntar(saida);
}

}  // namespace trelm
