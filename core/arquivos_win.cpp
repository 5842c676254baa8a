// As operações de arquivo no Windows: CopyFileW leva conteúdo, horas e atributos (o de somente
// leitura é o que o Windows tem de bits de permissão); numa pasta, as horas e esse atributo.
#include <windows.h>

#include "core/arquivos.h"

namespace trelm::op::sistema {

namespace {
[[noreturn]] void falhar(const char* o, const fs::path& p, DWORD e) {
  throw fs::filesystem_error(o, p, std::error_code(static_cast<int>(e), std::system_category()));
}

// Uma pasta aberta só para ler ou gravar as horas (FILE_FLAG_BACKUP_SEMANTICS abre pastas).
struct PastaAberta {
  HANDLE h;
  PastaAberta(const fs::path& p, DWORD acesso, const char* op)
      : h(CreateFileW(p.c_str(), acesso, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)) {
    if (h == INVALID_HANDLE_VALUE) falhar(op, p, GetLastError());
  }
  ~PastaAberta() { CloseHandle(h); }
  PastaAberta(const PastaAberta&) = delete;
  PastaAberta& operator=(const PastaAberta&) = delete;
};
}  // namespace

void copiar_arquivo(const fs::path& o, const fs::path& d) {
  DWORD attr = GetFileAttributesW(o.c_str());
  if (attr == INVALID_FILE_ATTRIBUTES) falhar("copiar_arquivo", o, GetLastError());
  if (attr & FILE_ATTRIBUTE_DIRECTORY) falhar("copiar_arquivo", o, ERROR_INVALID_PARAMETER);
  if (!CopyFileW(o.c_str(), d.c_str(), FALSE)) falhar("copiar_arquivo", d, GetLastError());
}

bool ponto_de_reparacao(const fs::path& p) {
  const DWORD attr = GetFileAttributesW(p.c_str());
  if (attr == INVALID_FILE_ATTRIBUTES) return false;
  if (attr & FILE_ATTRIBUTE_REPARSE_POINT) return true;
  // O próprio ponto de reparação, sem segui-lo: a forma que vale em todo sistema de arquivos.
  HANDLE h = CreateFileW(
      p.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  FILE_ATTRIBUTE_TAG_INFO info{};
  const bool ok = GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info);
  CloseHandle(h);
  return ok && (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

void copiar_atributos_pasta(const fs::path& o, const fs::path& d) {
  {
    // As horas de acesso e de modificação, como no Linux; depois o atributo somente leitura.
    FILETIME acesso, modificacao;
    PastaAberta de(o, FILE_READ_ATTRIBUTES, "copiar_atributos_pasta");
    if (!GetFileTime(de.h, nullptr, &acesso, &modificacao))
      falhar("copiar_atributos_pasta", o, GetLastError());
    PastaAberta para(d, FILE_WRITE_ATTRIBUTES, "copiar_atributos_pasta");
    if (!SetFileTime(para.h, nullptr, &acesso, &modificacao))
      falhar("copiar_atributos_pasta", d, GetLastError());
  }
  DWORD attr = GetFileAttributesW(o.c_str());
  if (attr == INVALID_FILE_ATTRIBUTES) falhar("copiar_atributos_pasta", o, GetLastError());
  DWORD destino = GetFileAttributesW(d.c_str());
  if (destino == INVALID_FILE_ATTRIBUTES) falhar("copiar_atributos_pasta", d, GetLastError());
  DWORD novo = (destino & ~FILE_ATTRIBUTE_READONLY) | (attr & FILE_ATTRIBUTE_READONLY);
  if (novo != destino && !SetFileAttributesW(d.c_str(), novo))
    falhar("copiar_atributos_pasta", d, GetLastError());
}

// Um arquivo novo herda as permissões da pasta do usuário, que já são só dele.
void restringir_ao_dono(const fs::path&) {}

}  // namespace trelm::op::sistema
