// Curingas de shell (*, ?, [...], [!...]) com as regras do fnmatch do Python, sobre pontos de
// código; usados pela cópia de árvores (IGNORAR) e pela busca dos programas do PostgreSQL.
#include "core/unicode.h"

namespace trelm {

namespace {
std::u32string pontos(std::string_view s) {
  std::u32string r;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    char32_t v = n == 0 ? c : n == 1 ? (c & 0x1F) : n == 2 ? (c & 0x0F) : (c & 0x07);
    bool ok = n >= 0 && i + static_cast<std::size_t>(n) < s.size();
    for (int k = 1; ok && k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      ok = (d >> 6) == 2;
      v = (v << 6) | (d & 0x3F);
    }
    if (!ok) {  // byte solto: vale por si mesmo
      r += static_cast<char32_t>(c);
      ++i;
    } else {
      r += v;
      i += static_cast<std::size_t>(n) + 1;
    }
  }
  return r;
}

// Casa um conjunto [...] que começa em p[i]; devolve o índice depois do ']' ou 0 quando o '['
// não fecha (e então vale como letra).
std::size_t conjunto(const std::u32string& p, std::size_t i, char32_t c, bool& casou) {
  std::size_t j = i + 1;
  if (j < p.size() && p[j] == U'!') ++j;
  if (j < p.size() && p[j] == U']') ++j;
  while (j < p.size() && p[j] != U']') ++j;
  if (j >= p.size()) return 0;
  std::size_t k = i + 1;
  bool negar = p[k] == U'!';
  if (negar) ++k;
  bool dentro = false;
  for (std::size_t a = k; a < j; ++a) {
    if (a + 2 < j && p[a + 1] == U'-') {
      if (p[a] <= c && c <= p[a + 2]) dentro = true;
      a += 2;
    } else if (p[a] == c) {
      dentro = true;
    }
  }
  casou = dentro != negar;
  return j + 1;
}

bool casar(const std::u32string& p, std::size_t i, const std::u32string& s, std::size_t k) {
  while (i < p.size()) {
    if (p[i] == U'*') {
      while (i < p.size() && p[i] == U'*') ++i;
      if (i == p.size()) return true;
      for (std::size_t m = k; m <= s.size(); ++m)
        if (casar(p, i, s, m)) return true;
      return false;
    }
    if (k >= s.size()) return false;
    if (p[i] == U'?') {
      ++i;
      ++k;
      continue;
    }
    if (p[i] == U'[') {
      bool ok = false;
      std::size_t fim = conjunto(p, i, s[k], ok);
      if (fim) {
        if (!ok) return false;
        i = fim;
        ++k;
        continue;
      }
    }
    if (p[i] != s[k]) return false;
    ++i;
    ++k;
  }
  return k == s.size();
}
}  // namespace

bool casa_curinga(std::string_view nome, std::string_view padrao, bool ignorar_caixa) {
  if (ignorar_caixa) return casar(pontos(minusculas(padrao)), 0, pontos(minusculas(nome)), 0);
  return casar(pontos(padrao), 0, pontos(nome), 0);
}

}  // namespace trelm
