// Caminhos como bytes: a forma mostrada, a linha JSON dos pedidos aos scripts e a forma que o
// instalador grava e relê. A validação do UTF-8 é a estrita do Python (sem substitutos).
#include "core/bytes_caminho.h"

#include "core/utilidades.h"  // texto_caminho, caminho_de

namespace trelm {

namespace {

constexpr char HEX[] = "0123456789abcdef";
constexpr const char* CHAVE_BYTES = "bytes_hex";

// Quantos bytes tem a sequência UTF-8 válida que começa em i; 0 quando o byte é inválido ali.
std::size_t sequencia_valida(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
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
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto d = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (d < min2 || d > max2) : (d & 0xC0) != 0x80) return 0;
  }
  return n;
}

char32_t ponto(std::string_view s, std::size_t i, std::size_t n) {
  auto b = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]));
  };
  if (n == 1) return b(0);
  if (n == 2) return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
  if (n == 3) return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

void u_escape(std::string& r, char32_t u) {
  r += "\\u";
  for (int d = 12; d >= 0; d -= 4) r += HEX[(u >> d) & 0xF];
}

void texto_json(std::string& r, std::string_view s) {
  r += '"';
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = sequencia_valida(s, i);
    if (n == 0) {
      u_escape(r, 0xDC00 + static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    const char32_t c = ponto(s, i, n);
    i += n;
    switch (c) {
      case '"':
        r += "\\\"";
        break;
      case '\\':
        r += "\\\\";
        break;
      case '\b':
        r += "\\b";
        break;
      case '\f':
        r += "\\f";
        break;
      case '\n':
        r += "\\n";
        break;
      case '\r':
        r += "\\r";
        break;
      case '\t':
        r += "\\t";
        break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          if (c > 0xFFFF) {  // par de substitutos além do plano básico
            u_escape(r, 0xD800 + ((c - 0x10000) >> 10));
            u_escape(r, 0xDC00 + ((c - 0x10000) & 0x3FF));
          } else {
            u_escape(r, c);
          }
        } else {
          r += static_cast<char>(c);
        }
    }
  }
  r += '"';
}

void valor_json(std::string& r, const Json& j) {
  if (j.is_string()) {
    texto_json(r, j.get_ref<const std::string&>());
  } else if (j.is_object()) {
    r += '{';
    bool primeiro = true;
    for (const auto& [k, v] : j.items()) {
      if (!primeiro) r += ',';
      primeiro = false;
      texto_json(r, k);
      r += ':';
      valor_json(r, v);
    }
    r += '}';
  } else if (j.is_array()) {
    r += '[';
    bool primeiro = true;
    for (const auto& v : j) {
      if (!primeiro) r += ',';
      primeiro = false;
      valor_json(r, v);
    }
    r += ']';
  } else {
    r += j.dump();  // números, verdades e null: sem texto, nada a escapar
  }
}

}  // namespace

std::string legivel(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = sequencia_valida(s, i);
    if (n == 0) {
      const auto c = static_cast<unsigned char>(s[i++]);
      r += "\\x";
      r += HEX[c >> 4];
      r += HEX[c & 0xF];
      continue;
    }
    r.append(s.substr(i, n));
    i += n;
  }
  return r;
}

bool eh_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = sequencia_valida(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string linha_json_ascii(const Json& j) {
  std::string r;
  valor_json(r, j);
  return r;
}

Json json_de_caminho(const fs::path& p) {
  const std::string s = texto_caminho(p);
  if (eh_utf8(s)) return s;
  std::string h;
  h.reserve(2 * s.size());
  for (char c : s) {
    h += HEX[static_cast<unsigned char>(c) >> 4];
    h += HEX[static_cast<unsigned char>(c) & 0xF];
  }
  return Json{{CHAVE_BYTES, h}};
}

fs::path caminho_de_json(const Json& j) {
  if (j.is_string()) return caminho_de(j.get_ref<const std::string&>());
  if (!j.is_object() || !j.contains(CHAVE_BYTES) || !j[CHAVE_BYTES].is_string())
    throw ErroValor("caminho inválido no JSON: " +
                    j.dump(-1, ' ', true, Json::error_handler_t::replace));
  const std::string& h = j[CHAVE_BYTES].get_ref<const std::string&>();
  auto digito = [&](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    throw ErroValor("caminho inválido no JSON: " + h);
  };
  if (h.size() % 2 != 0) throw ErroValor("caminho inválido no JSON: " + h);
  std::string s;
  for (std::size_t i = 0; i < h.size(); i += 2)
    s += static_cast<char>(digito(h[i]) * 16 + digito(h[i + 1]));
  return caminho_de(s);
}

}  // namespace trelm
