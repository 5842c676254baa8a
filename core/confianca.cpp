// O percurso de um caminho, componente por componente e link por link, com a regra de cada
// entrada (pura, dos dois sistemas) e a mensagem de quando uma delas não passa.
#include "core/confianca.h"

#include <algorithm>  // mismatch
#include <deque>

#include "core/tabela.h"
#include "core/formato.h"
#include "core/utilidades.h"

namespace trelm::confianca {

namespace {

// Como o sistema, que desiste de um caminho com mais de 40 links.
constexpr int MAX_LINKS = 40;

// Os nomes de um caminho relativo, sem os vazios (barra no fim) nem os ".".
std::deque<fs::path> componentes(const fs::path& relativo) {
  std::deque<fs::path> r;
  for (const fs::path& c : relativo)
    if (!c.empty() && c != ".") r.push_back(c);
  return r;
}

Recusa recusa(const fs::path& p, const Inspecao& i) { return Recusa{p, i.dono, i.modo}; }

bool aceita(const Inspecao& i, bool ultima) {
  if (!i.dono_confiavel) return false;
  if (i.gravacao == Gravacao::Outros) return false;
  return !(ultima && i.gravacao == Gravacao::SoAcrescentar);
}

bool dentro_de(const fs::path& p, const fs::path& pasta) {
  const fs::path a = p.lexically_normal(), b = pasta.lexically_normal();
  return std::mismatch(b.begin(), b.end(), a.begin(), a.end()).first == b.end();
}

}  // namespace

std::optional<Recusa> primeira_recusa(const fs::path& p, const Inspecionar& inspecionar) {
  const fs::path absoluto = p.is_absolute() ? p : fs::absolute(p);
  std::deque<fs::path> falta = componentes(absoluto.relative_path());
  fs::path atual = absoluto.root_path();
  // A raiz do sistema é a primeira entrada; a de outro disco (um link para D:\) entra quando o
  // destino do link a nomeia.
  auto raiz_passa = [&](const fs::path& r) -> std::optional<Recusa> {
    const Inspecao i = inspecionar(r);
    if (i.tipo == Inspecao::Tipo::Ausente) return std::nullopt;
    if (!aceita(i, falta.empty())) return recusa(r, i);
    return std::nullopt;
  };
  if (auto r = raiz_passa(atual)) return r;
  int links = 0;
  while (!falta.empty()) {
    const fs::path nome = falta.front();
    falta.pop_front();
    if (nome == "..") {
      // `atual` já é o caminho real (os links dele foram trocados): o pai é o de verdade.
      atual = atual.parent_path();
      continue;
    }
    const fs::path proximo = atual / nome;
    const Inspecao i = inspecionar(proximo);
    switch (i.tipo) {
      case Inspecao::Tipo::Ausente:
        return std::nullopt;
      case Inspecao::Tipo::Link: {
        // Quem é dono do link pode trocá-lo onde a pasta dele deixa (numa pasta sticky, só ele).
        if (!i.dono_confiavel) return recusa(proximo, i);
        if (++links > MAX_LINKS) return Recusa{proximo, i.dono, texto_tabela(tx::LACO_DE_LINKS)};
        std::deque<fs::path> destino = componentes(i.alvo.relative_path());
        falta.insert(falta.begin(), destino.begin(), destino.end());
        if (i.alvo.has_root_path()) {
          // Um destino absoluto recomeça da raiz que ele nomeia (no Windows, a letra dele; sem
          // letra, a do disco atual).
          fs::path raiz = i.alvo.root_path();
          if (!i.alvo.has_root_name()) raiz = atual.root_name() / i.alvo.root_directory();
          if (raiz != atual.root_path())
            if (auto r = raiz_passa(raiz)) return r;
          atual = raiz;
        }
        continue;
      }
      case Inspecao::Tipo::Pasta:
      case Inspecao::Tipo::Outro:
        if (!aceita(i, falta.empty())) return recusa(proximo, i);
        atual = proximo;
        continue;
    }
  }
  return std::nullopt;
}

std::optional<Recusa> primeira_recusa(const fs::path& p) {
  return primeira_recusa(p, sistema::inspecionar);
}

std::string mensagem_recusa(const Recusa& r, const fs::path& raiz) {
  const std::string c = texto_caminho(r.caminho);
  if (eh_windows())
    return formatar_texto<tx::CONFIANCA_RECUSADA_WINDOWS>(
        c, r.dono, r.modo, formatar_texto<tx::ENTREGAR_WINDOWS>(c, c));
  const std::string dica = dentro_de(r.caminho, raiz)
                               ? formatar_texto<tx::ENTREGAR_ARVORE_POSIX>(c, c)
                               : formatar_texto<tx::ENTREGAR_POSIX>(c, c);
  return formatar_texto<tx::CONFIANCA_RECUSADA_POSIX>(c, r.dono, r.modo, dica);
}

void exigir(const fs::path& p, const fs::path& raiz) {
  if (!privilegiado()) return;
  if (auto r = primeira_recusa(p)) throw Abortar(mensagem_recusa(*r, raiz));
}

Gravacao gravacao_posix(std::uint32_t modo, std::uint32_t gid, bool pasta, bool acl_estendida) {
  const bool grupo = (modo & 020) && (gid != 0 || acl_estendida);
  const bool outros = modo & 002;
  if (!grupo && !outros) return Gravacao::Ninguem;
  // Numa pasta sticky só o dono de um nome o apaga ou troca: os outros só criam nomes novos.
  if (pasta && (modo & 01000)) return Gravacao::SoAcrescentar;
  return Gravacao::Outros;
}

Gravacao gravacao_acl(const std::vector<Ace>& aces, bool sem_lista, bool pasta,
                      std::vector<std::string>* contas) {
  if (sem_lista) return Gravacao::Outros;
  using namespace direito;
  // Numa pasta, criar arquivos e pastas só acrescenta nomes; apagar um filho, apagar a própria
  // pasta ou mudar a lista e o dono dela troca o que já está. Num arquivo, qualquer gravação.
  const std::uint32_t cria = pasta ? GRAVAR_DADOS | ACRESCENTAR : 0;
  const std::uint32_t troca = APAGAR_FILHO | APAGAR | MUDAR_ACESSO | MUDAR_DONO | GENERICO_TUDO |
                              GENERICO_GRAVAR | (pasta ? 0 : GRAVAR_DADOS | ACRESCENTAR);
  Gravacao pior = Gravacao::Ninguem;
  for (const Ace& a : aces) {
    if (!a.permite || a.so_heranca || a.conta_confiavel) continue;
    Gravacao desta = Gravacao::Ninguem;
    if (a.mascara & troca)
      desta = Gravacao::Outros;
    else if (a.mascara & cria)
      desta = Gravacao::SoAcrescentar;
    if (desta == Gravacao::Ninguem) continue;
    if (contas) contas->push_back(a.conta);
    if (desta > pior) pior = desta;
  }
  return pior;
}

}  // namespace trelm::confianca
