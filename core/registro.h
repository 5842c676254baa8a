// O registro da execução: cada mensagem vai ao console e, com hora, ao arquivo de registro da
// pasta de trabalho; e os banners das etapas.
#pragma once

#include <string_view>

namespace trelm {

void log(std::string_view msg = "");
// Só no arquivo de registro, sem passar pelo console: o detalhe técnico (em inglês, de uma
// biblioteca) que ajuda quem investiga e que o usuário não precisa ler na tela.
void registrar(std::string_view msg);
void etapa(int n, std::string_view texto);

}  // namespace trelm
