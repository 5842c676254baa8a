// Programa filho dos testes do Windows: mostra como recebeu os argumentos (pelo runtime C, que é
// quem os separa da linha de comando) e faz o papel dos programas que o executor roda.
//   filho argv A B ...    cada argumento depois de "argv", em hexadecimal do UTF-8, um por linha
//   filho sair N          termina com o código N
//   filho eco             copia a entrada padrão para a saída padrão, byte a byte
//   filho bytes HEX       escreve na saída padrão os bytes dados em hexadecimal
//   filho imprimir N      escreve N bytes na saída padrão e termina com 0
//   filho gravar ARQ      grava a entrada padrão em ARQ
//   filho pasta           escreve a pasta atual (UTF-8)
//   filho dormir ARQ      grava o próprio pid em ARQ e dorme um minuto
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string utf8(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

void escrever(std::string_view s) {
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  while (!s.empty()) {
    DWORD n = 0;
    if (!WriteFile(h, s.data(), static_cast<DWORD>(s.size()), &n, nullptr) || n == 0) std::exit(9);
    s.remove_prefix(n);
  }
}

std::string ler_entrada() {
  std::string r;
  char bloco[4096];
  DWORD n = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), bloco, sizeof bloco, &n, nullptr) && n > 0)
    r.append(bloco, n);
  return r;
}

void gravar(const wchar_t* caminho, std::string_view dados) {
  HANDLE h = CreateFileW(caminho, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) std::exit(8);
  DWORD n = 0;
  if (!WriteFile(h, dados.data(), static_cast<DWORD>(dados.size()), &n, nullptr) ||
      n != dados.size())
    std::exit(8);
  CloseHandle(h);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  std::wstring modo = argv[1];
  if (modo == L"argv") {
    for (int i = 2; i < argc; ++i) {
      std::string linha;
      char hex[3];
      for (unsigned char c : utf8(argv[i])) {
        std::snprintf(hex, sizeof hex, "%02x", c);
        linha += hex;
      }
      escrever("[" + linha + "]\n");
    }
    return 0;
  }
  if (modo == L"sair" && argc == 3) return std::wcstol(argv[2], nullptr, 10);
  if (modo == L"eco") {
    escrever(ler_entrada());
    return 0;
  }
  if (modo == L"bytes" && argc == 3) {
    std::string h = utf8(argv[2]), s;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
      s.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    escrever(s);
    return 0;
  }
  if (modo == L"imprimir" && argc == 3) {
    long n = std::wcstol(argv[2], nullptr, 10);
    std::string s;
    for (long i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
    escrever(s);
    return 0;
  }
  if (modo == L"gravar" && argc == 3) {
    gravar(argv[2], ler_entrada());
    return 0;
  }
  if (modo == L"pasta") {
    wchar_t pasta[MAX_PATH + 1];
    DWORD n = GetCurrentDirectoryW(MAX_PATH + 1, pasta);
    if (n == 0 || n > MAX_PATH) return 7;
    escrever(utf8(pasta));
    return 0;
  }
  if (modo == L"dormir" && argc == 3) {
    gravar(argv[2], std::to_string(GetCurrentProcessId()));
    Sleep(60000);
    return 0;
  }
  return 2;
}
