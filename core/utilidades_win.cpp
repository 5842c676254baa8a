// Ambiente e hora local no Windows: o ambiente é UTF-16 (getenv daria a página de código ANSI,
// que perde caracteres de uma senha), a hora é localtime_s.
#include <windows.h>

#include <vector>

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

}  // namespace trelm
