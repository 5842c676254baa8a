// A camada de cima: a entrada main, a análise da linha de comando e o condutor das oito etapas.
// Só ela (e o módulo, acima dela) conhece todos os subsistemas.
#pragma once

#include <functional>  // as etapas trocáveis do condutor
#include <optional>
#include <string>
#include <vector>

#include "connection/conexao.h"  // Conexao
#include "core/base.h"
#include "postgres/postgres.h"  // ResultadoPostgres

namespace trelm {

// O analisador da linha de comando encerra o processo com este código (ajuda: 0, uso: 2).
struct SaidaProcesso {
  int codigo;
};

// Lança SaidaProcesso depois de mostrar a ajuda (0) ou um erro de uso (2).
Args analisar_argumentos(const std::vector<std::string>& argv);

// As etapas que o condutor chama; os testes do condutor trocam por dublês.
struct Etapas {
  std::function<std::string(const fs::path& raiz, const std::optional<std::string>& pacote)>
      localizar_pacote;
  std::function<std::string(const fs::path& raiz, const std::optional<std::string>& python)>
      escolher_python;
  std::function<void(const std::string& py)> garantir_cryptography;
  std::function<Json(const std::string& py, const std::string& pacote, const fs::path& raiz,
                     const Json& man_local)>
      instalar_arquivos;
  std::function<void(const std::string& py, const fs::path& req)> instalar_requirements;
  std::function<std::optional<ResultadoPostgres>()> etapa_postgres;
  std::function<std::optional<Conexao>(const std::string& py, const fs::path& raiz,
                                       const ResultadoPostgres& pg, const Args& a,
                                       bool oferecer_atual)>
      etapa_conexao;
  std::function<void(const fs::path& raiz, const Conexao& c)> gravar_secrets;
  std::function<void(const std::string& py, const fs::path& raiz, const Conexao& c)> etapa_banco;
  std::function<void(const std::string& py, const fs::path& raiz)> etapa_final;
};
Etapas etapas_reais();

int _instalar(const fs::path& raiz, const Args& a, const Etapas& e);
int _instalar(const fs::path& raiz, const Args& a);
// argv nenhum: os argumentos do próprio processo (o módulo passa sys.argv[1:]).
int main_instalador(const std::optional<std::string>& raiz,
                    const std::optional<std::vector<std::string>>& argv);

}  // namespace trelm
