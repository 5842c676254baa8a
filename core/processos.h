// Programas externos: o único lugar que cria processos (rodar), as formas curtas que o instalador
// usa (executar, saida), os prefixos de privilégio e o executor dos scripts embutidos. As partes
// que dependem do sistema recebem o sistema por argumento, para que os testes cubram no Linux os
// ramos de outro usuário e do Windows.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/base.h"

namespace trelm {

// Um programa encontrado no caminho de busca (PATH), ou nenhum.
std::optional<fs::path> procurar_programa(std::string_view nome);
// Aspas de uma palavra para um shell POSIX (shlex.quote).
std::string citar_posix(std::string_view palavra);
// Linha de comando do Windows pelas regras do runtime C da Microsoft.
std::string linha_comando_windows(const Comando& cmd);

// 1 MiB: mais que a versão de um interpretador ou a lista de serviços de qualquer máquina.
constexpr std::size_t LIMITE_SAIDA = std::size_t{1} << 20;
enum class Fluxo { Herdar, Nulo, Canal };
struct Pedido {
  Comando cmd;
  std::optional<fs::path> cwd;
  Fluxo entrada = Fluxo::Herdar;  // Canal: recebe `dados_entrada` e é fechada
  std::string dados_entrada;
  Fluxo saida = Fluxo::Herdar;  // Canal: capturada em Resultado::saida
  Fluxo erros = Fluxo::Herdar;
  std::optional<double> timeout;  // segundos; vencido, o programa é morto
  // Sem as variáveis PG* do ambiente: o psql administrativo vai só ao servidor que o comando
  // nomeia, com as opções dele, e não aonde o ambiente de quem chamou apontar.
  bool sem_variaveis_pg = false;
  // Quantos bytes da captura ficam em Resultado::saida; o resto é lido e jogado fora
  // (Resultado::transbordou): um filho que escreve sem fim não esgota a memória.
  std::size_t limite_saida = LIMITE_SAIDA;
  // Quando dado, recebe cada bloco capturado no lugar de Resultado::saida: quem chama guarda só o
  // que usa (o executor dos scripts, a linha de resposta e o fim do texto).
  std::function<void(std::string_view)> ao_ler;
  // Num grupo de processos próprio (no Windows, num job), para que o prazo e o Ctrl+C encerrem
  // também os netos. Falso para quem fala com o usuário no terminal (o programa de elevação pede a
  // senha ali): esse fica no grupo do instalador, em primeiro plano, e recebe o Ctrl+C dele.
  bool grupo_proprio = true;
};
struct Resultado {
  // Erro do sistema ao iniciar (não encontrado: std::errc::no_such_file_or_directory).
  std::optional<std::error_code> erro_inicio;
  int codigo = 0;  // código de saída; sinal: o número negativo do sinal
  bool expirou = false;
  std::string saida;         // bytes capturados
  bool transbordou = false;  // a captura passou de Pedido::limite_saida
};
// O único lugar que cria processos. Descarrega o console antes; lança Interrupcao se o usuário
// interromper a espera (o filho é encerrado).
Resultado rodar(const Pedido& p);

int executar(const Comando& cmd, const std::optional<fs::path>& cwd = std::nullopt,
             const std::optional<std::string>& entrada = std::nullopt);
std::string saida(const Comando& cmd, const std::optional<fs::path>& cwd = std::nullopt,
                  double timeout = 60);
Comando como_root(const Comando& cmd);
Comando como_postgres(const Comando& cmd);

// O id efetivo do usuário; -1 onde não há (Windows).
long uid_efetivo();

// Diz se um programa existe no caminho de busca.
using ExistePrograma = std::function<bool(std::string_view)>;

Comando como_root_em(const Comando& cmd, bool windows, long uid, const ExistePrograma& existe);
Comando como_postgres_em(const Comando& cmd, long uid, const ExistePrograma& existe);

// Se uma entrada "NOME=valor" do ambiente passa para os filhos: a senha do banco da execução
// sem perguntas (tx::VARIAVEL_SENHA) não passa, porque os filhos a recebem só pela entrada padrão;
// com `sem_pg`, nenhuma variável cujo nome começa com PG passa.
bool passa_ao_filho(std::string_view entrada, bool windows, bool sem_pg = false);

// O executor dos scripts embutidos: nunca lança por causa do script.
Json chamar_helper(const std::string& py, const std::string& script, const Json& dados,
                   const fs::path& cwd, const std::optional<Chave>& chave = std::nullopt);

}  // namespace trelm
