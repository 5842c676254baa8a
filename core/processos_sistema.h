// O que os dois corpos de rodar (processos_posix.cpp e processos_win.cpp) fazem do mesmo jeito:
// a abertura de um pedido, o prazo da espera e o Ctrl+C que encerra o filho. Interno a processos.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "core/processos.h"

namespace trelm {

using Relogio = std::chrono::steady_clock;

// Tempo que um filho tem para terminar sozinho depois de um Ctrl+C (o sinal do terminal chegou a
// ele também) antes de ser morto.
constexpr auto CARENCIA_INTERRUPCAO = std::chrono::milliseconds(500);

// Confere o pedido e descarrega o console, para que o que o instalador já escreveu apareça antes
// do que o filho escrever. Um pedido que não pode rodar volta com o Resultado pronto.
std::optional<Resultado> abrir_pedido(const Pedido& p);
// O instante em que o filho é morto por tempo, contado a partir de agora; nenhum sem timeout.
std::optional<Relogio::time_point> prazo_de(const Pedido& p);
// Milissegundos até `fim`, arredondados para cima; 0 quando o prazo já venceu.
int milissegundos_ate(Relogio::time_point fim);
// Tempo que um grupo tem para sair sozinho depois do pedido de fim (SIGTERM; no Ctrl+C, SIGINT)
// antes de ser morto.
constexpr auto CARENCIA_FIM = std::chrono::milliseconds(1000);

// Um bloco lido da captura: para Pedido::ao_ler, ou guardado até Pedido::limite_saida.
void receber_saida(const Pedido& p, Resultado& r, std::string_view bloco);
// Um sinal ou uma fatia de espera acabou: havendo Ctrl+C pendente, `encerrar_filho` roda e a
// Interrupcao segue para quem chamou rodar.
void atender_interrupcao(const std::function<void()>& encerrar_filho);

}  // namespace trelm
