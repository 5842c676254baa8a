// A recuperação de uma atualização que morreu no meio (queda de energia, SIGKILL, segunda
// interrupção no desfazer): pelo diário do disco, desfaz o que a transação mudou ou termina a
// limpeza dela, e apaga o estágio e os backups incompletos que ficaram. Uma cópia antiga que não
// se deixa apagar é posta de lado, para nunca segurar as atualizações seguintes.
#include "core/arquivos.h"
#include "core/formato.h"
#include "core/registro.h"
#include "core/tabela.h"
#include "core/utilidades.h"
#include "install/diario.h"
#include "install/transacao.h"

namespace trelm {

namespace {

// O que sobrou de execuções que não terminaram e não serve a nada: o estágio e os backups com
// nome provisório (nunca conferidos).
void apagar_sobras(const fs::path& raiz) {
  const fs::path estagio =
      raiz / caminho_de(constantes().PASTA_UPDATE) / caminho_de(constantes().PASTA_ESTAGIO);
  if (op::existe(estagio)) {
    log("Apagando a pasta de estágio deixada por uma execução anterior: " + texto_caminho(estagio));
    remover(estagio);
  }
  const fs::path backups = raiz / caminho_de(constantes().PASTA_BACKUP);
  if (!op::eh_pasta(backups)) return;
  for (const auto& e : op::listar(backups)) {
    if (!backup_incompleto(e.nome)) continue;
    const fs::path p = backups / caminho_de(e.nome);
    log("Apagando um backup incompleto (nunca conferido) de uma execução anterior: " +
        texto_caminho(p));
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
  return d.backup ? " O backup desta atualização está em " + texto_caminho(*d.backup) + "."
                  : std::string();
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
    const fs::path lugar = raiz / caminho_de(constantes().PASTA_UPDATE) / "copias_antigas_presas";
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
  const fs::path arq = arquivo_diario(raiz);
  const bool tem_arquivo = op::existe(arq);
  const std::optional<Diario> d = tem_arquivo ? ler_diario(raiz) : std::nullopt;
  if (tem_arquivo && !d) {
    log("Aviso: o diário de uma atualização anterior não pôde ser lido e foi apagado: " +
        texto_caminho(arq));
    apagar_diario(raiz);
  }
  if (d) {
    switch (d->fase) {
      case Fase::Backup: {
        log("Uma atualização anterior foi interrompida enquanto fazia o backup; a raiz não chegou "
            "a mudar e continua na versão anterior.");
        // A provisória sai com as sobras; se já tinha o nome final (a morte veio depois da
        // renomeação), ela divide os arquivos com a raiz e sai aqui.
        if (d->backup) {
          const std::string nome = texto_caminho(d->backup->filename());
          const fs::path final =
              d->backup->parent_path() /
              caminho_de(
                  nome.substr(backup_incompleto(nome) ? PREFIXO_BACKUP_INCOMPLETO.size() : 0));
          if (final != *d->backup && op::existe(final) && !descartar_backup_desfeito(final))
            throw Abortar(
                "Não foi possível apagar o backup da atualização anterior, que não "
                "chegou a mudar a raiz: " +
                texto_caminho(final) + ". A próxima execução tenta de novo.");
        }
        break;
      }
      case Fase::Substituicao:
      case Fase::Desfazendo: {
        log(std::string(d->fase == Fase::Desfazendo
                            ? "Uma atualização anterior foi interrompida enquanto era desfeita."
                            : "Uma atualização anterior foi interrompida no meio da cópia dos "
                              "arquivos.") +
            " Terminando de desfazê-la: a raiz volta à versão anterior." + nome_backup(*d));
        const std::optional<fs::path> bkp =
            d->backup && !backup_incompleto(texto_caminho(d->backup->filename())) ? d->backup
                                                                                  : std::nullopt;
        const Desfeito r =
            desfazer(raiz, bkp, d->criados, tocados(d->substituidos), d->copiados_st);
        // Como no desfazer da própria transação: o backup que divide os arquivos com a raiz
        // restaurada sai (e se não sair, o diário fica para a próxima tentativa).
        if (r == Desfeito::Falhou ||
            (r == Desfeito::Igual && bkp && !descartar_backup_desfeito(*bkp)))
          throw Abortar(
              "Não foi possível terminar de desfazer a atualização anterior; o diário fica em " +
              texto_caminho(arq) + " e a próxima execução tenta de novo." + nome_backup(*d));
        log("A atualização anterior foi desfeita: a raiz está na versão anterior.");
        break;
      }
      case Fase::Limpeza:
        log("Uma atualização anterior foi interrompida depois de copiar e conferir os arquivos: a "
            "raiz já está na versão nova. Terminando a limpeza das cópias antigas.");
        for (const auto& [item, antigo] : d->substituidos)
          if (op::existe(antigo)) afastar_copia_antiga(raiz, antigo);
        log("Limpeza concluída: a raiz está na versão nova.");
        break;
    }
  }
  apagar_sobras(raiz);
  if (d) apagar_diario(raiz);
}

}  // namespace trelm
