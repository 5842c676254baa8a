// Atualização da raiz do produto: primitivas de arquivo com novas tentativas, mescla da pasta
// .streamlit, poda dos backups, desfazer, skills e a transação que copia o pacote para a raiz.
//
// Sequência de uma atualização (copiar_para_raiz):
//   seleção -> backup e conferência -> [substituição -> conferência -> mescla] -> limpeza,
//   skills, poda. O trecho entre colchetes é protegido: qualquer exceção nele roda desfazer()
//   com os três diários e termina em Abortar (ou na própria interrupção).
// Toda operação de arquivo passa pela camada de core/arquivos.h, onde os testes injetam falhas.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base.h"

namespace trelm {

namespace op {
class Pasta;  // core/pastas.h
}

// Caminho relativo (barras normais, começando pelo nome do item) -> tamanho em bytes; um link é
// uma entrada, com o comprimento do texto do seu destino.
using Listagem = std::map<std::string, std::uintmax_t>;
// Diários da transação.
using Substituidos = std::vector<std::pair<std::string, fs::path>>;  // (item, cópia antiga)
using CopiadosSt = std::vector<std::pair<fs::path, bool>>;           // (alvo, existia)
// Devolve a pasta de backup desta atualização, criando-a na primeira chamada.
using PastaBkp = std::function<fs::path()>;

// --- primitivas -------------------------------------------------------------------------------

Listagem listar_arquivos(const fs::path& base, const std::vector<std::string>& itens);
void copiar_item(const fs::path& origem_base, const fs::path& destino_base,
                 const std::string& item);
// Apaga o arquivo ou a árvore; o erro da última tentativa sai sem mudança.
void remover(const fs::path& caminho, int tentativas = 20);
// Renomeia; depois da última tentativa lança std::runtime_error com o tx::ERRO_RENOMEAR.
void renomear(const fs::path& origem, const fs::path& destino, int tentativas = 10);
bool eh_do_instalador(std::string_view nome);
// Como copiar_item, mas cada arquivo comum vira um segundo nome dos mesmos bytes (op::ligar) e só
// onde isso falha é copiado: o backup de itens que a atualização só renomeia e apaga.
void ligar_item(const fs::path& origem_base, const fs::path& destino_base, const std::string& item);
// Renomeia `<origem_base>/item` para `<destino_base>/item` (que não existe); se a
// renomeação falha (outro sistema de arquivos, qualquer erro), copia com copiar_item. Uma origem
// que não existe não é erro.
void mover_item(const fs::path& origem_base, const fs::path& destino_base, const std::string& item);
std::optional<fs::path> localizar_streamlit(const fs::path& extraido);

// Copia a árvore `o` para `d` (que não pode existir; os pais são criados), pulando as entradas
// que casam com IGNORAR; as falhas de arquivos saem juntas num só erro do sistema.
void copiar_arvore(const fs::path& o, const fs::path& d);
// Nome de uma entrada ignorada ao copiar árvores (IGNORAR lido como curingas).
bool ignorado_na_copia(std::string_view nome);
// Apaga uma árvore sem nunca seguir links (um link é apagado ele mesmo, também o que alguém puser
// no lugar de uma sub-pasta depois de listada). Com `parar`, a primeira falha sai como erro; sem,
// as falhas são ignoradas e o resto é apagado assim mesmo.
void apagar_arvore(const fs::path& p, bool parar);
// A árvore `nome` da pasta já aberta `pai`.
void apagar_arvore(const std::shared_ptr<const op::Pasta>& pai, const std::string& nome,
                   bool parar);

// --- mescla, poda, desfazer -----------------------------------------------------------------

// Nome sem a última extensão (os.path.splitext de um nome simples).
std::string radical(std::string_view nome);
void mesclar_streamlit(const fs::path& origem, const fs::path& raiz, CopiadosSt& copiados);
void podar_backups(const fs::path& pasta_backup);
// Um nome que o backup pode dar a uma pasta: o da versão (ou tx::BACKUP_SEM_VERSAO) depois da
// troca dos caracteres de tx::REGEX_VERSAO_BACKUP, com ou sem carimbo; o incompleto não.
bool nome_de_backup(const std::string& nome);
// Falhou: um erro parou o desfazer (já relatado com o tx::DESFAZER_FALHOU). Senão tudo voltou, e a
// conferência dos restaurados com o backup deu Igual ou Diferente (tx::DESFAZER_DIFERE).
enum class Desfeito { Falhou, Diferente, Igual };
Desfeito desfazer(const fs::path& raiz, const std::optional<fs::path>& dir_bkp,
                  const std::vector<std::string>& criados, const Substituidos& substituidos,
                  const CopiadosSt& copiados_st);

// --- skills ---------------------------------------------------------------------------------

std::string _nome_skill(std::string_view texto, std::string_view padrao);
void instalar_skills(const fs::path& extraido, const fs::path& raiz, const PastaBkp& pasta_bkp);
// Todas as ocorrências da expressão (PCRE2, UTF) trocadas por `por` (re.sub).
std::string substituir_regex(std::string_view padrao, std::string_view texto, std::string_view por);

// --- transação --------------------------------------------------------------------------------

// A função pasta_bkp de uma chamada: `bkp` é o registro compartilhado (chave: tx::CHAVE_PASTA_BKP)
// que guarda a pasta depois de criada.
PastaBkp pasta_bkp(const fs::path& raiz, const std::optional<std::string>& v_atual,
                   std::shared_ptr<Json> bkp);
void copiar_para_raiz(const fs::path& estagio, const fs::path& raiz,
                      const std::optional<std::string>& v_atual);
// Quanto a atualização ainda grava no disco da raiz, com o estágio já extraído: o backup dos
// itens da raiz e a cópia dos itens do pacote (listagens de listar_arquivos).
std::uintmax_t espaco_necessario(const Listagem& backup, const Listagem& copia);

}  // namespace trelm
