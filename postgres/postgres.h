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
// Detecção. O registro `info` tem as chaves tx::CHAVE_SERVICOS (lista de {nome, ativo}),
// tx::CHAVE_EXECUTAVEIS, tx::CHAVE_PORTA_ABERTA, tx::CHAVE_INSTALADO e tx::CHAVE_ATIVO.

// Conexão TCP com tempo limite por endereço; qualquer erro (ou porta que não é número) é falso.
bool porta_aberta(const std::string& host, long long porta, double timeout = 2.0);
bool porta_aberta(const std::string& host, std::string_view porta, double timeout = 2.0);
bool porta_aberta(const std::string& host, const char* porta, double timeout = 2.0);

Json detectar_postgres();
Json detectar_postgres_em(bool windows);
void mostrar_postgres(const Json& info);

// Os comandos que listam os serviços do PostgreSQL.
Comando comando_listar_servicos_windows();
Comando comando_listar_servicos_linux();
// As entradas de serviço de cada listagem, na ordem em que aparecem.
Json servicos_da_listagem_windows(std::string_view saida);
Json servicos_da_listagem_linux(std::string_view saida);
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

void iniciar_servico(const Json& info);
void iniciar_servico_em(const Json& info, bool windows);
// O serviço a iniciar: o preferido quando está entre os parados, senão o primeiro parado.
std::optional<std::string> servico_a_iniciar(const Json& info);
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

std::string literal_sql(const Valor& s);
// O nome de um papel dentro de um identificador SQL entre aspas duplas.
std::string identificador_sql(std::string_view nome);
Comando comando_psql(bool capturar);
std::string sql_definir_senha(const std::string& usuario, const std::string& senha);
// (código de saída, saída capturada e aparada, ou vazia sem captura)
std::pair<int, std::string> linux_psql(const std::string& sql, bool capturar = false);
// A senha de um papel, definida como a conta postgres (o reparo da etapa de conexão usa).
bool linux_definir_senha(const std::string& usuario, const std::string& senha);
Comando comando_editar_hba(const std::string& arquivo);
void linux_ajustar_hba();

// ---------------------------------------------------------------------------------------------
// Instalação e a etapa.

Comando comando_winget();
// {} ou, depois de uma instalação completa no Linux, {usuário: postgres, senha: ...}.
Json instalar_postgres();
Json instalar_postgres_em(bool windows);
// As quatro opções do menu da etapa.
std::vector<std::string> opcoes_menu_postgres(bool windows);
// A etapa 5: null, ou {rodando: bool, credenciais: {...}}.
Json etapa_postgres();
Json etapa_postgres_em(bool windows);

}  // namespace trelm
