// A abertura dos arquivos que o instalador mantém nas pastas da raiz e grava aos poucos (o
// registro, a trava): sem seguir um link no último nome, sem esperar por um pipe com nome, sem
// fazer de um terminal o terminal de controle, e só quando o que está ali é um arquivo comum.
#pragma once

#include <cstdint>
#include <system_error>

#include "core/base.h"

namespace trelm::abertura {

enum class Modo { Acrescentar, LerGravar };

// Abre `p`, que é criado (com `permissoes` no POSIX; no Windows herda as da pasta) quando falta.
// Devolve o descritor do POSIX ou o HANDLE do Windows. Lança fs::filesystem_error; com o código
// nao_arquivo_comum() quando em `p` há um link, uma pasta ou outra coisa que não arquivo comum.
std::intptr_t abrir(const fs::path& p, Modo m, unsigned permissoes);
void fechar(std::intptr_t d) noexcept;

// O erro de quem encontra no lugar do arquivo um link ou uma entrada que não é arquivo comum.
std::error_code nao_arquivo_comum();

}  // namespace trelm::abertura
