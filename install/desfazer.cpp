// Desfazer uma atualização que falhou, pelos diários da transação: arquivos da mescla, itens
// criados, itens substituídos; descarrega a raiz restaurada e por fim confere os restaurados com
// o backup. Um erro comum encerra o desfazer com o tx::DESFAZER_FALHOU (o usuário restaura o resto
// do backup); uma interrupção sai.
#include "core/arquivos.h"
#include "core/disco.h"  // a raiz restaurada vai para o disco antes de o backup poder sair
#include "install/transacao.h"
#include "core/tabela.h"
#include "core/formato.h"
#include "core/registro.h"
#include "core/utilidades.h"

namespace trelm {

Desfeito desfazer(const fs::path& raiz, const std::optional<fs::path>& dir_bkp,
                  const std::vector<std::string>& criados, const Substituidos& substituidos,
                  const CopiadosSt& copiados_st) {
  log(texto_tabela(tx::DESFAZENDO));
  try {
    for (const auto& [alvo, existia] : copiados_st) {
      if (!existia) {
        if (op::existe(alvo)) op::apagar(alvo);
      } else if (dir_bkp) {
        fs::path anterior =
            *dir_bkp / caminho_de(texto_tabela(tx::PASTA_STREAMLIT)) / alvo.filename();
        // O backup guarda um link como link: ele volta como estava, sem ser seguido.
        if (op::eh_link(anterior))
          op::copiar_link(anterior, alvo);
        else if (op::eh_arquivo(anterior))
          op::copiar_arquivo(anterior, alvo);
      }
    }
    for (const auto& item : criados) remover(raiz / caminho_de(item));
    for (const auto& [item, antigo] : substituidos) {
      fs::path destino = raiz / caminho_de(item);
      remover(destino);
      if (op::existe(antigo))
        renomear(antigo, destino);
      else if (dir_bkp)
        copiar_item(*dir_bkp, raiz, item);
      else  // sem backup não há de onde trazer a versão antiga
        throw fs::filesystem_error("desfazer", antigo,
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    }
    // Quem chama apaga depois o backup e o diário, que sem isto poderiam chegar ao disco antes
    // das renomeações de volta: uma queda de energia deixaria a raiz misturada e nada que a
    // desfizesse.
    disco::sincronizar_arvore(raiz);
    std::vector<std::string> itens;
    for (const auto& s : substituidos) itens.push_back(s.first);
    if (!itens.empty() && dir_bkp &&
        listar_arquivos(raiz, itens) != listar_arquivos(*dir_bkp, itens)) {
      log(formatar_texto<tx::DESFAZER_DIFERE>(texto_caminho(*dir_bkp)));
      return Desfeito::Diferente;
    }
    log(texto_tabela(tx::DESFAZER_OK));
    return Desfeito::Igual;
  } catch (const std::exception& e) {
    std::optional<std::string> pasta;
    if (dir_bkp) pasta = texto_caminho(*dir_bkp);
    log(formatar_texto<tx::DESFAZER_FALHOU>(op::texto_erro(e), pasta));
    return Desfeito::Falhou;
  }
}

}  // namespace trelm
