// Durabilidade e trava no Windows: FlushFileBuffers em cada arquivo da árvore (descarregar o
// volume inteiro pede administrador) e LockFileEx, que o sistema solta quando o processo morre.
#include <windows.h>

#include "core/abertura.h"  // a trava aberta sem seguir links
#include "core/arquivos.h"  // falhas::ponto
#include "core/disco.h"

namespace trelm::disco {

namespace {
[[noreturn]] void falhar(const char* o, const fs::path& p, DWORD e) {
  throw fs::filesystem_error(o, p, std::error_code(static_cast<int>(e), std::system_category()));
}

void descarregar(const fs::path& p) {
  HANDLE h =
      CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // Um arquivo somente leitura não abre para gravar; o que ele tem já foi escrito ao copiá-lo.
  if (h == INVALID_HANDLE_VALUE) return;
  const BOOL ok = FlushFileBuffers(h);
  const DWORD e = ok ? 0 : GetLastError();
  CloseHandle(h);
  if (!ok) falhar("sincronizar_arvore", p, e);
}
}  // namespace

void sincronizar_pasta(const fs::path& pasta) { falhas::ponto("sincronizar_pasta", pasta); }

void sincronizar_arvore(const fs::path& p) {
  falhas::ponto("sincronizar_arvore", p);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(p, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (op::eh_link(it->path())) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) descarregar(it->path());
  }
  if (ec) throw fs::filesystem_error("sincronizar_arvore", p, ec);
}

Trava::Trava(const fs::path& arquivo) {
  // Sem seguir pontos de reparação: uma trava posta como link criaria um arquivo em outro lugar.
  HANDLE h = reinterpret_cast<HANDLE>(abertura::abrir(arquivo, abertura::Modo::LerGravar, 0644));
  descritor_ = reinterpret_cast<std::intptr_t>(h);
  OVERLAPPED ov{};
  if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    obtida_ = true;
  } else if (GetLastError() != ERROR_LOCK_VIOLATION) {
    const DWORD e = GetLastError();
    CloseHandle(h);
    falhar("travar", arquivo, e);
  }
}

Trava::~Trava() { CloseHandle(reinterpret_cast<HANDLE>(descritor_)); }

}  // namespace trelm::disco
