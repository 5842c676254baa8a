// A recuperação de uma atualização que morreu no meio (queda de energia, SIGKILL, segunda
// interrupção no desfazer): pelo diário do disco, desfaz o que a transação mudou ou termina a
// limpeza dela, e apaga o estágio, os backups incompletos e a gravação do diário pela metade que
// ficaram. Um diário danificado vai para o lado e para tudo antes de qualquer mudança. Uma cópia
// antiga que não se deixa apagar é posta de lado, para nunca segurar as atualizações seguintes.
#include <algorithm>  // backups do mais novo para o mais velho

#include "core/arquivos.h"
#include "core/bytes_caminho.h"  // caminhos mostrados sem bytes crus
#include "core/disco.h"          // a limpeza descarregada antes de o diário sair
#include "core/formato.h"
#include "core/registro.h"
#include "core/tabela.h"
#include "core/unicode.h"
#include "core/utilidades.h"
#include "install/diario.h"
#include "install/transacao.h"

namespace trelm {

namespace {

fs::path pasta_trabalho(const fs::path& raiz) {
  return raiz / caminho_de(constantes().PASTA_UPDATE);
}

// O que sobrou de execuções que não terminaram e não serve a nada: o estágio, os backups com
// nome provisório (nunca conferidos) e o diário novo que uma morte deixou antes da troca.
void apagar_sobras(const fs::path& raiz) {
  const fs::path estagio = pasta_trabalho(raiz) / caminho_de(constantes().PASTA_ESTAGIO);
  if (op::existe(estagio)) {
    log(formatar_texto<tx::REC_APAGANDO_ESTAGIO>(texto_caminho(estagio)));
    remover(estagio);
  }
  const fs::path novo = fs::path(arquivo_diario(raiz)) += ".novo";
  if (op::existe(novo)) {
    log(formatar_texto<tx::REC_APAGANDO_DIARIO_NOVO>(texto_caminho(novo)));
    remover(novo);
  }
  const fs::path backups = raiz / caminho_de(constantes().PASTA_BACKUP);
  if (!op::eh_pasta(backups)) return;
  for (const auto& e : op::listar(backups)) {
    if (!backup_incompleto(e.nome)) continue;
    const fs::path p = backups / caminho_de(e.nome);
    log(formatar_texto<tx::REC_APAGANDO_BACKUP_INCOMPLETO>(texto_caminho(p)));
    remover(p);
  }
}

// Os substituídos que a transação chegou a renomear ou apagar: um item ainda no lugar sem a
// cópia antiga não foi tocado (o diário vai para o disco antes da renomeação).
Substituidos tocados(const Substituidos& s) {
  Substituidos r;
  for (const auto& par : s) {
    const fs::path destino = par.second.parent_path() / caminho_de(par.first);
    if (op::existe(par.second) || !op::existe(destino)) r.push_back(par);
  }
  return r;
}

// `p`, ou `p` com ".1", ".2"... quando o nome já está tomado.
fs::path nome_livre(const fs::path& p) {
  fs::path r = p;
  for (int i = 1; op::existe(r); ++i) r = caminho_de(texto_caminho(p) + "." + std::to_string(i));
  return r;
}

std::string como_apagar(const fs::path& p) {
  const std::string c = formatar("%r", {texto_caminho(p)});
  return eh_windows() ? formatar_texto<tx::COMO_APAGAR_WINDOWS>(c, c)
                      : formatar_texto<tx::COMO_APAGAR_POSIX>(c, c, c);
}

std::string nome_backup(const Diario& d) {
  return d.backup ? formatar_texto<tx::REC_BACKUP_EM>(texto_caminho(*d.backup)) : std::string();
}

std::string mostrado(const fs::path& p) { return sem_controles(legivel(texto_caminho(p))); }

// --- diário danificado --------------------------------------------------------------------------

// O nome dos diários postos de lado: o do diário e este sufixo (com ".1", ".2"... depois).
std::string nome_danificado(const fs::path& raiz) {
  return texto_caminho(arquivo_diario(raiz).filename()) + ".danificado";
}

// Um diário danificado que uma execução anterior pôs de lado, se houver.
std::optional<fs::path> danificado_anterior(const fs::path& raiz) {
  const fs::path trabalho = pasta_trabalho(raiz);
  if (!op::eh_pasta(trabalho)) return std::nullopt;
  std::vector<std::string> nomes;
  for (const auto& e : op::listar(trabalho))
    if (e.nome.starts_with(nome_danificado(raiz))) nomes.push_back(e.nome);
  if (nomes.empty()) return std::nullopt;
  return trabalho / caminho_de(*std::min_element(nomes.begin(), nomes.end()));
}

// Onde a versão anterior pode estar sem o diário: as cópias antigas da raiz e os backups
// conferidos, do mais novo para o mais velho; e como voltar a ela à mão.
std::string como_voltar(const fs::path& raiz, const fs::path& posto) {
  std::vector<std::string> lugares;
  for (const auto& e : op::listar(raiz))
    if (e.nome.starts_with(constantes().PREFIXO_ANTIGO))
      lugares.push_back(mostrado(raiz / caminho_de(e.nome)));
  const fs::path backups = raiz / caminho_de(constantes().PASTA_BACKUP);
  if (op::eh_pasta(backups)) {
    std::vector<std::pair<fs::file_time_type, fs::path>> bkps;
    for (const auto& e : op::listar(backups))
      if (e.pasta && !e.link && !backup_incompleto(e.nome)) {
        const fs::path p = backups / caminho_de(e.nome);
        bkps.emplace_back(op::mtime(p), p);
      }
    std::sort(bkps.begin(), bkps.end(), [](const auto& a, const auto& b) { return a > b; });
    for (const auto& [hora, p] : bkps) lugares.push_back(mostrado(p));
  }
  std::string onde;
  for (const auto& l : lugares) onde += (onde.empty() ? "" : ", ") + l;
  if (onde.empty()) onde = texto_tabela(tx::REC_NENHUMA_COPIA);
  return formatar_texto<tx::REC_COMO_VOLTAR>(onde, constantes().PREFIXO_ANTIGO, mostrado(posto));
}

// O diário danificado vai para o lado, com um nome que diz isso, e nada mais muda: sem ele não
// se sabe o que a transação mudou, e apagar as cópias antigas ou o backup seria perder a versão
// anterior. Quando nem a renomeação dá, ele fica onde está (e a próxima execução para de novo).
[[noreturn]] void parar_com_danificado(const fs::path& raiz, const std::string& motivo) {
  const fs::path arq = arquivo_diario(raiz);
  fs::path posto = arq;
  try {
    posto = nome_livre(arq.parent_path() / caminho_de(nome_danificado(raiz)));
    op::renomear(arq, posto);
    disco::sincronizar_pasta(arq.parent_path());
  } catch (const std::exception& e) {
    log(formatar_texto<tx::REC_DANIFICADO_NAO_AFASTADO>(mostrado(arq), op::texto_erro(e)));
    posto = arq;
  }
  throw Abortar(formatar_texto<tx::REC_DIARIO_DANIFICADO>(mostrado(arq), motivo, mostrado(posto),
                                                          como_voltar(raiz, posto)));
}

}  // namespace

fs::path afastar_copia_antiga(const fs::path& raiz, const fs::path& antigo) {
  std::string erro;
  try {
    // Sem as 20 tentativas de remover: o que não sai agora não sai daqui a um segundo, e esperar
    // por ele seguraria a atualização inteira.
    remover(antigo, 1);
    return antigo;
  } catch (const std::exception& e) {
    erro = op::texto_erro(e);
  }
  try {
    const fs::path lugar = pasta_trabalho(raiz) / caminho_de(texto_tabela(tx::PASTA_COPIAS_PRESAS));
    op::criar_pastas(lugar);
    const fs::path destino = nome_livre(lugar / antigo.filename());
    op::renomear(antigo, destino);
    log(formatar_texto<tx::ANTIGO_POSTO_DE_LADO>(texto_caminho(antigo), erro,
                                                 texto_caminho(destino), como_apagar(destino)));
    return antigo;
  } catch (const std::exception& e) {
    const fs::path outro = nome_livre(antigo);
    log(formatar_texto<tx::ANTIGO_PRESO>(texto_caminho(antigo), erro + "; " + op::texto_erro(e),
                                         texto_caminho(outro), como_apagar(antigo)));
    return outro;
  }
}

void recuperar_transacao(const fs::path& raiz) {
  if (const auto posto = danificado_anterior(raiz))
    throw Abortar(
        formatar_texto<tx::REC_DANIFICADO_ANTERIOR>(mostrado(*posto), como_voltar(raiz, *posto)));
  std::optional<Diario> d;
  try {
    d = ler_diario(raiz);
  } catch (const DiarioDanificado& e) {
    parar_com_danificado(raiz, e.what());
  }
  if (d) {
    switch (d->fase) {
      case Fase::Backup: {
        log(texto_tabela(tx::REC_INTERROMPIDA_NO_BACKUP));
        // A provisória sai com as sobras; se já tinha o nome final (a morte veio depois da
        // renomeação), ela divide os arquivos com a raiz e sai aqui.
        if (d->backup) {
          const std::string nome = texto_caminho(d->backup->filename());
          const fs::path final =
              d->backup->parent_path() /
              caminho_de(
                  nome.substr(backup_incompleto(nome) ? PREFIXO_BACKUP_INCOMPLETO.size() : 0));
          if (final != *d->backup && op::existe(final) && !descartar_backup_desfeito(final))
            throw Abortar(formatar_texto<tx::REC_BACKUP_NAO_APAGADO>(texto_caminho(final)));
        }
        break;
      }
      case Fase::Substituicao:
      case Fase::Desfazendo: {
        log(formatar_texto<tx::REC_TERMINANDO_DE_DESFAZER>(
            texto_tabela(d->fase == Fase::Desfazendo ? tx::REC_INTERROMPIDA_DESFAZENDO
                                                     : tx::REC_INTERROMPIDA_NA_COPIA),
            nome_backup(*d)));
        const std::optional<fs::path> bkp =
            d->backup && !backup_incompleto(texto_caminho(d->backup->filename())) ? d->backup
                                                                                  : std::nullopt;
        // O desfazer descarrega a raiz restaurada antes de voltar: só então o backup e o diário
        // podem sair.
        const Desfeito r =
            desfazer(raiz, bkp, d->criados, tocados(d->substituidos), d->copiados_st);
        // Como no desfazer da própria transação: o backup que divide os arquivos com a raiz
        // restaurada sai (e se não sair, o diário fica para a próxima tentativa).
        if (r == Desfeito::Falhou ||
            (r == Desfeito::Igual && bkp && !descartar_backup_desfeito(*bkp)))
          throw Abortar(formatar_texto<tx::REC_DESFAZER_NAO_TERMINOU>(
              texto_caminho(arquivo_diario(raiz)), nome_backup(*d)));
        log(texto_tabela(tx::REC_DESFEITA));
        break;
      }
      case Fase::Limpeza:
        log(texto_tabela(tx::REC_INTERROMPIDA_NA_LIMPEZA));
        for (const auto& [item, antigo] : d->substituidos)
          if (op::existe(antigo)) afastar_copia_antiga(raiz, antigo);
        // As cópias antigas saem do disco antes do diário: sem ele, nada diria que elas sobraram.
        disco::sincronizar_arvore(raiz);
        log(texto_tabela(tx::REC_LIMPEZA_CONCLUIDA));
        break;
    }
  }
  apagar_sobras(raiz);
  if (d) apagar_diario(raiz);
}

}  // namespace trelm
