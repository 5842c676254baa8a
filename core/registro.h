// O registro da execução: cada mensagem vai ao console e, com hora, ao arquivo de registro da
// pasta de trabalho; e os banners das etapas.
#pragma once

#include <string>
#include <string_view>

namespace trelm {

// Passa a registrar em `caminho` (o estado da execução guarda o caminho). Quando ali já há um link
// ou algo que não é arquivo comum, esta execução não registra em arquivo nenhum, e o console diz
// por quê: o registro nunca é gravado através de um link.
void definir_registro(const std::string& caminho);

void log(std::string_view msg = "");
// Só no arquivo de registro, sem passar pelo console: o detalhe técnico (em inglês, de uma
// biblioteca) que ajuda quem investiga e que o usuário não precisa ler na tela.
void registrar(std::string_view msg);
void etapa(int n, std::string_view texto);

}  // namespace trelm
