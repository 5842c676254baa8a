// Leitura tolerante das respostas dos scripts embutidos: nada aqui lança por causa do formato.
#include "core/json.h"

#include <climits>  // LLONG_MAX

namespace trelm {

Json membro(const Json& o, std::string_view chave) {
  if (!o.is_object()) return nullptr;
  const auto it = o.find(chave);
  return it == o.end() ? Json(nullptr) : *it;
}

bool verdade(const Json& v) {
  if (v.is_null() || v.is_discarded()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  // empty() de um texto é sempre falso na biblioteca: o tamanho vem do próprio texto.
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_binary()) return !v.get_binary().empty();
  return !v.empty();  // lista ou objeto
}

Valor valor_de(const Json& v) {
  if (v.is_null() || v.is_discarded()) return Valor();
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>();
  // Acima do maior long long, os dígitos como texto: o Valor guarda inteiros com sinal.
  if (v.is_number_unsigned() && v.get<unsigned long long>() > LLONG_MAX) return v.dump();
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) return v.get<double>();
  return v.dump();
}

}  // namespace trelm
