// O diálogo no console: perguntas livres, sim ou não, menus numerados e senhas ocultas, com o modo
// sem perguntas (cada pergunta mostra o padrão que tomou). O diálogo só imprime: nada disto vai
// para o arquivo de registro, e uma senha digitada nunca é mostrada.
#include <utf8proc.h>  // dígitos decimais Unicode

#include <algorithm>  // any_of

#include "core/tabela.h"
#include "core/formato.h"
#include "core/unicode.h"
#include "core/console.h"
#include "core/utilidades.h"

namespace trelm {

namespace {

// Uma linha do diálogo no console (print do Python).
void imprimir(std::string_view s) {
  Console& c = console();
  c.escrever(s);
  c.escrever("\n");
  c.descarregar();
}

[[noreturn]] void fim_da_entrada(std::string_view prompt) {
  throw Abortar(formatar_texto<tx::FIM_DA_ENTRADA>(aparar(prompt)));
}

bool eh_uma_de(const std::string& r, std::initializer_list<std::string_view> palavras) {
  return std::any_of(palavras.begin(), palavras.end(), [&](std::string_view p) { return r == p; });
}

// O valor de um dígito decimal Unicode (categoria Nd); nenhum para outro caractere. Os dígitos
// de cada sistema vêm em blocos de dez, do zero ao nove, e blocos vizinhos são múltiplos de dez.
std::optional<int> digito(char32_t cp) {
  auto nd = [](char32_t c) {
    return utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->category ==
           UTF8PROC_CATEGORY_ND;
  };
  if (!nd(cp)) return std::nullopt;
  char32_t c = cp;
  while (c > 0 && nd(c - 1)) --c;
  return static_cast<int>((cp - c) % 10);
}

// O número de uma resposta feita só de dígitos decimais (como int() do Python aceita); nenhum
// para qualquer outra coisa. Dígitos demais nunca cabem num menu: recusados sem estouro.
std::optional<long long> numero_da_resposta(std::string_view r) {
  std::string digitos;
  for (std::size_t i = 0; i < r.size();) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(r.data() + i),
                              static_cast<utf8proc_ssize_t>(r.size() - i), &cp);
    if (n <= 0) return std::nullopt;
    auto d = digito(static_cast<char32_t>(cp));
    if (!d) return std::nullopt;
    if (*d != 0 || !digitos.empty()) digitos.push_back(static_cast<char>('0' + *d));
    i += static_cast<std::size_t>(n);
  }
  if (r.empty()) return std::nullopt;
  if (digitos.size() > 18) return std::nullopt;
  return digitos.empty() ? 0 : std::stoll(digitos);
}

}  // namespace

namespace {

// A linha respondida, com os bytes como vieram.
std::string ler_bytes(std::string_view prompt) {
  Console& c = console();
  c.escrever(prompt);
  c.descarregar();
  verificar_interrupcao();  // um Ctrl+C durante o prompt não espera pela leitura
  auto linha = c.ler_linha();
  if (!linha) fim_da_entrada(prompt);
  return *linha;
}

}  // namespace

std::string _ler(std::string_view prompt) { return decodificar(ler_bytes(prompt)); }

std::string perguntar(std::string_view texto, std::string_view padrao) {
  if (estado().nao_interativo) {
    imprimir(formatar_texto<tx::PERGUNTA_AUTOMATICA>(texto, padrao));
    return std::string(padrao);
  }
  std::string dica = padrao.empty() ? std::string() : formatar_texto<tx::DICA_PADRAO>(padrao);
  std::string r = aparar(_ler(formatar_texto<tx::PROMPT_PERGUNTA>(texto, dica)));
  return r.empty() ? std::string(padrao) : r;
}

std::string perguntar_caminho(std::string_view texto) {
  if (estado().nao_interativo) {
    imprimir(formatar_texto<tx::PERGUNTA_AUTOMATICA>(texto, ""));
    return {};
  }
  return aparar(ler_bytes(formatar_texto<tx::PROMPT_PERGUNTA>(texto, "")));
}

bool sim_nao(std::string_view texto, bool padrao) {
  const std::string& sufixo = texto_tabela(padrao ? tx::SUFIXO_SIM : tx::SUFIXO_NAO);
  if (estado().nao_interativo) {
    imprimir(formatar_texto<tx::SIM_NAO_AUTOMATICO>(texto, sufixo, padrao ? "s" : "n"));
    return padrao;
  }
  for (;;) {
    std::string r = minusculas(aparar(_ler(formatar_texto<tx::PROMPT_SIM_NAO>(texto, sufixo))));
    if (r.empty()) return padrao;
    if (eh_uma_de(r, {"s", texto_tabela(tx::PALAVRA_SIM), "y", texto_tabela(tx::PALAVRA_YES)}))
      return true;
    if (eh_uma_de(r, {"n", texto_tabela(tx::PALAVRA_NAO), texto_tabela(tx::PALAVRA_NAO_SEM_ACENTO),
                      "no"}))
      return false;
    imprimir(texto_tabela(tx::SIM_NAO_INVALIDO));
  }
}

int escolher(std::string_view texto, const std::vector<std::string>& opcoes, int padrao) {
  imprimir(texto);
  for (std::size_t i = 0; i < opcoes.size(); ++i)
    imprimir(formatar_texto<tx::OPCAO_MENU>(static_cast<long long>(i + 1), opcoes[i]));
  if (estado().nao_interativo) {
    imprimir(formatar_texto<tx::MENU_AUTOMATICO>(padrao));
    return padrao;
  }
  for (;;) {
    std::string r = aparar(_ler(formatar_texto<tx::PROMPT_MENU>(padrao)));
    if (r.empty()) return padrao;
    auto n = numero_da_resposta(r);
    if (n && *n >= 1 && *n <= static_cast<long long>(opcoes.size())) return static_cast<int>(*n);
    imprimir(texto_tabela(tx::OPCAO_INVALIDA));
  }
}

std::string _senha(std::string_view prompt) {
  Console& c = console();
  if (!c.entrada_eh_terminal()) return _ler(prompt);
  auto linha = c.ler_linha_oculta(prompt);
  if (!linha) fim_da_entrada(prompt);
  return decodificar(*linha);
}

std::string ler_senha(std::string_view texto, bool confirmar) {
  if (estado().nao_interativo) {
    if (auto v = variavel_ambiente(texto_tabela(tx::VARIAVEL_SENHA))) {
      imprimir(formatar_texto<tx::SENHA_DA_VARIAVEL>(texto));
      return *v;
    }
  }
  const std::string prompt = std::string(texto) + ": ";
  for (;;) {
    std::string s = _senha(prompt);
    if (!confirmar) return s;
    if (s.empty()) {
      imprimir(texto_tabela(tx::SENHA_VAZIA));
      continue;
    }
    if (_senha(texto_tabela(tx::PROMPT_CONFIRMAR_SENHA)) == s) return s;
    imprimir(texto_tabela(tx::SENHAS_DIFERENTES));
  }
}

}  // namespace trelm
