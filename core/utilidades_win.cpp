// Ambiente e hora local no Windows: o ambiente é UTF-16 (getenv daria a página de código ANSI,
// que perde caracteres de uma senha), a hora é localtime_s.
#include <windows.h>

#include <algorithm>  // min
#include <vector>

#include "core/abertura.h"
#include "core/utf16_win.h"
#include "core/utilidades.h"

namespace trelm {

std::optional<std::string> variavel_ambiente(std::string_view nome) {
  std::wstring w = caminho_de(nome).wstring();
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();  // definida e vazia
  }
  std::vector<wchar_t> buf(n);
  DWORD lidos = GetEnvironmentVariableW(w.c_str(), buf.data(), n);
  if (lidos == 0 || lidos >= n) return std::string();
  return texto_caminho(fs::path(std::wstring(buf.data(), lidos)));
}

std::tm hora_local(std::time_t t) {
  std::tm r{};
  ::localtime_s(&r, &t);
  return r;
}

// No Windows o arquivo herda as permissões da pasta do usuário, como o de segredos.
void acrescentar_so_dono(const fs::path& p, std::string_view bytes) {
  HANDLE h = reinterpret_cast<HANDLE>(abertura::abrir(p, abertura::Modo::Acrescentar, 0600));
  DWORD erro = 0;
  while (erro == 0 && !bytes.empty()) {
    DWORD escritos = 0;
    const DWORD bloco = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!WriteFile(h, bytes.data(), bloco, &escritos, nullptr))
      erro = GetLastError();
    else if (escritos == 0)
      erro = ERROR_WRITE_FAULT;
    else
      bytes.remove_prefix(escritos);
  }
  if (!CloseHandle(h) && erro == 0) erro = GetLastError();
  if (erro != 0)
    throw fs::filesystem_error("acrescentar", p,
                               std::error_code(static_cast<int>(erro), std::system_category()));
}

std::wstring para_utf16(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string para_utf8(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

}  // namespace trelm
