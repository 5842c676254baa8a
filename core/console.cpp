// O console do instalador: por padrão os descritores 0, 1 e 2; o módulo troca pelo console sobre
// sys.stdin / sys.stdout, e os testes por um console roteirizado.
#include "core/console_sistema.h"
#include "core/bytes_caminho.h"  // legivel: caminhos com bytes que não são UTF-8
#include "core/console.h"

namespace trelm {

namespace {

class ConsolePadrao : public Console {
 public:
  void escrever(std::string_view t) override {
    sistema::escrever(sistema::Saida::Padrao, legivel(t));
  }
  void escrever_erro(std::string_view t) override {
    sistema::escrever(sistema::Saida::Erros, legivel(t));
  }
  void descarregar() override {}  // nada fica em buffer aqui
  std::optional<std::string> ler_linha() override { return sistema::ler_linha_bruta(); }
  bool entrada_eh_terminal() override { return sistema::entrada_eh_terminal(); }
  std::optional<std::string> ler_linha_oculta(std::string_view prompt) override {
    return ler_sem_eco_terminal([&] { escrever(prompt); });
  }
};

Console* g_console = nullptr;

}  // namespace

Console& console_padrao() {
  static ConsolePadrao c;
  return c;
}

Console& console() { return g_console ? *g_console : console_padrao(); }

void definir_console(Console* c) { g_console = c; }

std::optional<std::string> ler_sem_eco_terminal() {
  return ler_sem_eco_terminal([] {});
}

}  // namespace trelm
