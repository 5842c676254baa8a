// A abertura sem seguir links no Windows: FILE_FLAG_OPEN_REPARSE_POINT abre o próprio ponto de
// reparação, CREATE_NEW antes de OPEN_EXISTING, e o handle tem de ser de um arquivo comum do disco.
#include <windows.h>

#include "core/abertura.h"

namespace trelm::abertura {

namespace {
[[noreturn]] void falhar(const fs::path& p, std::error_code ec) {
  throw fs::filesystem_error("abrir", p, ec);
}

std::error_code do_sistema(DWORD e) {
  return std::error_code(static_cast<int>(e), std::system_category());
}
}  // namespace

std::intptr_t abrir(const fs::path& p, Modo m, unsigned) {
  const DWORD acesso = m == Modo::Acrescentar ? FILE_APPEND_DATA : GENERIC_READ | GENERIC_WRITE;
  const DWORD partilha =
      FILE_SHARE_READ | FILE_SHARE_WRITE | (m == Modo::LerGravar ? FILE_SHARE_DELETE : 0);
  auto criar = [&](DWORD disposicao) {
    return CreateFileW(p.c_str(), acesso, partilha, nullptr, disposicao,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  };
  HANDLE h = criar(CREATE_NEW);
  if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) h = criar(OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    // Uma pasta não abre como arquivo: o erro é de acesso, mas a causa é outra.
    const DWORD attr = GetFileAttributesW(p.c_str());
    if (attr != INVALID_FILE_ATTRIBUTES &&
        (attr & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
      falhar(p, nao_arquivo_comum());
    falhar(p, do_sistema(e));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const bool comum =
      GetFileInformationByHandle(h, &info) && GetFileType(h) == FILE_TYPE_DISK &&
      !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
  if (!comum) {
    CloseHandle(h);
    falhar(p, nao_arquivo_comum());
  }
  return reinterpret_cast<std::intptr_t>(h);
}

void fechar(std::intptr_t d) noexcept { CloseHandle(reinterpret_cast<HANDLE>(d)); }

}  // namespace trelm::abertura
