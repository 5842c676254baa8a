// Arquivo provisório no Windows: CreateFileW, FlushFileBuffers e MoveFileExW com substituição,
// que troca o destino de uma vez.
#include <windows.h>

#include <string>
#include <system_error>

#include "core/gravacao.h"

namespace trelm {

namespace {
[[noreturn]] void falhar(const std::filesystem::path& p) {
  throw std::filesystem::filesystem_error(
      "", p, std::error_code(static_cast<int>(GetLastError()), std::system_category()));
}

HANDLE abrir(const std::filesystem::path& p) {
  return CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}
}  // namespace

ArquivoProvisorio::ArquivoProvisorio(std::filesystem::path destino, std::string_view sufixo, bool)
    : destino_(std::move(destino)), provisorio_(destino_) {
  provisorio_ += std::filesystem::path(std::string(sufixo));
  HANDLE h = abrir(provisorio_);
  if (h == INVALID_HANDLE_VALUE) {
    pendente_ = false;
    falhar(provisorio_);
  }
  CloseHandle(h);
}

ArquivoProvisorio::~ArquivoProvisorio() { descartar(); }

void ArquivoProvisorio::escrever(std::string_view bytes) {
  HANDLE h = abrir(provisorio_);
  if (h == INVALID_HANDLE_VALUE) falhar(provisorio_);
  const char* p = bytes.data();
  std::size_t falta = bytes.size();
  while (falta > 0) {
    DWORD pedaco = falta > 0x40000000 ? 0x40000000 : static_cast<DWORD>(falta);
    DWORD escritos = 0;
    if (!WriteFile(h, p, pedaco, &escritos, nullptr)) {
      DWORD e = GetLastError();
      CloseHandle(h);
      SetLastError(e);
      falhar(provisorio_);
    }
    p += escritos;
    falta -= escritos;
  }
  BOOL ok = FlushFileBuffers(h);
  DWORD e = GetLastError();
  CloseHandle(h);
  if (!ok) {
    SetLastError(e);
    falhar(provisorio_);
  }
}

void ArquivoProvisorio::colocar_no_lugar() {
  if (!MoveFileExW(provisorio_.c_str(), destino_.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    falhar(destino_);
  pendente_ = false;
}

void ArquivoProvisorio::descartar() noexcept {
  if (!pendente_) return;
  pendente_ = false;
  DeleteFileW(provisorio_.c_str());
}

void restringir_ao_dono(const std::filesystem::path&) {}

}  // namespace trelm
