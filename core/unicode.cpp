// Texto Unicode com as regras do Python: decodificação tolerante, minúsculas, aparar e quebra de
// linhas, e as expressões regulares da tabela sobre PCRE2. Tudo em UTF-8.
#include <pcre2.h>     // expressões regulares da tabela (PCRE2_CODE_UNIT_WIDTH vem do CMake)
#include <utf8proc.h>  // minúsculas Unicode

#include "core/base.h"
#include "core/unicode.h"

namespace trelm {

namespace {

constexpr std::string_view SUBSTITUTO = "\xEF\xBF\xBD";  // U+FFFD

bool continuacao(unsigned char c) { return (c & 0xC0) == 0x80; }

// Um ponto de código no início de `s`: o valor e quantos bytes ocupa; nenhum se não é UTF-8.
struct Ponto {
  char32_t cp;
  std::size_t n;
};

std::optional<Ponto> ler_ponto(std::string_view s, std::size_t i) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) return std::nullopt;
  return Ponto{static_cast<char32_t>(cp), static_cast<std::size_t>(n)};
}

// Os espaços de str.strip() do Python.
bool eh_espaco(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// As quebras de str.splitlines() além de LF e CR.
bool eh_quebra(char32_t c) {
  return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E ||
         c == 0x85 || c == 0x2028 || c == 0x2029;
}

pcre2_code* cod(void* p) { return static_cast<pcre2_code*>(p); }

// Dados de um casamento, liberados em qualquer saída.
class Casamento {
 public:
  explicit Casamento(void* codigo)
      : dados_(pcre2_match_data_create_from_pattern(cod(codigo), nullptr)) {
    if (!dados_) throw std::bad_alloc();
  }
  ~Casamento() { pcre2_match_data_free(dados_); }
  Casamento(const Casamento&) = delete;
  Casamento& operator=(const Casamento&) = delete;

  // Número de grupos casados (>0), 0 sem casamento.
  int casar(void* codigo, std::string_view texto, std::size_t inicio, std::uint32_t opcoes) {
    int r = pcre2_match(cod(codigo), reinterpret_cast<PCRE2_SPTR>(texto.data()), texto.size(),
                        inicio, opcoes, dados_, nullptr);
    if (r == PCRE2_ERROR_NOMATCH) return 0;
    if (r < 0) {
      PCRE2_UCHAR msg[256];
      pcre2_get_error_message(r, msg, sizeof msg);
      throw ErroValor(std::string("expressão regular: ") + reinterpret_cast<const char*>(msg));
    }
    // r == 0: o vetor de posições é curto demais, o que não acontece com dados do padrão.
    return r;
  }
  PCRE2_SIZE* posicoes() { return pcre2_get_ovector_pointer(dados_); }
  std::uint32_t grupos() { return pcre2_get_ovector_count(dados_); }

 private:
  pcre2_match_data* dados_;
};

}  // namespace

std::string decodificar(std::string_view b) {
  std::string r;
  r.reserve(b.size());
  std::size_t i = 0;
  while (i < b.size()) {
    auto c = static_cast<unsigned char>(b[i]);
    if (c < 0x80) {
      r.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Comprimento e faixa do segundo byte de cada primeiro byte válido; o resto é inválido.
    std::size_t n = 0;
    unsigned char min2 = 0x80, max2 = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) min2 = 0xA0;
      if (c == 0xED) max2 = 0x9F;  // sem substitutos
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) min2 = 0x90;
      if (c == 0xF4) max2 = 0x8F;  // até U+10FFFF
    }
    // Como o 'replace' do Python: cada prefixo máximo de uma sequência válida vira um só U+FFFD.
    std::size_t k = 1;
    if (n > 0) {
      for (; k < n && i + k < b.size(); ++k) {
        auto d = static_cast<unsigned char>(b[i + k]);
        bool ok = k == 1 ? (d >= min2 && d <= max2) : continuacao(d);
        if (!ok) break;
      }
    }
    if (n > 0 && k == n) {
      r.append(b.substr(i, n));
    } else {
      r.append(SUBSTITUTO);
    }
    i += k;
  }
  return r;
}

std::string minusculas(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto p = ler_ponto(s, i);
    if (!p) {  // byte que não é UTF-8: fica como está
      r.push_back(s[i++]);
      continue;
    }
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(utf8proc_tolower(static_cast<utf8proc_int32_t>(p->cp)), buf);
    r.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    i += p->n;
  }
  return r;
}

std::string sem_controles(std::string_view s) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string r;
  r.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const auto seguinte = [&](std::size_t k) {
      return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
    };
    if (c == '\n') {
      r += "\\n";
    } else if (c == '\r') {
      r += "\\r";
    } else if (c == '\t') {
      r += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      r += {'\\', 'x', HEX[c >> 4], HEX[c & 15]};
    } else if (c == 0xc2 && seguinte(1) >= 0x80 && seguinte(1) <= 0x9f) {  // C1, NEL inclusive
      r += {'\\', 'x', HEX[seguinte(1) >> 4], HEX[seguinte(1) & 15]};
      i += 1;
    } else if (c == 0xe2 && seguinte(1) == 0x80 && (seguinte(2) == 0xa8 || seguinte(2) == 0xa9)) {
      r += seguinte(2) == 0xa8 ? "\\u2028" : "\\u2029";  // separadores de linha e parágrafo
      i += 2;
    } else {
      r.push_back(static_cast<char>(c));
    }
  }
  return r;
}

std::string aparar(std::string_view s) {
  std::size_t ini = 0, fim = s.size();
  // Primeiro e último ponto de código que não é espaço.
  std::size_t i = 0;
  bool achou = false;
  while (i < s.size()) {
    auto p = ler_ponto(s, i);
    std::size_t n = p ? p->n : 1;
    if (!p || !eh_espaco(p->cp)) {
      if (!achou) ini = i;
      achou = true;
      fim = i + n;
    }
    i += n;
  }
  if (!achou) return {};
  return std::string(s.substr(ini, fim - ini));
}

std::vector<std::string> dividir_linhas(std::string_view s) {
  std::vector<std::string> linhas;
  std::size_t ini = 0, i = 0;
  while (i < s.size()) {
    auto p = ler_ponto(s, i);
    std::size_t n = p ? p->n : 1;
    if (p && eh_quebra(p->cp)) {
      linhas.emplace_back(s.substr(ini, i - ini));
      if (p->cp == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++n;
      ini = i + n;
    }
    i += n;
  }
  if (ini < s.size()) linhas.emplace_back(s.substr(ini));
  return linhas;
}

// ---------------------------------------------------------------------------------------------

Regex::Regex(std::string_view padrao, bool ignorar_caixa) {
  // UCP: \d, \w e \s com o sentido Unicode, como no re do Python; MATCH_INVALID_UTF: um texto
  // com bytes que não são UTF-8 não casa ali, em vez de falhar.
  std::uint32_t opcoes = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (ignorar_caixa) opcoes |= PCRE2_CASELESS;
  int erro = 0;
  PCRE2_SIZE posicao = 0;
  codigo_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(padrao.data()), padrao.size(), opcoes, &erro,
                          &posicao, nullptr);
  if (!codigo_) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(erro, msg, sizeof msg);
    throw ErroValor("expressão regular inválida na posição " + std::to_string(posicao) + ": " +
                    reinterpret_cast<const char*>(msg));
  }
}

Regex::~Regex() { pcre2_code_free(cod(codigo_)); }

Regex::Regex(Regex&& o) noexcept : codigo_(o.codigo_) { o.codigo_ = nullptr; }

Regex& Regex::operator=(Regex&& o) noexcept {
  if (this != &o) {
    pcre2_code_free(cod(codigo_));
    codigo_ = o.codigo_;
    o.codigo_ = nullptr;
  }
  return *this;
}

std::optional<std::vector<std::string>> Regex::buscar(std::string_view texto) const {
  Casamento m(codigo_);
  if (m.casar(codigo_, texto, 0, 0) == 0) return std::nullopt;
  PCRE2_SIZE* ov = m.posicoes();
  std::uint32_t total = 0;
  pcre2_pattern_info(cod(codigo_), PCRE2_INFO_CAPTURECOUNT, &total);
  std::vector<std::string> grupos;
  for (std::uint32_t g = 0; g <= total && g < m.grupos(); ++g) {
    if (ov[2 * g] == PCRE2_UNSET)
      grupos.emplace_back();  // grupo que não participou
    else
      grupos.emplace_back(texto.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
  }
  return grupos;
}

bool Regex::casa_inteiro(std::string_view texto) const {
  Casamento m(codigo_);
  return m.casar(codigo_, texto, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED) > 0;
}

std::vector<std::string> Regex::todos(std::string_view texto) const {
  Casamento m(codigo_);
  std::vector<std::string> r;
  std::size_t inicio = 0;
  bool depois_de_vazio = false;
  while (inicio <= texto.size()) {
    // Depois de um casamento vazio, outro vazio no mesmo lugar não conta (como no Python).
    std::uint32_t opcoes = depois_de_vazio ? (PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED) : 0;
    if (m.casar(codigo_, texto, inicio, opcoes) == 0) {
      if (!depois_de_vazio) break;
      // Avança um ponto de código e procura de novo normalmente.
      depois_de_vazio = false;
      if (inicio >= texto.size()) break;
      ++inicio;
      while (inicio < texto.size() && continuacao(static_cast<unsigned char>(texto[inicio])))
        ++inicio;
      continue;
    }
    PCRE2_SIZE* ov = m.posicoes();
    r.emplace_back(texto.substr(ov[0], ov[1] - ov[0]));
    depois_de_vazio = ov[0] == ov[1];
    inicio = ov[1];
  }
  return r;
}

}  // namespace trelm
