// Um pequeno conjunto de threads para as cópias e remoções de muitos arquivos: as tarefas de uma
// lista rodam em poucas threads; uma interrupção ou a primeira falha param todas.
#pragma once

#include <cstddef>
#include <functional>

namespace trelm::paralelo {

// Roda f(0), ..., f(n - 1) em até `linhas()` threads, quem chama entre elas, na ordem da lista
// (cada thread pega a próxima). Só quem chama atende o Ctrl+C (verificar_interrupcao, cujo gancho
// é do Python), antes de cada tarefa que pega. A primeira exceção (de uma tarefa, ou a
// Interrupcao) faz as threads pararem de pegar tarefas; depois de todas terminarem, ela sai daqui.
void executar(std::size_t n, const std::function<void(std::size_t)>& f);

// Quantas threads executar usa (os testes podem fixar; 0 volta ao padrão da máquina).
unsigned linhas();
void definir_linhas(unsigned n);

// Verdadeiro numa thread de executar: ali não se consulta o Ctrl+C (o gancho é do Python).
bool em_tarefa();

}  // namespace trelm::paralelo
