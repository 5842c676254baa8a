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

// Para onde vai o texto formatado. Uma mensagem vai ao console e ao registro: cada valor entra
// com os caracteres de controle escritos como escapes (sem_controles, a mesma forma dos nomes de
// itens), para que nada vindo de fora (um caminho, um valor do manifesto, a saída de um programa)
// quebre uma linha do registro ou mexa no terminal; o modelo fica como está. Um dado (SQL, TOML,
// um nome de arquivo, uma versão comparada, a linha do registro já montada) leva os valores como
// vieram.
enum class Uso { Mensagem, Dado };

// Aplica o modelo; ErroValor se os valores não baterem com o modelo.
std::string formatar(std::string_view modelo, std::initializer_list<Valor> valores,
                     Uso uso = Uso::Mensagem);
std::string formatar(std::string_view modelo, const std::vector<Valor>& valores,
                     Uso uso = Uso::Mensagem);

// Os textos da tabela que são dados, não mensagens.
constexpr Uso uso_do_texto(int n) {
  switch (n) {
    case tx::LINHA_LOG:
    case tx::NOME_PACOTE:
    case tx::VERSAO_ESPERADA:
    case tx::TAG_VERSAO:
    case tx::PS_INICIAR_SERVICO:
    case tx::SQL_DEFINIR_SENHA:
    case tx::TOML_ESCAPE_UNICODE:
    case tx::CABECALHO_TABELA:
    case tx::LINHA_DRIVER:
    case tx::LINHA_CHAVE:
    case tx::COMANDO_INICIALIZACAO:
      return Uso::Dado;
    default:
      return Uso::Mensagem;
  }
}

// Texto N formatado; o número de valores é conferido na compilação contra a tabela.
template <int N, class... A>
std::string formatar_texto(A&&... a) {
  static_assert(tx::ARIDADE[N] == static_cast<int>(sizeof...(A)),
                "número de valores diferente do que o texto recebe");
  return formatar(texto_tabela(N), {Valor(std::forward<A>(a))...}, uso_do_texto(N));
}

}  // namespace trelm
