// A transação que põe o pacote validado na raiz do produto. Estados:
//   seleção -> backup (copiado e conferido; a raiz intacta) -> substituição, conferência e mescla
//   (protegidas: qualquer exceção desfaz pelos diários) -> apagar as cópias antigas -> skills ->
//   poda. Um item substituído primeiro vira <PREFIXO_ANTIGO><item> por renomeação, para que
//   voltar atrás também seja uma renomeação.
#include <algorithm>  // sort
#include <ctime>      // carimbo da pasta de backup

#include "core/utilidades.h"  // hora_local
#include "core/arquivos.h"
#include "install/transacao.h"
#include "core/tabela.h"
#include "core/formato.h"
#include "core/registro.h"

namespace trelm {

namespace {

constexpr std::size_t MAX_LISTADOS = 20;

std::vector<std::string> primeiros(const std::vector<std::string>& v) {
  return {v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(v.size(), MAX_LISTADOS))};
}

std::string carimbo() {
  const std::tm agora = hora_local(std::time(nullptr));
  char buf[128];
  std::size_t n =
      std::strftime(buf, sizeof buf, texto_tabela(tx::FORMATO_CARIMBO_BACKUP).c_str(), &agora);
  return std::string(buf, n);
}

}  // namespace

PastaBkp pasta_bkp(const fs::path& raiz, const std::optional<std::string>& v_atual,
                   std::shared_ptr<Json> bkp) {
  return [raiz, v_atual, bkp]() -> fs::path {
    const std::string& chave = texto_tabela(tx::CHAVE_PASTA_BKP);
    if (bkp->contains(chave) && (*bkp)[chave].is_string())
      return caminho_de((*bkp)[chave].get<std::string>());
    std::string nome =
        v_atual && !v_atual->empty() ? *v_atual : texto_tabela(tx::BACKUP_SEM_VERSAO);
    nome = substituir_regex(texto_tabela(tx::REGEX_VERSAO_BACKUP), nome, "_");
    fs::path d = raiz / caminho_de(constantes().PASTA_BACKUP) / caminho_de(nome);
    if (op::existe(d)) d = caminho_de(texto_caminho(d) + "_" + carimbo());
    op::criar_pastas(d.parent_path());
    op::criar_pasta(d);
    (*bkp)[chave] = texto_caminho(d);
    return d;
  };
}

void copiar_para_raiz(const fs::path& estagio, const fs::path& raiz,
                      const std::optional<std::string>& v_atual) {
  // 1. Seleção.
  std::set<std::string> reservados(constantes().PASTAS_STREAMLIT.begin(),
                                   constantes().PASTAS_STREAMLIT.end());
  reservados.insert(texto_tabela(tx::PASTA_SKILLS));
  std::vector<std::string> nomes;
  for (const auto& e : op::listar(estagio)) nomes.push_back(e.nome);
  std::sort(nomes.begin(), nomes.end());
  std::vector<std::string> comuns, existentes;
  for (const auto& item : nomes) {
    if (reservados.count(item) || constantes().IGNORAR.count(item)) continue;
    if (eh_do_instalador(item) && op::existe(raiz / caminho_de(item))) continue;
    comuns.push_back(item);
  }
  for (const auto& item : comuns)
    if (op::existe(raiz / caminho_de(item))) existentes.push_back(item);
  std::vector<std::string> itens_bkp = existentes;
  const std::string& st = texto_tabela(tx::PASTA_STREAMLIT);
  if (op::eh_pasta(raiz / caminho_de(st))) itens_bkp.push_back(st);
  auto bkp = std::make_shared<Json>(Json::object());
  const PastaBkp obter_bkp = pasta_bkp(raiz, v_atual, bkp);

  // 2. Backup e conferência; até aqui a raiz não mudou.
  if (!itens_bkp.empty()) {
    const fs::path dir_bkp = obter_bkp();
    log(formatar_texto<tx::BACKUP_INICIO>(texto_caminho(dir_bkp)));
    for (const auto& item : itens_bkp) copiar_item(raiz, dir_bkp, item);
    Listagem originais = listar_arquivos(raiz, itens_bkp);
    Listagem backup = listar_arquivos(dir_bkp, itens_bkp);
    std::vector<std::string> faltando, divergentes;
    for (const auto& [caminho, tam] : originais) {
      auto it = backup.find(caminho);
      if (it == backup.end())
        faltando.push_back(caminho);
      else if (it->second != tam)
        divergentes.push_back(caminho);
    }
    if (!faltando.empty() || !divergentes.empty())
      throw Abortar(
          formatar_texto<tx::BACKUP_NAO_CONFERE>(primeiros(faltando), primeiros(divergentes)));
    log(formatar_texto<tx::BACKUP_CONFERIDO>(originais.size()));
  }

  // 3. Substituição, conferência e mescla, protegidas pelos diários.
  std::vector<std::string> criados;
  Substituidos substituidos;
  CopiadosSt copiados_st;
  try {
    for (const auto& item : comuns) {
      const fs::path destino = raiz / caminho_de(item);
      if (op::existe(destino)) {
        log(formatar_texto<tx::ITEM_SUBSTITUIDO>(item));
        const fs::path antigo = raiz / caminho_de(constantes().PREFIXO_ANTIGO + item);
        if (op::existe(antigo)) remover(antigo);
        renomear(destino, antigo);
        substituidos.emplace_back(item, antigo);
      } else {
        log(formatar_texto<tx::ITEM_NOVO>(item));
        criados.push_back(item);
      }
      copiar_item(estagio, raiz, item);
    }

    Listagem novos = listar_arquivos(estagio, comuns);
    Listagem instalados = listar_arquivos(raiz, comuns);
    std::vector<std::string> divergentes;
    for (const auto& [caminho, tam] : novos) {
      auto it = instalados.find(caminho);
      if (it == instalados.end() || it->second != tam) divergentes.push_back(caminho);
    }
    if (!divergentes.empty())
      throw std::runtime_error(formatar_texto<tx::RAIZ_NAO_CONFERE>(primeiros(divergentes)));
    log(formatar_texto<tx::RAIZ_CONFERIDA>(novos.size()));

    if (auto origem_st = localizar_streamlit(estagio)) {
      log(texto_tabela(tx::MESCLANDO_STREAMLIT));
      mesclar_streamlit(*origem_st, raiz, copiados_st);
    }
  } catch (...) {
    auto erro = std::current_exception();
    std::string msg = texto_tabela(tx::INTERROMPIDO);
    try {
      std::rethrow_exception(erro);
    } catch (const std::exception& e) {
      msg = op::texto_erro(e);
    } catch (...) {
    }
    log(formatar_texto<tx::FALHA_ATUALIZACAO>(msg));
    std::optional<fs::path> dir_bkp;
    if (bkp->contains(texto_tabela(tx::CHAVE_PASTA_BKP)))
      dir_bkp = caminho_de((*bkp)[texto_tabela(tx::CHAVE_PASTA_BKP)].get<std::string>());
    desfazer(raiz, dir_bkp, criados, substituidos, copiados_st);
    try {
      std::rethrow_exception(erro);
    } catch (const Abortar&) {
      throw;
    } catch (const std::exception& e) {
      throw Abortar(formatar_texto<tx::ATUALIZACAO_DESFEITA>(op::texto_erro(e)));
    }
  }

  // 4. Depois do sucesso: cópias antigas, skills, poda.
  for (const auto& [item, antigo] : substituidos) {
    try {
      remover(antigo, 3);
    } catch (const std::exception& e) {
      log(formatar_texto<tx::ANTIGO_NAO_REMOVIDO>(texto_caminho(antigo), op::texto_erro(e)));
    }
  }
  try {
    instalar_skills(estagio, raiz, obter_bkp);
  } catch (const std::exception& e) {
    log(formatar_texto<tx::SKILLS_FALHARAM>(op::texto_erro(e)));
  }
  podar_backups(raiz / caminho_de(constantes().PASTA_BACKUP));
}

}  // namespace trelm
