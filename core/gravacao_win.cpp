// A gravação ao lado no Windows: CreateFileW, WriteFile, FlushFileBuffers e CloseHandle, e
// MoveFileExW com substituição e escrita direta para pôr no lugar de uma vez.
#include <windows.h>

#include "core/gravacao.h"

namespace trelm::gravacao::sistema {

namespace {
[[noreturn]] void falhar(const char* op, const fs::path& p, DWORD e) {
  throw fs::filesystem_error(op, p, std::error_code(static_cast<int>(e), std::system_category()));
}

HANDLE alca(std::intptr_t d) { return reinterpret_cast<HANDLE>(d); }
}  // namespace

// Sem compartilhamento: ninguém lê o provisório pela metade. Quem só lê de volta depois de
// fechar (a conferência do arquivo de segredos) abre de novo. Sempre um arquivo novo: o que sobrou
// de outra execução sai antes (um link sai ele mesmo, sem tocar no destino), e um ponto de
// reparação posto ali no meio tempo faz a criação falhar em vez de ser seguido.
std::intptr_t criar(const fs::path& p, bool) {
  if (!DeleteFileW(p.c_str())) {
    const DWORD e = GetLastError();
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) falhar("abrir", p, e);
  }
  HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) falhar("abrir", p, GetLastError());
  return reinterpret_cast<std::intptr_t>(h);
}

void escrever(std::intptr_t d, const fs::path& p, std::string_view bytes) {
  const char* dados = bytes.data();
  std::size_t falta = bytes.size();
  while (falta > 0) {
    const DWORD pedaco = falta > 0x40000000 ? 0x40000000 : static_cast<DWORD>(falta);
    DWORD escritos = 0;
    if (!WriteFile(alca(d), dados, pedaco, &escritos, nullptr)) falhar("gravar", p, GetLastError());
    if (escritos == 0) falhar("gravar", p, ERROR_WRITE_FAULT);  // nada gravado: não insistir
    dados += escritos;
    falta -= escritos;
  }
}

void sincronizar_e_fechar(std::intptr_t d, const fs::path& p) {
  const DWORD sincronizou = FlushFileBuffers(alca(d)) ? 0 : GetLastError();
  const DWORD fechou = CloseHandle(alca(d)) ? 0 : GetLastError();
  if (sincronizou != 0) falhar("fechar", p, sincronizou);
  if (fechou != 0) falhar("fechar", p, fechou);
}

void fechar(std::intptr_t d) noexcept { CloseHandle(alca(d)); }

// No Windows o arquivo herda as permissões da pasta; não há dono a copiar.
void copiar_dono(const fs::path&, std::intptr_t, const fs::path&) {}

void trocar(const fs::path& de, const fs::path& para) {
  if (!MoveFileExW(de.c_str(), para.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    throw fs::filesystem_error(
        "renomear", de, para,
        std::error_code(static_cast<int>(GetLastError()), std::system_category()));
}

}  // namespace trelm::gravacao::sistema
