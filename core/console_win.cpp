// Console no Windows: texto em UTF-16 no console (WriteConsoleW / ReadConsoleW), bytes crus em
// arquivos e canais, e a leitura sem eco (modo do console sem ENABLE_ECHO_INPUT).
#include <algorithm>     // min
#include <functional>    // quem marca a interrupção quando o console fecha
#include <system_error>  // erros de leitura

#include <windows.h>

#include "core/console_sistema.h"
#include "core/utf16_win.h"
#include "core/unicode.h"
#include "core/console.h"

namespace trelm {

namespace {

bool eh_console(HANDLE h, DWORD* modo = nullptr) {
  DWORD m;
  if (h == nullptr || h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &m)) return false;
  if (modo) *modo = m;
  return true;
}

// O Ctrl+C aborta o ReadConsoleW antes de o manipulador do sinal rodar: espera um pouco pelo
// gancho antes de concluir que não foi uma interrupção.
void esperar_interrupcao_do_console() {
  for (int i = 0; i < 20; ++i) {
    verificar_interrupcao();
    Sleep(50);
  }
}

// Uma linha do console, sem CR LF; nenhum no fim da entrada (Ctrl+Z no começo da linha).
std::optional<std::string> ler_linha_console(HANDLE h) {
  std::wstring linha;
  for (;;) {
    wchar_t c;
    DWORD lidos = 0;
    SetLastError(ERROR_SUCCESS);
    if (!ReadConsoleW(h, &c, 1, &lidos, nullptr)) {
      if (GetLastError() == ERROR_OPERATION_ABORTED) {
        esperar_interrupcao_do_console();
        continue;
      }
      throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                              "leitura do console");
    }
    if (lidos == 0) {
      if (GetLastError() == ERROR_OPERATION_ABORTED) {
        esperar_interrupcao_do_console();
        continue;
      }
      // Nada lido e nada na linha: o console não tem mais entrada.
      if (linha.empty()) return std::nullopt;
      break;
    }
    if (c == L'\n') break;
    linha.push_back(c);
  }
  if (!linha.empty() && linha.back() == L'\r') linha.pop_back();
  if (!linha.empty() && linha.front() == L'\x1a') return std::nullopt;
  return para_utf8(linha);
}

}  // namespace

namespace sistema {

void escrever(Saida s, std::string_view texto) {
  HANDLE h = GetStdHandle(s == Saida::Padrao ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  if (eh_console(h)) {
    std::wstring w = para_utf16(texto);
    const wchar_t* p = w.data();
    std::size_t resta = w.size();
    while (resta > 0) {
      DWORD escritos = 0;
      DWORD pedaco = static_cast<DWORD>(std::min<std::size_t>(resta, 8192));
      if (!WriteConsoleW(h, p, pedaco, &escritos, nullptr) || escritos == 0) return;
      p += escritos;
      resta -= escritos;
    }
    return;
  }
  while (!texto.empty()) {
    DWORD escritos = 0;
    DWORD pedaco = static_cast<DWORD>(std::min<std::size_t>(texto.size(), 1 << 20));
    if (!WriteFile(h, texto.data(), pedaco, &escritos, nullptr) || escritos == 0) return;
    texto.remove_prefix(escritos);
  }
}

std::optional<std::string> ler_linha_bruta() {
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  if (eh_console(h)) return ler_linha_console(h);
  std::string linha;
  bool leu = false;
  for (;;) {
    char c;
    DWORD lidos = 0;
    if (!ReadFile(h, &c, 1, &lidos, nullptr)) {
      DWORD e = GetLastError();
      if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) break;
      throw std::system_error(static_cast<int>(e), std::system_category(),
                              "leitura da entrada padrão");
    }
    if (lidos == 0) break;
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

bool entrada_eh_terminal() { return eh_console(GetStdHandle(STD_INPUT_HANDLE)); }

}  // namespace sistema

std::optional<std::string> ler_sem_eco_terminal(const std::function<void()>& mostrar_prompt) {
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  DWORD modo;
  if (!eh_console(h, &modo)) {
    if (mostrar_prompt) mostrar_prompt();
    auto linha = sistema::ler_linha_bruta();
    if (!linha) return std::nullopt;
    return decodificar(*linha);
  }
  // Devolve o modo de antes em qualquer saída: resposta, fim da entrada, Ctrl+C.
  struct Restaurar {
    HANDLE h;
    DWORD modo;
    ~Restaurar() { SetConsoleMode(h, modo); }
  } restaurar{h, modo};
  SetConsoleMode(h, (modo & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT |
                        ENABLE_PROCESSED_INPUT);
  if (mostrar_prompt) mostrar_prompt();
  auto linha = ler_linha_console(h);
  // Sem eco, o Enter também não aparece: a quebra de linha fica por nossa conta.
  console().escrever("\n");
  console().descarregar();
  return linha;
}

namespace {

// Sinalizado quando main desliga a vigia: o aviso do sistema pode voltar (e o processo acabar).
HANDLE g_main_terminou = CreateEventW(nullptr, TRUE, FALSE, nullptr);
// Quem marca a interrupção. Não é raise(SIGINT): o runtime C deste módulo não é o do Python, e
// cada um tem a sua tabela de sinais.
std::function<void()> g_interromper;

BOOL WINAPI ao_fechar_console(DWORD evento) {
  if (evento != CTRL_CLOSE_EVENT && evento != CTRL_LOGOFF_EVENT && evento != CTRL_SHUTDOWN_EVENT)
    return FALSE;
  // A interrupção marcada é encontrada pela thread principal na próxima verificação; o sistema
  // encerra o processo quando este aviso volta ou o prazo dele vence, então ele só volta depois que
  // main terminou o desfazer.
  if (g_interromper) g_interromper();
  WaitForSingleObject(g_main_terminou, INFINITE);
  return TRUE;
}

}  // namespace

void vigiar_fechamento_do_console(std::function<void()> interromper) {
  if (interromper) {
    g_interromper = std::move(interromper);
    ResetEvent(g_main_terminou);
    SetConsoleCtrlHandler(ao_fechar_console, TRUE);
  } else {
    SetConsoleCtrlHandler(ao_fechar_console, FALSE);
    SetEvent(g_main_terminou);
  }
}

}  // namespace trelm
