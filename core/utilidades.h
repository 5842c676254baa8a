// Testes de plataforma e utilidades pequenas: o rótulo do sistema, a pasta de desenvolvimento,
// JSON de arquivo, versões, caminhos em UTF-8, o interpretador que roda o instalador, variáveis
// de ambiente e a hora local (estas duas dependem do sistema: utilidades_posix/_win).
#pragma once

#include <compare>  // Versao
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base.h"

namespace trelm {

bool eh_windows();
const std::string& so_atual();
bool eh_pasta_dev(const fs::path& raiz);
// A pasta do ambiente virtual (a do pyvenv.cfg) do interpretador `py`; nenhuma quando ele não é
// de um ambiente virtual. Não segue links: o python de um venv costuma ser um link para o do
// sistema.
std::optional<fs::path> ambiente_virtual_de(const std::string& py);
// O valor de um arquivo JSON, ou null quando não dá para ler ou não é JSON.
Json ler_json(const fs::path& caminho);

// Versão como sequência de números; cada número guardado como dígitos sem zeros à esquerda,
// para que qualquer tamanho compare certo.
struct Versao {
  std::vector<std::string> numeros;
  std::strong_ordering operator<=>(const Versao& o) const;
  bool operator==(const Versao& o) const = default;
};
Versao versao_tupla(std::string_view v);

// Caminho em UTF-8 e de volta (no Windows os caminhos são UTF-16).
std::string texto_caminho(const fs::path& p);
fs::path caminho_de(std::string_view utf8);

// O interpretador que roda o instalador (sys.executable e sys.version_info); o módulo define na
// importação. Sem definição: caminho vazio e versão 0.0.
struct InterpretadorAtual {
  std::string caminho;
  int maior = 0, menor = 0;
};
const InterpretadorAtual& interpretador_atual();
void definir_interpretador_atual(InterpretadorAtual i);
// O arquivo do módulo carregado (__file__), que o módulo define na importação; vazio quando não se
// sabe.
const std::string& arquivo_do_modulo();
void definir_arquivo_do_modulo(std::string p);

// O valor de uma variável de ambiente em UTF-8; nenhum quando não está definida (definida com o
// valor vazio dá o texto vazio).
std::optional<std::string> variavel_ambiente(std::string_view nome);
// A data e a hora locais de um instante.
std::tm hora_local(std::time_t t);
// Acrescenta bytes ao fim de um arquivo, que só o dono lê e grava (0600 no POSIX, também quando
// ele já existia com mais permissões). A pasta não é criada, e um link ou o que não for arquivo
// comum em `p` não é seguido nem gravado (core/abertura.h). Lança fs::filesystem_error.
void acrescentar_so_dono(const fs::path& p, std::string_view bytes);

}  // namespace trelm
