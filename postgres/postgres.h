// PostgreSQL: detecção, início do serviço, instalação, administração no Linux e a etapa 5.
//
// As funções públicas decidem o ramo do sistema por eh_windows(); as variantes `_em` recebem o
// ramo por argumento, para que a lógica do Windows rode (e seja testada) também no Linux. Tudo o
// que só interpreta texto ou monta comandos é puro e fica exposto aqui pelo mesmo motivo.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <functional>

#include "core/formato.h"  // literal_sql recebe um Valor

namespace trelm {

// ---------------------------------------------------------------------------------------------
// Detecção.

// Um serviço do PostgreSQL como a listagem do sistema o mostra.
struct ServicoPostgres {
  std::string nome;  // o nome do serviço, como listado
  bool ativo;        // rodando
  bool operator==(const ServicoPostgres&) const = default;
};

// O que a detecção encontrou.
struct InfoPostgres {
  std::vector<ServicoPostgres> servicos;  // na ordem da listagem
  std::vector<std::string> executaveis;   // os clientes psql achados, na ordem da busca
  bool porta_aberta = false;              // a porta padrão responde em 127.0.0.1 ou localhost
  bool instalado = false;                 // algum serviço, algum cliente ou a porta
  bool ativo = false;                     // a porta, ou algum serviço rodando
};

// Conexão TCP com tempo limite por endereço; qualquer erro (ou porta que não é número) é falso.
bool porta_aberta(const std::string& host, long long porta, double timeout = 2.0);
bool porta_aberta(const std::string& host, std::string_view porta, double timeout = 2.0);
bool porta_aberta(const std::string& host, const char* porta, double timeout = 2.0);

InfoPostgres detectar_postgres();
InfoPostgres detectar_postgres_em(bool windows);
void mostrar_postgres(const InfoPostgres& info);

// Os comandos que listam os serviços do PostgreSQL.
Comando comando_listar_servicos_windows();
Comando comando_listar_servicos_linux();
// As entradas de serviço de cada listagem, na ordem em que aparecem.
std::vector<ServicoPostgres> servicos_da_listagem_windows(std::string_view saida);
std::vector<ServicoPostgres> servicos_da_listagem_linux(std::string_view saida);
// Pastas onde procurar o PostgreSQL no Windows a partir das duas variáveis de ambiente (nenhum
// ou vazio: ausente): sem repetição, sem vazias, em ordem de código de caractere.
std::vector<std::string> raizes_windows(const std::optional<std::string>& program_files,
                                        const std::optional<std::string>& program_w6432);
// O padrão curinga do cliente sob uma raiz do Windows, com o separador deste sistema.
std::string padrao_psql_windows(const std::string& raiz);
// Os quatro padrões do cliente no Linux, na ordem da busca.
std::vector<std::string> padroes_psql_linux();
// Caminhos que casam com um padrão curinga absoluto (*, ?, [...] em cada componente; nomes que
// começam com "." só casam com um componente que também começa com "."), na ordem em que o
// sistema de arquivos lista cada pasta. `ignorar_caixa`: como no Windows.
std::vector<std::string> expandir_curinga(const std::string& padrao, bool ignorar_caixa = false);
// Divide nos trechos de espaço em branco Unicode (str.split() sem argumento).
std::vector<std::string> dividir_espacos(std::string_view s);

// ---------------------------------------------------------------------------------------------
// Início do serviço e instruções manuais.

void iniciar_servico(const InfoPostgres& info);
void iniciar_servico_em(const InfoPostgres& info, bool windows);
// O serviço a iniciar: o preferido quando está entre os parados, senão o primeiro parado.
std::optional<std::string> servico_a_iniciar(const InfoPostgres& info);
// O nome dentro de uma cadeia do PowerShell entre aspas simples.
std::string aspas_powershell(std::string_view nome);
Comando comando_iniciar_windows(const std::string& nome);

void instrucao_manual();
void instrucao_manual_em(bool windows);

// ---------------------------------------------------------------------------------------------
// Escolha do gerenciador de pacotes do Linux.

using ProgramaExiste = std::function<bool(const std::string&)>;
// O arquivo de identificação do sistema como chave -> valor (a última ocorrência vale).
std::vector<std::pair<std::string, std::string>> ler_os_release(std::string_view texto);
// Os identificadores do sistema (ID e ID_LIKE), em minúsculas.
std::vector<std::string> identificadores_sistema(std::string_view texto_os_release);
// A chave de COMANDOS_PG_LINUX para este texto de identificação (nenhum: arquivo ausente).
std::optional<std::string> gerenciador_para(const std::optional<std::string>& texto_os_release,
                                            const ProgramaExiste& existe);
std::optional<std::string> gerenciador_linux();

// ---------------------------------------------------------------------------------------------
// Administração do banco no Linux, pelo psql como a conta postgres.

// Um valor como literal SQL E'...' (aspas e barras invertidas dobradas): o mesmo texto com
// standard_conforming_strings ligado ou desligado.
std::string literal_sql(const Valor& s);
// O nome de um papel dentro de um identificador SQL entre aspas duplas.
std::string identificador_sql(std::string_view nome);
// A pasta do soquete Unix do servidor local da porta, ou nenhuma.
std::optional<std::string> pasta_do_soquete(const std::string& porta);
// O psql administrativo; com porta, o servidor local dela (pelo soquete, quando achado).
Comando comando_psql(bool capturar, const std::optional<std::string>& porta = std::nullopt);
// O ALTER ROLE que grava o verificador (não a senha) do papel.
std::string sql_definir_senha(const std::string& usuario, const std::string& verificador);
// (código de saída, saída capturada e aparada, ou vazia sem captura). Sem porta, o servidor
// padrão do psql; as variáveis PG* de quem chamou nunca chegam a ele.
std::pair<int, std::string> linux_psql(const std::string& sql, bool capturar = false,
                                       const std::optional<std::string>& porta = std::nullopt);
// A senha de um papel, definida como a conta postgres no servidor local da porta (o reparo da
// etapa de conexão usa a porta que testou). O servidor recebe só o verificador.
bool linux_definir_senha(const std::string& usuario, const std::string& senha,
                         const std::optional<std::string>& porta = std::nullopt);
Comando comando_editar_hba(const std::string& arquivo);
void linux_ajustar_hba(const std::optional<std::string>& porta = std::nullopt);

// ---------------------------------------------------------------------------------------------
// Instalação e a etapa.

// A conta cuja senha uma instalação completa no Linux definiu.
struct CredenciaisPostgres {
  std::string usuario;  // a conta postgres
  std::string senha;    // a senha que o usuário escolheu
  bool operator==(const CredenciaisPostgres&) const = default;
};

// O que a etapa 5 entrega à etapa da conexão quando há um servidor a usar (ou o usuário segue
// sem ele).
struct ResultadoPostgres {
  bool rodando;                                    // o servidor estava rodando ao fim da etapa
  std::optional<CredenciaisPostgres> credenciais;  // da última instalação que definiu a senha
  bool operator==(const ResultadoPostgres&) const = default;
};

Comando comando_winget();
// Nenhuma, ou a conta postgres depois de uma instalação completa no Linux.
std::optional<CredenciaisPostgres> instalar_postgres();
std::optional<CredenciaisPostgres> instalar_postgres_em(bool windows);
// As quatro opções do menu da etapa.
std::vector<std::string> opcoes_menu_postgres(bool windows);
// A etapa 5: nenhum resultado quando o usuário pula o banco.
std::optional<ResultadoPostgres> etapa_postgres();
std::optional<ResultadoPostgres> etapa_postgres_em(bool windows);

}  // namespace trelm
