// Conexão e banco: o arquivo de segredos TOML, a etapa da conexão, a etapa do banco e a etapa
// final.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"          // membro, verdade e valor_de das respostas do script
#include "postgres/postgres.h"  // a etapa da conexão parte do resultado da etapa 5

namespace trelm {

// Os dados de uma conexão com o PostgreSQL, como vão para o arquivo de segredos e para o script
// do banco.
struct Conexao {
  std::string host;                   // o servidor
  std::string porta;                  // só dígitos, depois das perguntas
  std::string banco;                  // o nome do banco do Trelm
  std::string usuario;                // o papel de login
  std::string senha;                  // a senha do papel (vazia: nenhuma)
  std::optional<std::string> driver;  // o do teste que conectou, ou o do arquivo de segredos
  bool testada = false;               // o teste pelo script conectou
  bool operator==(const Conexao&) const = default;
};

// A conexão como o script do banco a lê no campo da conexão de um pedido.
Json json_conexao(const Conexao& c);

// O valor como cadeia básica do TOML, aspas incluídas.
std::string toml_str(std::string_view v);
// O texto com a tabela `secao` trocada pelo cabeçalho e pelas linhas `novas`; as linhas da tabela
// antiga que não atribuem uma das CHAVES_CONEXAO ficam depois das novas.
std::string substituir_secao(std::string_view texto, std::string_view secao,
                             const std::vector<std::string>& novas);

// Forma de texto de um valor JSON: texto como está, nenhum como o texto vazio, número como seus
// dígitos.
std::string texto_json(const Json& v);
// Forma de texto do valor de `chave` numa resposta do script: texto como está, nenhum (ou
// ausente) como o texto vazio, número como seus dígitos.
std::string valor_texto(const Json& c, const std::string& chave);

// A tabela da conexão do arquivo de segredos inteira, com os tipos do TOML (datas e horas como
// texto) e as chaves na ordem do arquivo; um objeto vazio quando não há arquivo, tabela ou TOML.
Json ler_tabela_conexao(const fs::path& raiz);
// A mesma tabela nos campos da conexão, cada valor na forma de texto de texto_json; o que falta
// (ou o arquivo todo) fica vazio. Nunca vem testada.
Conexao ler_conexao_secrets(const fs::path& raiz);
// Abortar, com o caminho e a linha, quando um arquivo de segredos existente não pode ser reescrito
// (não é texto, não é TOML, tem a conexão em linhas que a reescrita partiria ou escrita numa forma
// que ela não troca). A etapa da conexão confere antes das perguntas, para não testar uma conexão
// que depois não se grava.
void conferir_secrets(const fs::path& raiz);
void gravar_secrets(const fs::path& raiz, const Conexao& c);

// Abortar quando --pg-banco ou --pg-usuario passa do tamanho que o PostgreSQL guarda num nome:
// conferido antes de qualquer etapa, para que nada mude numa execução que falharia na conexão.
void conferir_nomes_pg(const Args& a);
// A etapa 6: a conexão a gravar, ou nenhuma.
std::optional<Conexao> etapa_conexao(const std::string& py, const fs::path& raiz,
                                     const ResultadoPostgres& pg, const Args& a,
                                     bool oferecer_atual);

// A linha de comando que inicia o Trelm com o interpretador `py`.
std::string comando_inicializacao(const std::string& py);
void etapa_banco(const std::string& py, const fs::path& raiz, const Conexao& c);
void etapa_final(const std::string& py, const fs::path& raiz);

}  // namespace trelm
