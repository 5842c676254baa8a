// A transação que põe o pacote validado na raiz do produto. Estados, com a função de cada passo:
//   seleção (itens_do_pacote, itens_do_backup)
//   -> backup copiado e conferido; a raiz intacta (fazer_backup, conferir_backup)
//   -> substituição, conferência e mescla, protegidas: qualquer exceção desfaz pelos diários
//      (atualizar_protegido: substituir_itens, conferir_raiz, mesclar_st; desfazer_e_sair)
//   -> apagar as cópias antigas (apagar_antigos) -> skills (atualizar_skills) -> poda.
// Um item substituído primeiro vira <PREFIXO_ANTIGO><item> por renomeação, para que voltar
// atrás também seja uma renomeação.
#include <algorithm>  // sort
#include <ctime>      // carimbo da pasta de backup
#include <exception>  // exception_ptr da parte protegida
#include <set>        // itens já no backup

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

namespace {

// --- seleção ---------------------------------------------------------------------------------

// Os itens do pacote que vão para a raiz, em ordem de código: sem as pastas que têm passo
// próprio (.streamlit, skills), sem os ignorados e sem os arquivos do instalador que a raiz já
// tem (o instalador em uso não se substitui).
std::vector<std::string> itens_do_pacote(const fs::path& estagio, const fs::path& raiz) {
  std::set<std::string> reservados(constantes().PASTAS_STREAMLIT.begin(),
                                   constantes().PASTAS_STREAMLIT.end());
  reservados.insert(texto_tabela(tx::PASTA_SKILLS));
  std::vector<std::string> nomes;
  for (const auto& e : op::listar(estagio)) nomes.push_back(e.nome);
  std::sort(nomes.begin(), nomes.end());
  std::vector<std::string> itens;
  for (const auto& item : nomes) {
    if (reservados.count(item) || constantes().IGNORAR.count(item)) continue;
    if (eh_do_instalador(item) && op::existe(raiz / caminho_de(item))) continue;
    itens.push_back(item);
  }
  return itens;
}

// O que o backup guarda: os itens que a atualização substitui e a .streamlit, que ela mescla.
std::vector<std::string> itens_do_backup(const fs::path& raiz,
                                         const std::vector<std::string>& itens) {
  std::vector<std::string> itens_bkp;
  for (const auto& item : itens)
    if (op::existe(raiz / caminho_de(item))) itens_bkp.push_back(item);
  const std::string& st = texto_tabela(tx::PASTA_STREAMLIT);
  if (op::eh_pasta(raiz / caminho_de(st))) itens_bkp.push_back(st);
  return itens_bkp;
}

// --- backup ----------------------------------------------------------------------------------

// Cada arquivo dos itens está no backup com o mesmo tamanho; senão, Abortar com os primeiros
// que faltam e os que divergem.
void conferir_backup(const fs::path& raiz, const fs::path& dir_bkp,
                     const std::vector<std::string>& itens_bkp) {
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

// Copia e confere; uma falha aqui sai como está, porque a raiz ainda não mudou.
void fazer_backup(const fs::path& raiz, const std::vector<std::string>& itens_bkp,
                  const PastaBkp& obter_bkp) {
  if (itens_bkp.empty()) return;
  const fs::path dir_bkp = obter_bkp();
  log(formatar_texto<tx::BACKUP_INICIO>(texto_caminho(dir_bkp)));
  for (const auto& item : itens_bkp) copiar_item(raiz, dir_bkp, item);
  conferir_backup(raiz, dir_bkp, itens_bkp);
}

// --- parte protegida -------------------------------------------------------------------------

// O que desfazer() precisa para voltar atrás, anotado à medida que a raiz muda.
struct Diarios {
  std::vector<std::string> criados;
  Substituidos substituidos;
  CopiadosSt copiados_st;
};

// Cada item existente vira a cópia antiga (apagando uma que tenha sobrado de outra vez) e o do
// pacote entra no lugar; um item novo só entra.
void substituir_itens(const fs::path& estagio, const fs::path& raiz,
                      const std::vector<std::string>& itens, Diarios& d) {
  for (const auto& item : itens) {
    const fs::path destino = raiz / caminho_de(item);
    if (op::existe(destino)) {
      log(formatar_texto<tx::ITEM_SUBSTITUIDO>(item));
      const fs::path antigo = raiz / caminho_de(constantes().PREFIXO_ANTIGO + item);
      if (op::existe(antigo)) remover(antigo);
      renomear(destino, antigo);
      d.substituidos.emplace_back(item, antigo);
    } else {
      log(formatar_texto<tx::ITEM_NOVO>(item));
      d.criados.push_back(item);
    }
    copiar_item(estagio, raiz, item);
  }
}

// Cada arquivo do pacote está na raiz com o mesmo tamanho. Um estágio sumido ou sem arquivos
// não confere nada: duas listagens vazias seriam iguais e a raiz esvaziada passaria por boa.
void conferir_raiz(const fs::path& estagio, const fs::path& raiz,
                   const std::vector<std::string>& itens) {
  if (!op::eh_pasta(estagio))
    throw std::runtime_error("a pasta de extração " + texto_caminho(estagio) +
                             " sumiu durante a cópia; nada foi conferido.");
  Listagem novos = listar_arquivos(estagio, itens);
  if (novos.empty())
    throw std::runtime_error("a pasta de extração " + texto_caminho(estagio) +
                             " não tem nenhum arquivo para conferir com a raiz.");
  Listagem instalados = listar_arquivos(raiz, itens);
  std::vector<std::string> divergentes;
  for (const auto& [caminho, tam] : novos) {
    auto it = instalados.find(caminho);
    if (it == instalados.end() || it->second != tam) divergentes.push_back(caminho);
  }
  if (!divergentes.empty())
    throw std::runtime_error(formatar_texto<tx::RAIZ_NAO_CONFERE>(primeiros(divergentes)));
  log(formatar_texto<tx::RAIZ_CONFERIDA>(novos.size()));
}

void mesclar_st(const fs::path& estagio, const fs::path& raiz, Diarios& d) {
  if (auto origem_st = localizar_streamlit(estagio)) {
    log(texto_tabela(tx::MESCLANDO_STREAMLIT));
    mesclar_streamlit(*origem_st, raiz, d.copiados_st);
  }
}

// A pasta de backup, se esta atualização chegou a criá-la (desfazer não cria uma).
std::optional<fs::path> pasta_criada(const Json& bkp) {
  if (!bkp.contains(texto_tabela(tx::CHAVE_PASTA_BKP))) return std::nullopt;
  return caminho_de(bkp[texto_tabela(tx::CHAVE_PASTA_BKP)].get<std::string>());
}

// Uma exceção na parte protegida: registra, desfaz pelos diários e sai como Abortar (um erro
// qualquer vira o texto de atualização desfeita) ou como a própria interrupção.
[[noreturn]] void desfazer_e_sair(std::exception_ptr erro, const fs::path& raiz, const Json& bkp,
                                  const Diarios& d) {
  std::string msg = texto_tabela(tx::INTERROMPIDO);
  try {
    std::rethrow_exception(erro);
  } catch (const std::exception& e) {
    msg = op::texto_erro(e);
  } catch (...) {
  }
  log(formatar_texto<tx::FALHA_ATUALIZACAO>(msg));
  desfazer(raiz, pasta_criada(bkp), d.criados, d.substituidos, d.copiados_st);
  try {
    std::rethrow_exception(erro);
  } catch (const Abortar&) {
    throw;
  } catch (const std::exception& e) {
    throw Abortar(formatar_texto<tx::ATUALIZACAO_DESFEITA>(op::texto_erro(e)));
  }
}

// Substituição, conferência e mescla; os diários voltam para a limpeza das cópias antigas.
Diarios atualizar_protegido(const fs::path& estagio, const fs::path& raiz,
                            const std::vector<std::string>& itens, const Json& bkp) {
  Diarios d;
  try {
    substituir_itens(estagio, raiz, itens, d);
    conferir_raiz(estagio, raiz, itens);
    mesclar_st(estagio, raiz, d);
  } catch (...) {
    desfazer_e_sair(std::current_exception(), raiz, bkp, d);
  }
  return d;
}

// --- depois do sucesso: falhas só avisam (a poda é a exceção) --------------------------------

void apagar_antigos(const Substituidos& substituidos) {
  for (const auto& [item, antigo] : substituidos) {
    try {
      remover(antigo, 3);
    } catch (const std::exception& e) {
      log(formatar_texto<tx::ANTIGO_NAO_REMOVIDO>(texto_caminho(antigo), op::texto_erro(e)));
    }
  }
}

void atualizar_skills(const fs::path& estagio, const fs::path& raiz, const PastaBkp& obter_bkp) {
  try {
    instalar_skills(estagio, raiz, obter_bkp);
  } catch (const std::exception& e) {
    log(formatar_texto<tx::SKILLS_FALHARAM>(op::texto_erro(e)));
  }
}

}  // namespace

void copiar_para_raiz(const fs::path& estagio, const fs::path& raiz,
                      const std::optional<std::string>& v_atual) {
  const std::vector<std::string> itens = itens_do_pacote(estagio, raiz);
  const std::vector<std::string> itens_bkp = itens_do_backup(raiz, itens);
  auto bkp = std::make_shared<Json>(Json::object());
  const PastaBkp obter_bkp = pasta_bkp(raiz, v_atual, bkp);
  fazer_backup(raiz, itens_bkp, obter_bkp);
  const Diarios diarios = atualizar_protegido(estagio, raiz, itens, *bkp);
  apagar_antigos(diarios.substituidos);
  atualizar_skills(estagio, raiz, obter_bkp);
  podar_backups(raiz / caminho_de(constantes().PASTA_BACKUP));
}

}  // namespace trelm
