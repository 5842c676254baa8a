// O pouco de console que depende do sistema (descritores no POSIX, identificadores no Windows),
// separado para que console.cpp seja o mesmo nos dois.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trelm::sistema {

enum class Saida { Padrao, Erros };
// Escreve tudo, sem buffer próprio; falhas da saída são ignoradas.
void escrever(Saida s, std::string_view texto);
// Uma linha da entrada padrão em bytes, sem LF / CR LF; nenhum no fim da entrada sem nada lido.
// Lê um byte por vez, para não tirar da entrada o que os programas filhos ainda vão ler.
std::optional<std::string> ler_linha_bruta();
bool entrada_eh_terminal();

}  // namespace trelm::sistema
