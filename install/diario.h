// O diário da transação da raiz: a fase, a pasta de backup e os três diários do desfazer, gravados
// num arquivo da pasta de trabalho e descarregados no disco antes de cada mudança que anotam.
//
// Quem muda a raiz anota antes (gravar_diario) e só então muda; assim, depois de uma queda de
// energia ou de um SIGKILL, o arquivo descreve tudo o que pode ter mudado. A próxima execução
// (recuperar_transacao) termina o que o desfazer ou a limpeza teriam feito.
//
// O arquivo só dá nomes: cada item e cada cópia antiga como um nome da raiz, o backup como um nome
// da pasta de backups, cada arquivo da mescla como um nome da .streamlit; quem lê junta os nomes à
// raiz onde está. Uma raiz movida se recupera no lugar novo, e uma cópia da raiz só mexe nela
// mesma. Ele termina com o SHA-256 do corpo e só vale quando é um arquivo comum (aberto sem
// seguir links) do usuário efetivo, fechado para o grupo e os outros; qualquer outra coisa é um
// diário danificado, que nunca é apagado nem seguido.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/base.h"
#include "install/transacao.h"  // Substituidos, CopiadosSt

namespace trelm {

enum class Fase {
  Backup,        // copiando o backup (com nome provisório); a raiz não mudou
  Substituicao,  // a raiz muda: substituição, conferência e mescla
  Limpeza,       // a raiz conferida é a nova; sobram as cópias antigas
  Desfazendo,    // voltando à versão anterior pelos diários
};

struct Diario {
  Fase fase = Fase::Backup;
  std::optional<fs::path> backup;  // a pasta de backup (a provisória na fase Backup)
  std::vector<std::string> criados;
  Substituidos substituidos;
  CopiadosSt copiados_st;
};

// O diário não merece confiança: o texto diz por quê.
struct DiarioDanificado : std::runtime_error {
  using std::runtime_error::runtime_error;
};

fs::path arquivo_diario(const fs::path& raiz);
// Grava por inteiro ao lado e troca (o arquivo nunca fica pela metade), com fsync do arquivo e da
// pasta de trabalho, que é criada se faltar. Cada caminho de `d` tem de ser um nome no seu lugar
// da raiz (std::logic_error se não for).
void gravar_diario(const fs::path& raiz, const Diario& d);
// O diário de uma transação que não terminou, com os nomes juntados a `raiz`; nada quando não há
// arquivo. DiarioDanificado quando o arquivo não passa na conferência. Um diário da forma
// anterior (JSON com caminhos absolutos, sem resumo) ainda vale quando cada caminho dele é um
// nome no seu lugar desta raiz.
std::optional<Diario> ler_diario(const fs::path& raiz);
// Apaga o arquivo (com novas tentativas) e descarrega a pasta.
void apagar_diario(const fs::path& raiz);
// Um nome só: não vazio, sem separador, nem "." nem "..".
bool nome_simples(std::string_view nome);

// Partes que dependem do sistema (diario_posix.cpp / diario_win.cpp).
namespace diario_sistema {
// O conteúdo do arquivo, aberto sem seguir links; nada quando não existe. DiarioDanificado quando
// não é um arquivo comum do usuário efetivo que o grupo e os outros não podem alterar.
std::optional<std::string> ler_confiavel(const fs::path& arq);
}  // namespace diario_sistema

// Prefixo do nome de um backup que ainda não foi conferido; a poda não o conta.
inline constexpr std::string_view PREFIXO_BACKUP_INCOMPLETO = ".incompleto_";
bool backup_incompleto(std::string_view nome);

// Uma cópia antiga (<PREFIXO_ANTIGO><item>) que uma execução anterior deixou na raiz: apagada numa
// tentativa só; a que não sai (uma subpasta somente leitura, chattr +i) é posta de lado na pasta
// de trabalho, com um aviso que diz onde ficou e como apagá-la. Quando nem movê-la dá, ela fica e
// a função devolve outro nome livre para a cópia antiga desta atualização; senão, `antigo`.
fs::path afastar_copia_antiga(const fs::path& raiz, const fs::path& antigo);

// Depois de um desfazer completo que conferiu com o backup: a raiz voltou com os mesmos arquivos
// (os mesmos nós, pelos links físicos) que o backup desta atualização guarda, e uma edição no
// lugar mudaria os dois. O backup não guarda nada que a raiz não tenha e sai, renomeado antes
// para o nome provisório (uma morte no meio deixa uma pasta que a próxima execução apaga).
// Falso, com o motivo no registro, quando não saiu: quem chama deixa o diário para a próxima vez.
bool descartar_backup_desfeito(const fs::path& bkp);

// Antes do menu de modo: apaga o estágio, os backups incompletos e a gravação do diário pela
// metade deixados por uma execução que morreu e, havendo diário, desfaz a transação dele ou
// termina a limpeza, dizendo o que fez. Abortar quando o desfazer não termina (o diário fica para
// a próxima tentativa) e, antes de mudar qualquer coisa, quando o diário está danificado ou um
// danificado foi posto de lado antes: ele vai para o lado (nunca é apagado) e a mensagem diz onde
// está a versão anterior e como voltar a ela.
void recuperar_transacao(const fs::path& raiz);

}  // namespace trelm
