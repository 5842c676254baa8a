// O console e o gancho de interrupção do instalador quando ele roda dentro do Python.
#pragma once

#include "core/console.h"

namespace trelm::py {

Console& console_python();
// PyErr_CheckSignals: verdadeiro (e o erro limpo) quando um Ctrl+C está pendente.
bool interrupcao_pendente();
// O console deixou de aceitar escrita: a mensagem curta na saída de erros, se ela ainda aceita.
void avisar_console_falhou(int erro);
// O primeiro passo de main: errors= do tx::POLITICA_ERROS em sys.stdout e sys.stderr, falhas
// ignoradas.
void tolerar_erros_de_codificacao();

}  // namespace trelm::py
