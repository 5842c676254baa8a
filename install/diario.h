// O diário da transação da raiz: a fase, a pasta de backup e os três diários do desfazer, gravados
// num arquivo da pasta de trabalho e descarregados no disco antes de cada mudança que anotam.
//
// Quem muda a raiz anota antes (gravar_diario) e só então muda; assim, depois de uma queda de
// energia ou de um SIGKILL, o arquivo descreve tudo o que pode ter mudado. A próxima execução
// (recuperar_transacao) termina o que o desfazer ou a limpeza teriam feito.
#pragma once

#include <optional>
#include <string>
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

fs::path arquivo_diario(const fs::path& raiz);
// Grava por inteiro ao lado e troca (o arquivo nunca fica pela metade), com fsync do arquivo e da
// pasta de trabalho, que é criada se faltar.
void gravar_diario(const fs::path& raiz, const Diario& d);
// O diário de uma transação que não terminou; nada quando não há arquivo ou ele não se lê.
std::optional<Diario> ler_diario(const fs::path& raiz);
// Apaga o arquivo (com novas tentativas) e descarrega a pasta.
void apagar_diario(const fs::path& raiz);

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

// Antes do menu de modo: apaga o estágio e os backups incompletos deixados por uma execução que
// morreu e, havendo diário, desfaz a transação dele ou termina a limpeza, dizendo o que fez.
// Abortar quando o desfazer não termina (o diário fica para a próxima tentativa).
void recuperar_transacao(const fs::path& raiz);

}  // namespace trelm
