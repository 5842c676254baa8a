// Console de teste: grava o que o instalador mostra e responde com as linhas de um roteiro.
// Instalado com ConsoleRoteiro c({"1", "s"}); o destrutor devolve o console anterior.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "core/console.h"

namespace trelm::teste {

class ConsoleRoteiro : public Console {
 public:
  explicit ConsoleRoteiro(std::vector<std::string> respostas = {}, bool terminal = false)
      : respostas_(respostas.begin(), respostas.end()), terminal_(terminal), anterior_(&console()) {
    definir_console(this);
  }
  ~ConsoleRoteiro() override { definir_console(anterior_); }
  ConsoleRoteiro(const ConsoleRoteiro&) = delete;
  ConsoleRoteiro& operator=(const ConsoleRoteiro&) = delete;

  void escrever(std::string_view t) override { saida += t; }
  void escrever_erro(std::string_view t) override { erros += t; }
  void descarregar() override { ++descargas; }
  std::optional<std::string> ler_linha() override { return proxima(); }
  bool entrada_eh_terminal() override { return terminal_; }
  std::optional<std::string> ler_linha_oculta(std::string_view prompt) override {
    saida += prompt;
    ++leituras_ocultas;
    return proxima();
  }

  // Acrescenta respostas ao roteiro.
  void responder(const std::string& linha) { respostas_.push_back(linha); }
  std::size_t restantes() const { return respostas_.size(); }

  std::string saida;  // tudo o que foi escrito na saída padrão
  std::string erros;  // tudo o que foi escrito na saída de erros
  int descargas = 0;
  int leituras_ocultas = 0;

 private:
  std::optional<std::string> proxima() {
    if (respostas_.empty()) return std::nullopt;  // fim da entrada
    std::string r = respostas_.front();
    respostas_.pop_front();
    return r;
  }
  std::deque<std::string> respostas_;
  bool terminal_;
  Console* anterior_;
};

}  // namespace trelm::teste
