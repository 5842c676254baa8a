// Os tipos que todo o instalador usa: caminhos, o JSON dos registros, uma linha de comando, a
// chave do pacote, os erros e a linha de comando já analisada. Não depende de nada do projeto.
#pragma once

#include <array>              // Chave
#include <cstdint>            // bytes das chaves
#include <filesystem>         // caminhos
#include <nlohmann/json.hpp>  // registros, protocolo dos scripts, manifesto
#include <optional>           // opções ausentes da linha de comando
#include <stdexcept>          // Abortar, ErroValor
#include <string>
#include <vector>

namespace trelm {

namespace fs = std::filesystem;
// Registros do instalador (manifesto, respostas dos scripts, registro de skills): JSON que guarda
// a ordem dos membros. Um valor null faz o papel de "nenhum".
using Json = nlohmann::ordered_json;
using Comando = std::vector<std::string>;
using Chave = std::array<std::uint8_t, 32>;

// Erros. std::exception é "qualquer erro"; Interrupcao (Ctrl+C) não deriva de std e só é pega
// por catch (...). Erros do sistema são std::system_error / fs::filesystem_error.

// A exceção do instalador: a mensagem é o texto mostrado ao usuário e encerra a instalação.
struct Abortar : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Número, JSON ou TOML inválido (o ValueError do instalador).
struct ErroValor : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// O usuário pediu interrupção (Ctrl+C).
struct Interrupcao {};

// O console não aceita mais escrita (a saída foi fechada, o dispositivo dela está cheio). Como a
// Interrupcao, não deriva de std: nada que pega "qualquer erro" a engole, e a atualização desfaz o
// que fez antes de a execução parar. `erro` é o errno da escrita que falhou.
struct ConsoleFalhou {
  int erro;
};

// A linha de comando analisada (o analisador fica em instalador/); a etapa da conexão lê as
// opções do PostgreSQL.
struct Args {
  std::optional<std::string> pacote, python, destino;
  bool sim = false;
  std::optional<std::string> pg_host, pg_porta, pg_banco, pg_usuario;
};

}  // namespace trelm
