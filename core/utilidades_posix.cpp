// Ambiente e hora local no POSIX: o ambiente já está em bytes (UTF-8 aqui), a hora é localtime_r.
#include <cstdlib>  // getenv

#include "core/utilidades.h"

namespace trelm {

std::optional<std::string> variavel_ambiente(std::string_view nome) {
  const char* v = std::getenv(std::string(nome).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::tm hora_local(std::time_t t) {
  std::tm r{};
  ::localtime_r(&t, &r);
  return r;
}

}  // namespace trelm
