// Console no POSIX: escrita direta nos descritores, leitura byte a byte e a leitura sem eco
// (termios). Um sinal interrompe a leitura com EINTR: o gancho decide se é um Ctrl+C.
#include <cerrno>
#include <system_error>

#include <termios.h>  // eco do terminal
#include <unistd.h>   // read, write, isatty

#include "core/console_sistema.h"
#include "core/unicode.h"
#include "core/console.h"

namespace trelm {

namespace sistema {

void escrever(Saida s, std::string_view texto) {
  int fd = s == Saida::Padrao ? STDOUT_FILENO : STDERR_FILENO;
  while (!texto.empty()) {
    ssize_t n = ::write(fd, texto.data(), texto.size());
    if (n < 0) {
      if (errno == EINTR) {
        verificar_interrupcao();
        continue;
      }
      return;  // saída fechada ou cheia: não há a quem avisar
    }
    texto.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::optional<std::string> ler_linha_bruta() {
  std::string linha;
  bool leu = false;
  for (;;) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      if (errno == EINTR) {
        verificar_interrupcao();
        continue;
      }
      throw std::system_error(errno, std::generic_category(), "leitura da entrada padrão");
    }
    if (n == 0) break;
    leu = true;
    if (c == '\n') {
      if (!linha.empty() && linha.back() == '\r') linha.pop_back();
      return linha;
    }
    linha.push_back(c);
  }
  if (!leu) return std::nullopt;
  return linha;
}

bool entrada_eh_terminal() { return ::isatty(STDIN_FILENO) == 1; }

}  // namespace sistema

namespace {

// Devolve o terminal ao modo de antes em qualquer saída: resposta, fim da entrada, Ctrl+C.
class SemEco {
 public:
  SemEco() {
    if (::tcgetattr(STDIN_FILENO, &antigo_) != 0) return;
    termios novo = antigo_;
    novo.c_lflag &= static_cast<tcflag_t>(~ECHO);
    novo.c_lflag |= ECHONL;  // a quebra de linha do Enter aparece; o que foi digitado, não
    ativo_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &novo) == 0;
  }
  ~SemEco() {
    if (ativo_) ::tcsetattr(STDIN_FILENO, TCSADRAIN, &antigo_);
  }
  SemEco(const SemEco&) = delete;
  SemEco& operator=(const SemEco&) = delete;

 private:
  termios antigo_{};
  bool ativo_ = false;
};

}  // namespace

std::optional<std::string> ler_sem_eco_terminal(const std::function<void()>& mostrar_prompt) {
  SemEco sem_eco;
  if (mostrar_prompt) mostrar_prompt();
  auto linha = sistema::ler_linha_bruta();
  if (!linha) return std::nullopt;
  return decodificar(*linha);
}

}  // namespace trelm
