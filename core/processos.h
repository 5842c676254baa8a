// Partes dos programas externos que dependem do sistema, expostas com o sistema por argumento,
// para que os testes cubram no Linux os ramos de outro usuário e do Windows.
#pragma once

#include <functional>
#include <string_view>

#include "core/instalador.h"

namespace trelm {

// O id efetivo do usuário; -1 onde não há (Windows).
long uid_efetivo();

// Diz se um programa existe no caminho de busca.
using ExistePrograma = std::function<bool(std::string_view)>;

Comando como_root_em(const Comando& cmd, bool windows, long uid, const ExistePrograma& existe);
Comando como_postgres_em(const Comando& cmd, long uid, const ExistePrograma& existe);

// Se uma entrada "NOME=valor" do ambiente passa para os filhos: a senha do banco da execução
// sem perguntas (texto 73) não passa, porque os filhos a recebem só pela entrada padrão.
bool passa_ao_filho(std::string_view entrada, bool windows);

}  // namespace trelm
