// Formatação dos modelos da tabela com a semântica do operador % do Python.
// Todas as mensagens passam por aqui, por isso listas, None e números saem como no Python.
#include <charconv>  // números com a menor representação exata
#include <cmath>
#include <cstdio>

#include "core/formato.h"
#include "core/unicode.h"  // sem_controles dos valores de uma mensagem

namespace trelm {

namespace {

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "é", two bytes, counts as
// 1. Widths are measured this way, not in bytes.
std::size_t pontos_de_codigo(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// repr() de um texto: aspas simples, a não ser que só a aspa dupla evite escapes.
std::string repr_texto(std::string_view s) {
  bool simples = s.find('\'') != std::string_view::npos;
  bool duplas = s.find('"') != std::string_view::npos;
  char aspa = (simples && !duplas) ? '"' : '\'';
  std::string r(1, aspa);
  // Read as unsigned so that bytes from 0x80 up fail the c < 0x20 test and reach the last branch
  // unchanged, which keeps multi-byte characters whole.
  for (unsigned char c : s) {
    if (c == static_cast<unsigned char>(aspa) || c == '\\') {
      r += '\\';
      r += static_cast<char>(c);
    } else if (c == '\n') {
      r += "\\n";
    } else if (c == '\r') {
      r += "\\r";
    } else if (c == '\t') {
      r += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      r += b;
    } else {
      r += static_cast<char>(c);
    }
  }
  r += aspa;
  return r;
}

std::string repr_double(double d) {
  // NaN and the infinities leave here because neither "nan" nor "inf" contains '.' or 'e', and the
  // check below would append ".0" to them.
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char b[64];
  auto [fim, erro] = std::to_chars(b, b + sizeof b, d);
  // to_chars writes no terminating null, so the end of the text comes from fim.
  std::string s(b, fim);
  // Keeps a float distinguishable from an integer: 2.0 comes out of to_chars as "2" and becomes
  // "2.0".
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// Only a bare string needs quoting here; texto_de already quotes the elements of a list.
std::string repr(const Valor& v) {
  if (auto s = std::get_if<std::string>(&v.v)) return repr_texto(*s);
  return texto_de(v);
}

std::string tipo(const Valor& v) {
  // The cases follow the order of the alternatives in Valor's variant; reordering them there would
  // make the error messages name the wrong type.
  switch (v.v.index()) {
    case 0:
      return "NoneType";
    case 1:
      return "bool";
    case 2:
      return "int";
    case 3:
      return "float";
    case 4:
      return "str";
    default:
      return "list";
  }
}

struct Conversao {
  bool esquerda = false, mais = false, espaco = false, alternativa = false, zeros = false;
  int largura = 0;
  // -1 means no precision was given, which differs from 0: "%.0s" yields an empty text, while "%s"
  // yields the whole one.
  int precisao = -1;
  char conversao = 's';
};

std::string preencher(std::string corpo, const Conversao& e, bool numerico) {
  std::size_t n = pontos_de_codigo(corpo);
  if (e.largura <= 0 || n >= static_cast<std::size_t>(e.largura)) return corpo;
  std::size_t falta = static_cast<std::size_t>(e.largura) - n;
  // Left alignment is tested before the zeros, so '-' wins over '0': "%-05d" with 42 gives "42"
  // and three spaces.
  if (e.esquerda) return corpo + std::string(falta, ' ');
  if (e.zeros && numerico) {
    // The position is 0 or 1, so the zeros go after a sign: -42 in width 6 becomes "-00042".
    std::size_t pos = (!corpo.empty() && (corpo[0] == '-' || corpo[0] == '+' || corpo[0] == ' '));
    return corpo.insert(pos, std::string(falta, '0'));
  }
  return std::string(falta, ' ') + corpo;
}

// Expects digits without a sign; '+' takes precedence over the space when both flags are present.
std::string com_sinal(std::string digitos, bool negativo, const Conversao& e) {
  if (negativo) return "-" + digitos;
  if (e.mais) return "+" + digitos;
  if (e.espaco) return " " + digitos;
  return digitos;
}

std::string inteiro(const Valor& v, const Conversao& e) {
  long long i;
  if (auto b = std::get_if<bool>(&v.v)) {
    i = *b;
  } else if (auto l = std::get_if<long long>(&v.v)) {
    i = *l;
  } else if (auto d = std::get_if<double>(&v.v)) {
    if (!std::isfinite(*d))
      throw ErroValor("não é possível converter " + repr_double(*d) + " em inteiro");
    i = static_cast<long long>(*d);
  } else {
    // Text is never parsed as a number: the string "42" given to %d ends here too.
    throw ErroValor("%" + std::string(1, e.conversao) + " exige um número, não " + tipo(v));
  }
  bool negativo = i < 0;
  // Negating in unsigned arithmetic also covers the smallest long long, whose magnitude,
  // 9223372036854775808, does not fit in the signed type.
  unsigned long long m =
      negativo ? 0ull - static_cast<unsigned long long>(i) : static_cast<unsigned long long>(i);
  int base = e.conversao == 'x' || e.conversao == 'X' ? 16 : e.conversao == 'o' ? 8 : 10;
  char b[40];
  auto [fim, erro] = std::to_chars(b, b + sizeof b, m, base);
  std::string digitos(b, fim);
  if (e.conversao == 'X')
    for (auto& c : digitos) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // For integers the precision is a minimum number of digits: "%.5d" with 42 gives "00042".
  if (e.precisao > static_cast<int>(digitos.size()))
    digitos.insert(0, static_cast<std::size_t>(e.precisao) - digitos.size(), '0');
  // The prefix goes in after the precision zeros and before the sign: "%#.4x" with -31 goes from
  // "1f" to "001f", "0x001f" and finally "-0x001f".
  if (e.alternativa && base != 10)
    digitos.insert(0, base == 16 ? (e.conversao == 'X' ? "0X" : "0x") : "0o");
  return com_sinal(digitos, negativo, e);
}

std::string flutuante(const Valor& v, const Conversao& e) {
  double d;
  if (auto b = std::get_if<bool>(&v.v)) {
    d = *b;
  } else if (auto l = std::get_if<long long>(&v.v)) {
    d = static_cast<double>(*l);
  } else if (auto x = std::get_if<double>(&v.v)) {
    d = *x;
  } else {
    throw ErroValor("%" + std::string(1, e.conversao) + " exige um número, não " + tipo(v));
  }
  if (std::isnan(d)) return com_sinal("nan", false, e);
  if (std::isinf(d)) return com_sinal("inf", d < 0, e);
  // The C format carries only '#', the precision and the letter; sign and width are left to
  // com_sinal and preencher, so both behave as they do for integers.
  std::string fmt = "%";
  if (e.alternativa) fmt += '#';
  fmt += '.' + std::to_string(e.precisao < 0 ? 6 : e.precisao) + e.conversao;
  char b[512];
  std::snprintf(b, sizeof b, fmt.c_str(), std::fabs(d));
  // signbit, unlike d < 0, also sees negative zero: -0.0 with %f gives "-0.000000".
  return com_sinal(b, std::signbit(d), e);
}

// Os valores de um modelo, consumidos na ordem em que as conversões (e os *) os pedem.
class Valores {
 public:
  explicit Valores(const std::vector<Valor>& v) : v_(v) {}
  const Valor& proximo() {
    if (usado_ >= v_.size()) throw ErroValor("faltam valores para o modelo");
    return v_[usado_++];
  }
  bool sobram() const { return usado_ != v_.size(); }

 private:
  // Held by reference, not copied: the vector must outlive this object.
  const std::vector<Valor>& v_;
  std::size_t usado_ = 0;
};

// Accepts flags in any order and repeated, leaving i on the first other character. In "%05d" the 0
// is taken here as a flag and ler_numero then reads the width 5.
void ler_opcoes(std::string_view modelo, std::size_t& i, Conversao& e) {
  for (; i < modelo.size(); ++i) {
    char c = modelo[i];
    if (c == '-')
      e.esquerda = true;
    else if (c == '+')
      e.mais = true;
    else if (c == ' ')
      e.espaco = true;
    else if (c == '#')
      e.alternativa = true;
    else if (c == '0')
      e.zeros = true;
    else
      return;
  }
}

// Largura ou precisão: os dígitos do modelo (nenhum vale 0) ou, com *, o próximo valor.
int ler_numero(std::string_view modelo, std::size_t& i, Valores& valores) {
  if (i < modelo.size() && modelo[i] == '*') {
    const Valor& v = valores.proximo();
    auto l = std::get_if<long long>(&v.v);
    // Only the long long alternative passes; a bool or a float is refused even though %d would
    // accept it.
    if (!l) throw ErroValor("* exige um inteiro");
    ++i;
    return static_cast<int>(*l);
  }
  int n = 0;
  while (i < modelo.size() && std::isdigit(static_cast<unsigned char>(modelo[i])))
    n = n * 10 + (modelo[i++] - '0');
  return n;
}

// Uma conversão, de modelo[i] (logo depois do %) até a letra, onde i fica. Os modificadores de
// tamanho (h, l, L) são aceitos e não mudam nada, como no Python.
Conversao ler_conversao(std::string_view modelo, std::size_t& i, Valores& valores) {
  Conversao e;
  ler_opcoes(modelo, i, e);
  e.largura = ler_numero(modelo, i, valores);
  // Only a * can bring a negative width, since '-' in the template is consumed as a flag. With -5
  // and 42, "%*d" aligns left in width 5.
  if (e.largura < 0) {
    e.esquerda = true;
    e.largura = -e.largura;
  }
  // A dot without digits sets the precision to 0, so "%.f" prints no decimals, whereas "%f" prints
  // six.
  if (i < modelo.size() && modelo[i] == '.') {
    ++i;
    e.precisao = ler_numero(modelo, i, valores);
  }
  while (i < modelo.size() && (modelo[i] == 'h' || modelo[i] == 'l' || modelo[i] == 'L')) ++i;
  if (i >= modelo.size()) throw ErroValor("formato incompleto no modelo");
  // The letter is not checked here; converter rejects an unknown one.
  e.conversao = modelo[i];
  return e;
}

// %s: a precisão corta em pontos de código, nunca no meio de um caractere.
std::string texto(const Valor& v, const Conversao& e) {
  std::string s = texto_de(v);
  if (e.precisao >= 0) {
    std::size_t n = 0, pos = 0;
    while (pos < s.size() && n < static_cast<std::size_t>(e.precisao)) {
      // Steps over one lead byte and then its continuation bytes. For "ação" with precision 2, pos
      // goes 0, 1, 3 and the result is "aç".
      ++pos;
      while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
      ++n;
    }
    s.resize(pos);
  }
  return s;
}

// Um valor convertido e preenchido até a largura.
std::string converter(const Valor& v, const Conversao& e) {
  switch (e.conversao) {
    case 's':
      // Passing false makes the '0' flag pad with spaces: "%05s" with "ab" gives three spaces and
      // "ab".
      return preencher(texto(v, e), e, false);
    case 'r':
      return preencher(repr(v), e, false);
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
    case 'o':
      return preencher(inteiro(v, e), e, true);
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
      return preencher(flutuante(v, e), e, true);
    default:
      throw ErroValor(std::string("conversão de formato desconhecida: %") + e.conversao);
  }
}

}  // namespace

std::string texto_de(const Valor& v) {
  struct Visitante {
    std::string operator()(std::monostate) const { return "None"; }
    std::string operator()(bool b) const { return b ? "True" : "False"; }
    std::string operator()(long long i) const { return std::to_string(i); }
    std::string operator()(double d) const { return repr_double(d); }
    // A string on its own comes out without quotes, but inside a list it goes through repr_texto:
    // a becomes ['a'].
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const std::vector<std::string>& l) const {
      std::string r = "[";
      for (std::size_t i = 0; i < l.size(); ++i) {
        if (i) r += ", ";
        r += repr_texto(l[i]);
      }
      return r + "]";
    }
  };
  return std::visit(Visitante{}, v.v);
}

std::string formatar(std::string_view modelo, std::initializer_list<Valor> valores, Uso uso) {
  // The temporary vector lives until the end of this return expression, so the reference kept by
  // Valores stays valid throughout the call.
  return formatar(modelo, std::vector<Valor>(valores), uso);
}

std::string formatar(std::string_view modelo, const std::vector<Valor>& valores, Uso uso) {
  std::string r;
  r.reserve(modelo.size() + 32);
  Valores fila(valores);
  for (std::size_t i = 0; i < modelo.size(); ++i) {
    // Searching byte by byte is enough: in UTF-8 the byte for '%' never occurs inside a multi-byte
    // character.
    if (modelo[i] != '%') {
      r += modelo[i];
      continue;
    }
    if (++i >= modelo.size()) throw ErroValor("modelo termina em %");
    // "%%" takes no value from the queue.
    if (modelo[i] == '%') {
      r += '%';
      continue;
    }
    // Must run before the next proximo(): any * takes its value first, so "%*d" reads the width
    // and then the number. It leaves i on the letter, which the loop's ++i skips.
    const Conversao e = ler_conversao(modelo, i, fila);
    // Escaping comes after padding, so the width is measured on the raw value.
    r += uso == Uso::Mensagem ? sem_controles(converter(fila.proximo(), e))
                              : converter(fila.proximo(), e);
  }
  if (fila.sobram()) throw ErroValor("sobram valores para o modelo");
  return r;
}

}  // namespace trelm
