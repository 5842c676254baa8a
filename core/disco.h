// Durabilidade e exclusão no disco: descarregar pastas e o sistema de arquivos inteiro (fsync,
// syncfs) e a trava de um arquivo que o sistema solta sozinho quando o processo morre.
#pragma once

#include <cstdint>

#include "core/base.h"

namespace trelm::disco {

// Descarrega a entrada da pasta (nomes criados, renomeados ou apagados nela). Passa pela costura
// de core/arquivos.h. No Windows as entradas de pasta já são gravadas com o arquivo: nada a fazer.
void sincronizar_pasta(const fs::path& pasta);
// Descarrega tudo o que foi escrito no sistema de arquivos de `p` e ainda está na memória
// (syncfs uma vez no Linux; no Windows, cada arquivo da árvore). Passa pela costura.
void sincronizar_arvore(const fs::path& p);

// Trava exclusiva de um arquivo (criado se falta), mantida enquanto o objeto vive; o sistema a
// solta quando o processo morre de qualquer jeito (flock no POSIX, LockFileEx no Windows).
class Trava {
 public:
  // Falso em `obtida()` quando outro processo já a tem; outros erros saem como erro do sistema.
  explicit Trava(const fs::path& arquivo);
  ~Trava();
  Trava(const Trava&) = delete;
  Trava& operator=(const Trava&) = delete;
  bool obtida() const { return obtida_; }

 private:
  std::intptr_t descritor_;
  bool obtida_ = false;
};

}  // namespace trelm::disco
