// Cópia de um arquivo no Windows: CopyFileW leva conteúdo, horas e atributos (o de somente
// leitura é o que o Windows tem de bits de permissão).
#include <windows.h>

#include "install/falhas.h"

namespace trelm::op::sistema {

namespace {
[[noreturn]] void falhar(const char* o, const fs::path& p, DWORD e) {
  throw fs::filesystem_error(o, p, std::error_code(static_cast<int>(e), std::system_category()));
}
}  // namespace

void copiar_arquivo(const fs::path& o, const fs::path& d) {
  DWORD attr = GetFileAttributesW(o.c_str());
  if (attr == INVALID_FILE_ATTRIBUTES) falhar("copiar_arquivo", o, GetLastError());
  if (attr & FILE_ATTRIBUTE_DIRECTORY) falhar("copiar_arquivo", o, ERROR_INVALID_PARAMETER);
  if (!CopyFileW(o.c_str(), d.c_str(), FALSE)) falhar("copiar_arquivo", d, GetLastError());
}

void copiar_atributos_pasta(const fs::path& o, const fs::path& d) {
  DWORD attr = GetFileAttributesW(o.c_str());
  if (attr == INVALID_FILE_ATTRIBUTES) falhar("copiar_atributos_pasta", o, GetLastError());
  DWORD destino = GetFileAttributesW(d.c_str());
  if (destino == INVALID_FILE_ATTRIBUTES) falhar("copiar_atributos_pasta", d, GetLastError());
  DWORD novo = (destino & ~FILE_ATTRIBUTE_READONLY) | (attr & FILE_ATTRIBUTE_READONLY);
  if (novo != destino && !SetFileAttributesW(d.c_str(), novo))
    falhar("copiar_atributos_pasta", d, GetLastError());
}

}  // namespace trelm::op::sistema
