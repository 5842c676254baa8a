// A transação que põe o pacote validado na raiz do produto. Estados, com a função de cada passo:
//   seleção (itens_do_pacote, itens_do_backup)
//   -> espaço livre conferido (conferir_espaco)
//   -> backup copiado e conferido; a raiz intacta (fazer_backup, conferir_backup); um erro até
//      aqui vira Abortar com o caminho e a causa (antes_de_mudar)
//   -> substituição, conferência e mescla, protegidas: qualquer exceção desfaz pelos diários
//      (atualizar_protegido: substituir_itens, conferir_raiz, mesclar_st; desfazer_e_sair)
//   -> tudo descarregado no disco; o diário passa à fase Limpeza (o ponto sem volta)
//   -> apagar as cópias antigas (apagar_antigos), descarregá-las no disco e só então apagar o
//      diário -> skills (atualizar_skills) -> poda.
// Um item substituído primeiro vira <PREFIXO_ANTIGO><item> por renomeação, para que voltar
// atrás também seja uma renomeação. Cada mudança da raiz é anotada antes no diário do disco
// (install/diario.h), de onde a próxima execução desfaz o que uma morte do processo deixou.
#include <algorithm>  // sort
#include <ctime>      // carimbo da pasta de backup
#include <exception>  // exception_ptr da parte protegida
#include <set>        // nomes reservados da seleção

#include "core/utilidades.h"  // hora_local
#include "core/arquivos.h"
#include "core/disco.h"  // descarregar as cópias antes do ponto sem volta
#include "install/transacao.h"
#include "install/diario.h"
#include "core/tabela.h"
#include "core/formato.h"
#include "core/registro.h"
#include "core/unicode.h"   // nomes do pacote escritos sem controles no registro
#include "core/console.h"   // estado(): o ponto sem volta, para o fim de uma interrupção
#include "core/gravacao.h"  // o arquivo da prova de link físico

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

// O nome que a pasta de backup desta atualização vai ter (a versão, ou ela com um carimbo
// quando já existe); nada é criado.
fs::path nome_backup(const fs::path& raiz, const std::optional<std::string>& v_atual) {
  std::string nome = v_atual && !v_atual->empty() ? *v_atual : texto_tabela(tx::BACKUP_SEM_VERSAO);
  nome = substituir_regex(texto_tabela(tx::REGEX_VERSAO_BACKUP), nome, "_");
  fs::path d = raiz / caminho_de(constantes().PASTA_BACKUP) / caminho_de(nome);
  if (op::existe(d)) d = caminho_de(texto_caminho(d) + "_" + carimbo());
  return d;
}

}  // namespace

PastaBkp pasta_bkp(const fs::path& raiz, const std::optional<std::string>& v_atual,
                   std::shared_ptr<Json> bkp) {
  return [raiz, v_atual, bkp]() -> fs::path {
    const std::string& chave = texto_tabela(tx::CHAVE_PASTA_BKP);
    if (bkp->contains(chave) && (*bkp)[chave].is_string())
      return caminho_de((*bkp)[chave].get<std::string>());
    const fs::path d = nome_backup(raiz, v_atual);
    op::criar_pastas(d.parent_path());
    op::criar_pasta(d);
    (*bkp)[chave] = texto_caminho(d);
    return d;
  };
}

namespace {

// --- seleção ---------------------------------------------------------------------------------

// Os itens do pacote que vão para a raiz, em ordem de código e o manifesto por último (enquanto
// ele é o antigo, a raiz não se diz da versão nova): sem as pastas que têm passo próprio
// (.streamlit, skills), sem os ignorados e sem os arquivos do instalador que a raiz já tem (o
// instalador em uso não se substitui).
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
  std::stable_partition(itens.begin(), itens.end(),
                        [](const std::string& i) { return i != constantes().ARQUIVO_MANIFEST; });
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

// --- espaço livre ---------------------------------------------------------------------------

constexpr std::uintmax_t BLOCO = 4096;

std::uintmax_t em_blocos(const Listagem& l) {
  std::uintmax_t total = 0;
  for (const auto& [caminho, tam] : l) total += (tam + BLOCO - 1) / BLOCO * BLOCO;
  return total;
}

std::string mib(std::uintmax_t n) {
  return formatar_texto<tx::FORMATO_MIB>(static_cast<double>(n) / 1048576.0);
}

}  // namespace

// O estágio já está no disco: falta gravar o que o backup copia dos itens da raiz e o que a cópia
// traz do pacote, cada arquivo arredondado para blocos de 4 KiB.
std::uintmax_t espaco_necessario(const Listagem& backup, const Listagem& copia) {
  return em_blocos(backup) + em_blocos(copia);
}

namespace {

// O backup divide os bytes com a raiz onde a pasta de backups está no disco da raiz e esse disco
// aceita links físicos (a prova é um link no estágio, que está na raiz); senão (a pasta de
// backups montada de outro disco, um sistema sem links), cada arquivo do backup vira uma cópia.
// Só a falha do link é resposta; as outras são erros de verdade. Uma morte no meio deixa os
// arquivos da prova no estágio, que a próxima execução apaga.
bool backup_por_links(const fs::path& estagio, const fs::path& raiz) {
  const fs::path backups = raiz / caminho_de(constantes().PASTA_BACKUP);
  if (op::existe(backups) && !op::mesmo_disco(raiz, backups)) return false;
  // Com o prefixo das cópias antigas, que a validação do estágio recusa num item do pacote: a
  // prova nunca toma o nome de um arquivo dele.
  const fs::path base = estagio / caminho_de(constantes().PREFIXO_ANTIGO + "prova_de_link");
  ArquivoProvisorio prova(base, ".a", true);
  prova.fechar();
  const fs::path link = fs::path(base) += ".b";
  if (op::existe(link)) op::apagar(link);
  try {
    op::ligar(prova.caminho(), link);
  } catch (const std::system_error&) {
    return false;
  }
  op::apagar(link);
  return true;
}

// O ponto de montagem onde está `p`, ou o pai existente mais perto (uma raiz de primeira
// instalação ainda não existe): o disco cujo espaço livre conta.
std::uintmax_t livre_em(fs::path p) {
  while (!op::existe(p) && p.has_relative_path()) p = p.parent_path();
  return op::espaco_livre(p);
}

void conferir_espaco(const fs::path& estagio, const fs::path& raiz,
                     const std::vector<std::string>& itens_bkp) {
  const std::string st_raiz = texto_tabela(tx::PASTA_STREAMLIT);
  // Os itens novos vêm do estágio por renomeação (mesmo disco: o estágio está na raiz); só a
  // mescla da .streamlit grava. No backup, com links, só a .streamlit é cópia.
  std::vector<std::string> copiados;
  if (auto st = localizar_streamlit(estagio)) copiados.push_back(texto_caminho(st->filename()));
  std::vector<std::string> copiados_bkp = itens_bkp;
  const bool so_streamlit =
      std::ranges::all_of(itens_bkp, [&](const auto& i) { return i == st_raiz; });
  if (!so_streamlit && backup_por_links(estagio, raiz))
    std::erase_if(copiados_bkp, [&](const std::string& i) { return i != st_raiz; });
  const std::uintmax_t precisa =
      espaco_necessario(listar_arquivos(raiz, copiados_bkp), listar_arquivos(estagio, copiados));
  const std::uintmax_t livre = livre_em(raiz / caminho_de(constantes().PASTA_BACKUP));
  if (precisa > livre)
    throw Abortar(formatar_texto<tx::ESPACO_INSUFICIENTE>(
        texto_caminho(raiz), mib(precisa), mib(livre),
        texto_caminho(raiz / caminho_de(constantes().PASTA_BACKUP))));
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

// Copia sob um nome provisório, confere, descarrega no disco e só então dá o nome de backup:
// uma pasta com o nome de backup está sempre completa. Uma falha aqui apaga a provisória e sai,
// porque a raiz ainda não mudou.
void fazer_backup(const fs::path& raiz, const std::vector<std::string>& itens_bkp,
                  const std::optional<std::string>& v_atual, Json& bkp, Diario& d) {
  if (itens_bkp.empty()) return;
  const fs::path final = nome_backup(raiz, v_atual);
  const fs::path prov = final.parent_path() / caminho_de(std::string(PREFIXO_BACKUP_INCOMPLETO) +
                                                         texto_caminho(final.filename()));
  // O nome com carimbo também pode existir; e renomear por cima de uma pasta vazia daria certo.
  if (op::existe(final))
    throw fs::filesystem_error("criar_pasta", final, std::make_error_code(std::errc::file_exists));
  d.fase = Fase::Backup;
  d.backup = prov;
  gravar_diario(raiz, d);
  log(formatar_texto<tx::BACKUP_INICIO>(texto_caminho(final)));
  bool renomeado = false;
  try {
    if (op::existe(prov)) remover(prov);
    op::criar_pastas(prov.parent_path());
    op::criar_pasta(prov);
    // Os itens substituídos só são renomeados e depois apagados, nunca gravados no lugar: o
    // backup deles divide os bytes (links físicos, com cópia onde não der). A .streamlit fica na
    // raiz e a mescla grava nela: o backup dela é uma cópia de verdade.
    for (const auto& item : itens_bkp) {
      if (item == texto_tabela(tx::PASTA_STREAMLIT))
        copiar_item(raiz, prov, item);
      else
        ligar_item(raiz, prov, item);
    }
    conferir_backup(raiz, prov, itens_bkp);
    disco::sincronizar_arvore(prov);
    if (op::existe(final))
      throw fs::filesystem_error("renomear", prov, final,
                                 std::make_error_code(std::errc::file_exists));
    renomear(prov, final);
    renomeado = true;
    disco::sincronizar_pasta(final.parent_path());
  } catch (...) {
    // Uma segunda interrupção no meio da limpeza deixa a provisória para a próxima execução.
    // Já com o nome final, o backup divide os arquivos com a raiz e sai também.
    try {
      if (renomeado) descartar_backup_desfeito(final);
      apagar_arvore(prov, false);
      apagar_diario(raiz);
    } catch (...) {
    }
    throw;
  }
  bkp[texto_tabela(tx::CHAVE_PASTA_BKP)] = texto_caminho(final);
  d.backup = final;
}

// Antes da parte protegida a raiz não mudou: um erro do sistema aqui (disco cheio no backup, um
// arquivo que não se lê, um pipe com nome, a raiz só para leitura) vira Abortar com o caminho e
// a causa, que main mostra e grava no registro; o backup pela metade fazer_backup já apagou.
template <class F>
void antes_de_mudar(F&& f) {
  try {
    f();
  } catch (const Abortar&) {
    throw;
  } catch (const std::exception& e) {
    throw Abortar(formatar_texto<tx::FALHA_ANTES_DA_ATUALIZACAO>(op::texto_erro(e)));
  }
}

// --- parte protegida -------------------------------------------------------------------------

// Cada item existente vira a cópia antiga (pondo de lado uma que tenha sobrado de outra vez) e
// o do pacote entra no lugar, renomeado do estágio (copiado se não der); um item novo só entra.
// O diário vai para o disco antes de cada mudança.
void substituir_itens(const fs::path& estagio, const fs::path& raiz,
                      const std::vector<std::string>& itens, Diario& d) {
  d.fase = Fase::Substituicao;
  gravar_diario(raiz, d);
  for (const auto& item : itens) {
    const fs::path destino = raiz / caminho_de(item);
    if (op::existe(destino)) {
      log(formatar_texto<tx::ITEM_SUBSTITUIDO>(sem_controles(item)));
      fs::path antigo = raiz / caminho_de(constantes().PREFIXO_ANTIGO + item);
      // Uma cópia antiga aqui é de outra execução (o diário dela já foi resolvido).
      if (op::existe(antigo)) antigo = afastar_copia_antiga(raiz, antigo);
      // No disco, antes da renomeação; na memória, só depois dela (sem a renomeação, o item no
      // lugar ainda é o original).
      Diario previsto = d;
      previsto.substituidos.emplace_back(item, antigo);
      gravar_diario(raiz, previsto);
      renomear(destino, antigo);
      d.substituidos.emplace_back(item, antigo);
    } else {
      log(formatar_texto<tx::ITEM_NOVO>(sem_controles(item)));
      d.criados.push_back(item);
      gravar_diario(raiz, d);
    }
    mover_item(estagio, raiz, item);
  }
}

// A listagem do estágio, tirada antes de os itens saírem dele para a raiz. Um estágio sem
// arquivos não confere nada: duas listagens vazias seriam iguais e a raiz esvaziada passaria por
// boa.
Listagem listar_novos(const fs::path& estagio, const std::vector<std::string>& itens) {
  Listagem novos = listar_arquivos(estagio, itens);
  if (novos.empty())
    throw std::runtime_error(formatar_texto<tx::TR_ESTAGIO_SEM_ARQUIVOS>(texto_caminho(estagio)));
  return novos;
}

// Cada arquivo do pacote está na raiz com o mesmo tamanho. Um estágio que sumiu na troca (o
// pacote trazia a pasta de trabalho, onde ele está) deixou itens sem vir.
void conferir_raiz(const fs::path& estagio, const fs::path& raiz,
                   const std::vector<std::string>& itens, const Listagem& novos) {
  if (!op::eh_pasta(estagio))
    throw std::runtime_error(formatar_texto<tx::TR_ESTAGIO_SUMIU>(texto_caminho(estagio)));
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

// No disco, o diário leva antes todo arquivo que a mescla pode escrever (os que ela mantém
// também: restaurá-los do backup não os muda); na memória, só os que ela escreveu.
void mesclar_st(const fs::path& estagio, const fs::path& raiz, Diario& d) {
  if (auto origem_st = localizar_streamlit(estagio)) {
    const fs::path pasta = raiz / caminho_de(texto_tabela(tx::PASTA_STREAMLIT));
    Diario previsto = d;
    for (const auto& e : op::listar(*origem_st)) {
      if (e.pasta) continue;
      const fs::path alvo = pasta / caminho_de(e.nome);
      previsto.copiados_st.emplace_back(alvo, op::existe(alvo));
    }
    gravar_diario(raiz, previsto);
    log(texto_tabela(tx::MESCLANDO_STREAMLIT));
    mesclar_streamlit(*origem_st, raiz, d.copiados_st);
  }
}

// A pasta de backup, se esta atualização chegou a criá-la (desfazer não cria uma).
std::optional<fs::path> pasta_criada(const Json& bkp) {
  if (!bkp.contains(texto_tabela(tx::CHAVE_PASTA_BKP))) return std::nullopt;
  return caminho_de(bkp[texto_tabela(tx::CHAVE_PASTA_BKP)].get<std::string>());
}

// Desfaz pelos diários; o do disco fica até o fim, para que uma segunda interrupção (ou uma
// morte do processo) no meio deixe à próxima execução o resto do trabalho.
void desfazer_com_diario(const fs::path& raiz, const Json& bkp, Diario& d) {
  d.fase = Fase::Desfazendo;
  try {
    gravar_diario(raiz, d);
  } catch (const std::exception&) {
    // O diário anterior continua no disco e descreve as mesmas mudanças.
  }
  const std::optional<fs::path> dir_bkp = pasta_criada(bkp);
  Desfeito r = Desfeito::Falhou;
  try {
    r = desfazer(raiz, dir_bkp, d.criados, d.substituidos, d.copiados_st);
  } catch (const Interrupcao&) {
    log(dir_bkp ? formatar_texto<tx::TR_DESFAZER_INTERROMPIDO_BACKUP>(texto_caminho(*dir_bkp))
                : texto_tabela(tx::TR_DESFAZER_INTERROMPIDO));
    throw;
  }
  if (r == Desfeito::Falhou) return;  // o diário fica: a próxima execução tenta de novo
  if (r == Desfeito::Igual && dir_bkp && !descartar_backup_desfeito(*dir_bkp)) return;
  try {
    apagar_diario(raiz);
  } catch (const std::exception&) {
    // A raiz já voltou: repetir este desfazer na próxima execução não muda nada.
  }
}

// Uma exceção na parte protegida: registra, desfaz pelos diários e sai como Abortar (um erro
// qualquer vira o texto de atualização desfeita) ou como a própria interrupção.
[[noreturn]] void desfazer_e_sair(std::exception_ptr erro, const fs::path& raiz, const Json& bkp,
                                  Diario& d) {
  std::string msg = texto_tabela(tx::INTERROMPIDO);
  try {
    std::rethrow_exception(erro);
  } catch (const std::exception& e) {
    msg = op::texto_erro(e);
  } catch (...) {
  }
  log(formatar_texto<tx::FALHA_ATUALIZACAO>(msg));
  desfazer_com_diario(raiz, bkp, d);
  try {
    std::rethrow_exception(erro);
  } catch (const Abortar&) {
    throw;
  } catch (const std::exception& e) {
    throw Abortar(formatar_texto<tx::ATUALIZACAO_DESFEITA>(op::texto_erro(e)));
  }
}

// Substituição, conferência e mescla; depois tudo vai para o disco e o diário passa à fase
// Limpeza, o ponto sem volta. Os diários voltam para a limpeza das cópias antigas.
void atualizar_protegido(const fs::path& estagio, const fs::path& raiz,
                         const std::vector<std::string>& itens, const Json& bkp, Diario& d) {
  try {
    const Listagem novos = listar_novos(estagio, itens);
    substituir_itens(estagio, raiz, itens, d);
    conferir_raiz(estagio, raiz, itens, novos);
    mesclar_st(estagio, raiz, d);
    disco::sincronizar_arvore(raiz);
    d.fase = Fase::Limpeza;
    gravar_diario(raiz, d);
  } catch (...) {
    desfazer_e_sair(std::current_exception(), raiz, bkp, d);
  }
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

// Uma interrupção depois do ponto sem volta: a atualização valeu, e o texto diz o que ficou.
void avisar_interrupcao_apos_atualizar(bool antigos_apagados) {
  const std::string falta =
      antigos_apagados ? ""
                       : formatar_texto<tx::TR_FALTA_APAGAR_ANTIGOS>(constantes().PREFIXO_ANTIGO);
  log(formatar_texto<tx::TR_INTERROMPIDO_APOS_ATUALIZAR>(falta));
}

}  // namespace

void copiar_para_raiz(const fs::path& estagio, const fs::path& raiz,
                      const std::optional<std::string>& v_atual) {
  const std::vector<std::string> itens = itens_do_pacote(estagio, raiz);
  const std::vector<std::string> itens_bkp = itens_do_backup(raiz, itens);
  auto bkp = std::make_shared<Json>(Json::object());
  const PastaBkp obter_bkp = pasta_bkp(raiz, v_atual, bkp);
  Diario d;
  antes_de_mudar([&] {
    conferir_espaco(estagio, raiz, itens_bkp);
    fazer_backup(raiz, itens_bkp, v_atual, *bkp, d);
  });
  atualizar_protegido(estagio, raiz, itens, *bkp, d);
  // O ponto sem volta: daqui em diante uma interrupção não desfaz nada, e o fim diz isso.
  estado().arquivos_atualizados = true;
  bool antigos_apagados = false;
  try {
    apagar_antigos(d.substituidos);
    // O diário só sai depois de as cópias antigas saírem do disco: antes disso, uma queda de
    // energia deixaria as cópias sem nada que dissesse que elas sobraram.
    disco::sincronizar_arvore(raiz);
    apagar_diario(raiz);
    antigos_apagados = true;
  } catch (const Interrupcao&) {
    avisar_interrupcao_apos_atualizar(false);
    throw;
  } catch (const std::exception& e) {
    // Sem apagar o diário, a próxima execução só repete a limpeza.
    log(formatar_texto<tx::ANTIGO_NAO_REMOVIDO>(texto_caminho(arquivo_diario(raiz)),
                                                op::texto_erro(e)));
    antigos_apagados = true;
  }
  try {
    atualizar_skills(estagio, raiz, obter_bkp);
    podar_backups(raiz / caminho_de(constantes().PASTA_BACKUP));
  } catch (const Interrupcao&) {
    avisar_interrupcao_apos_atualizar(antigos_apagados);
    throw;
  }
}

}  // namespace trelm
