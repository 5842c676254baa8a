// Formatação com a semântica do % do Python: %s, %r, %d, %i, %f (com largura e precisão), %x, %%.
// Uma lista aparece como ['a', 'b'], nenhum valor como None, verdadeiro como True.
#pragma once

#include <initializer_list>  // valores de um modelo
#include <optional>          // nenhum
#include <string>
#include <string_view>
#include <utility>
#include <variant>  // Valor de um modelo
#include <vector>

#include "core/tabela.h"  // formatar_texto lê o modelo da tabela

namespace trelm {

struct Valor {
  std::variant<std::monostate, bool, long long, double, std::string, std::vector<std::string>> v;
  Valor() = default;
  Valor(std::nullopt_t) {}
  Valor(bool b) : v(b) {}
  Valor(int i) : v(static_cast<long long>(i)) {}
  Valor(long i) : v(static_cast<long long>(i)) {}
  Valor(long long i) : v(i) {}
  Valor(unsigned i) : v(static_cast<long long>(i)) {}
  Valor(unsigned long i) : v(static_cast<long long>(i)) {}
  Valor(unsigned long long i) : v(static_cast<long long>(i)) {}
  Valor(double d) : v(d) {}
  Valor(const char* s) : v(std::string(s)) {}
  Valor(std::string s) : v(std::move(s)) {}
  Valor(std::string_view s) : v(std::string(s)) {}
  Valor(std::vector<std::string> l) : v(std::move(l)) {}
  template <class X>
  Valor(const std::optional<X>& o) {
    if (o) *this = Valor(*o);
  }
};

// Forma de texto de um valor, como str() do Python.
std::string texto_de(const Valor& v);
// Aplica o modelo; ErroValor se os valores não baterem com o modelo.
std::string formatar(std::string_view modelo, std::initializer_list<Valor> valores);
std::string formatar(std::string_view modelo, const std::vector<Valor>& valores);

// Texto N formatado; o número de valores é conferido na compilação contra a tabela.
template <int N, class... A>
std::string formatar_texto(A&&... a) {
  static_assert(tx::ARIDADE[N] == static_cast<int>(sizeof...(A)),
                "número de valores diferente do que o texto recebe");
  return formatar(texto_tabela(N), {Valor(std::forward<A>(a))...});
}

}  // namespace trelm
