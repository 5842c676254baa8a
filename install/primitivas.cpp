// Primitivas de arquivo da atualização: listagem por nome e tamanho, cópia de itens, remoção e
// renomeação com novas tentativas, e os testes de nome. Tudo passa pela camada de core/arquivos.h.
// Um link (no Windows, também uma junção) é sempre uma entrada só: listado, copiado e apagado ele
// mesmo, nunca seguido; assim um link para "..", para fora da raiz ou quebrado não muda nada.
// As árvores são percorridas, copiadas e apagadas por pastas abertas (core/pastas.h), pelo nome
// de cada entrada, nunca por um caminho listado antes; numa thread, com os arquivos em paralelo
// (core/paralelo.h): as pastas antes dos seus arquivos, bits e horas depois do conteúdo.
#include <algorithm>   // sort
#include <exception>   // a primeira falha de uma cópia de árvore, tal como veio
#include <functional>  // as tarefas do lote e o tentar de apagar_arvore
#include <map>         // as falhas de uma cópia, na ordem das tarefas
#include <memory>
#include <mutex>  // falhas juntadas das threads da cópia
#include <string>

#include "core/arquivos.h"
#include "core/pastas.h"    // as árvores percorridas por pastas abertas
#include "core/paralelo.h"  // cópias e remoções arquivo a arquivo em paralelo
#include "install/transacao.h"
#include "core/tabela.h"
#include "core/formato.h"
#include "core/unicode.h"
#include "core/console.h"
#include "core/registro.h"
#include "core/utilidades.h"

namespace trelm {

namespace {

std::string barras(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Percorre uma pasta aberta de cima para baixo como os.walk: pastas de nome igual a IGNORAR são
// podadas, um link é uma entrada (nunca percorrido) e o seu "tamanho" é o comprimento em bytes do
// texto do destino (em UTF-8 no Windows): as conferências comparam tamanhos, e um link que virou
// arquivo, pasta ou outro destino também diverge. Uma pasta ilegível, ou que deixou de ser pasta
// depois de listada, é deixada de lado.
void percorrer(const op::Pasta& pasta, const std::string& rel, Listagem& r) {
  std::vector<op::Entrada> entradas;
  try {
    entradas = pasta.listar();
  } catch (const std::system_error&) {
    return;
  }
  for (const auto& e : entradas) {
    std::string chave = rel + "/" + barras(e.nome);
    if (e.link) {
      // Um link com o nome de uma pasta podada fica fora, como a pasta ficaria.
      if (!constantes().IGNORAR.count(e.nome)) r[chave] = pasta.ler_link(e.nome).u8string().size();
    } else if (e.pasta) {
      if (constantes().IGNORAR.count(e.nome)) continue;
      op::Pasta::Ptr sub;
      try {
        sub = pasta.sub(e.nome);
      } catch (const std::system_error&) {
        continue;
      }
      percorrer(*sub, chave, r);
    } else if (e.arquivo) {
      r[chave] = pasta.tamanho(e.nome);
    } else {
      // Um pipe com nome ou um dispositivo não tem tamanho de arquivo nem se copia: a listagem
      // diz qual é, em vez de um erro de tamanho que não explica nada.
      throw fs::filesystem_error("listar_arquivos", pasta.caminho(e.nome),
                                 op::erro_entrada_especial());
    }
  }
}

std::uintmax_t tamanho_link(const fs::path& p) { return op::ler_link(p).u8string().size(); }

constexpr std::size_t MAX_FALHAS_MOSTRADAS = 20;

// As falhas de uma cópia de árvore, juntadas de todas as threads: a primeira, tal como veio, e o
// texto de cada uma.
// Cada falha leva o número da sua tarefa na ordem do percurso: o texto sai nessa ordem, a mesma
// de uma execução para outra, e não na ordem em que as threads chegaram.
struct Falhas {
  std::mutex m;
  std::map<std::size_t, std::pair<std::string, std::exception_ptr>> todas;
  std::size_t proxima = 0;  // o número da próxima tarefa, dado no percurso (numa thread só)
  void add(std::size_t n, const std::system_error& e) {
    std::lock_guard l(m);
    todas.emplace(n, std::pair{op::texto_erro(e), std::current_exception()});
  }
};

// O trabalho sobre uma árvore, em lotes: as tarefas das entradas (arquivos e links, em paralelo)
// e depois as das pastas, na ordem em que chegaram, que é a pós-ordem (as de dentro antes da
// que as contém: bits e horas depois do conteúdo, a pasta apagada depois de vazia). Cada tarefa
// guarda as pastas abertas de que precisa; o lote roda e se esvazia a cada MAX_PASTAS pastas,
// o que limita os descritores abertos (e a memória) numa árvore de milhares de pastas.
class Lote {
 public:
  using Tarefa = std::function<void()>;
  void entrada(Tarefa t) { entradas_.push_back(std::move(t)); }
  void pasta(Tarefa t) {
    pastas_.push_back(std::move(t));
    if (pastas_.size() >= MAX_PASTAS) rodar();
  }
  void rodar() {
    std::vector<Tarefa> entradas = std::move(entradas_), pastas = std::move(pastas_);
    entradas_.clear();
    pastas_.clear();
    paralelo::executar(entradas.size(), [&](std::size_t i) { entradas[i](); });
    entradas.clear();  // fecha as pastas que só as entradas usavam
    for (const auto& t : pastas) t();
  }

 private:
  static constexpr std::size_t MAX_PASTAS = 64;
  std::vector<Tarefa> entradas_, pastas_;
};

std::vector<op::Entrada> ordenadas(std::vector<op::Entrada> v) {
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.nome < b.nome; });
  return v;
}

// Um arquivo comum: com `ligar`, um segundo nome para os mesmos bytes; onde não dá (qualquer
// erro, um arquivo com setuid ou setgid também), a cópia.
template <class O, class D>
void trazer_arquivo(const O& o, const D& d, bool ligar) {
  if (ligar) {
    try {
      o.ligar(d);
      return;
    } catch (const std::exception&) {
    }
  }
  o.copiar(d);
}

// Uma entrada de uma pasta aberta, e uma de um caminho, para trazer_arquivo.
struct NaPasta {
  const op::Pasta& p;
  const std::string& nome;
  void ligar(const NaPasta& d) const { p.ligar(nome, d.p, d.nome); }
  void copiar(const NaPasta& d) const { p.copiar_arquivo(nome, d.p, d.nome); }
};
struct NoCaminho {
  const fs::path& p;
  void ligar(const NoCaminho& d) const { op::ligar(p, d.p); }
  void copiar(const NoCaminho& d) const { op::copiar_arquivo(p, d.p); }
};

// Os bits e as horas de `o` em `d`, depois do conteúdo.
void atributos(const op::Pasta::Ptr& o, const op::Pasta::Ptr& d, Lote& lote, Falhas& falhas) {
  lote.pasta([o, d, &falhas, n = falhas.proxima++] {
    try {
      d->copiar_atributos(*o);
    } catch (const std::system_error& x) {
      falhas.add(n, x);
    }
  });
}

// Percorre a pasta aberta `o` criando em `d` (que já existe) as sub-pastas e pondo no lote o que
// trazer para elas; as falhas das sub-pastas ficam anotadas. Uma sub-pasta que virou link depois
// da listagem não abre (O_NOFOLLOW): é uma falha, nunca um caminho para fora.
void planejar(const op::Pasta::Ptr& o, const op::Pasta::Ptr& d, bool ligar, Lote& lote,
              Falhas& falhas) {
  for (const auto& e : ordenadas(o->listar())) {
    if (ignorado_na_copia(e.nome)) continue;
    if (e.link || !e.pasta) {
      lote.entrada([o, d, nome = e.nome, link = e.link, ligar, &falhas, n = falhas.proxima++] {
        try {
          if (link)
            o->copiar_link(nome, *d, nome);
          else
            trazer_arquivo(NaPasta{*o, nome}, NaPasta{*d, nome}, ligar);
        } catch (const std::system_error& x) {
          falhas.add(n, x);
        }
      });
      continue;
    }
    try {
      d->criar_pasta(e.nome);
      op::Pasta::Ptr so = o->sub(e.nome), sd = d->sub(e.nome);
      planejar(so, sd, ligar, lote, falhas);
      atributos(so, sd, lote, falhas);
    } catch (const std::system_error& x) {
      falhas.add(falhas.proxima++, x);
    }
  }
}

void trazer_arvore(const fs::path& o, const fs::path& d, bool ligar) {
  if (d.has_parent_path()) op::criar_pastas(d.parent_path());
  op::criar_pasta(d);
  Falhas falhas;
  Lote lote;
  const op::Pasta::Ptr po = op::Pasta::abrir(o), pd = op::Pasta::abrir(d);
  planejar(po, pd, ligar, lote, falhas);
  atributos(po, pd, lote, falhas);
  lote.rodar();
  if (falhas.todas.empty()) return;
  // Uma falha só sai como veio (com o seu tipo e o seu número); várias, juntas num erro só.
  if (falhas.todas.size() == 1) std::rethrow_exception(falhas.todas.begin()->second.second);
  std::string msg;
  std::size_t i = 0;
  for (const auto& [n, f] : falhas.todas) {
    if (i == MAX_FALHAS_MOSTRADAS) break;
    msg += (i++ ? "; " : "") + f.first;
  }
  if (falhas.todas.size() > MAX_FALHAS_MOSTRADAS)
    msg += "; (+" + std::to_string(falhas.todas.size() - MAX_FALHAS_MOSTRADAS) + ")";
  throw op::FalhasArquivos(falhas.todas.size(), msg);
}

void trazer_item(const fs::path& origem_base, const fs::path& destino_base, const std::string& item,
                 bool ligar) {
  fs::path o = origem_base / caminho_de(item), d = destino_base / caminho_de(item);
  if (op::eh_link(o)) {
    op::criar_pastas(d.parent_path());
    op::copiar_link(o, d);
  } else if (op::eh_pasta(o)) {
    trazer_arvore(o, d, ligar);
  } else if (op::eh_arquivo(o)) {
    op::criar_pastas(d.parent_path());
    trazer_arquivo(NoCaminho{o}, NoCaminho{d}, ligar);
  }
}

using Tentar = std::function<void(const std::function<void()>&)>;

// Põe no lote o que apagar da pasta `nome` de `pai`: os arquivos e links dela (em paralelo) e,
// depois do conteúdo, ela mesma. Tudo sai pelo nome dentro da pasta aberta que o contém: uma
// sub-pasta trocada por um link depois da listagem não abre, e o que sai é o link.
void juntar(const op::Pasta::Ptr& pai, const std::string& nome, const Tentar& tentar, Lote& lote) {
  op::Pasta::Ptr p;
  tentar([&] {
    try {
      p = pai->sub(nome);
    } catch (const std::system_error& e) {
      if (!op::Pasta::nao_eh_pasta(e.code())) throw;
    }
  });
  if (p) {
    std::vector<op::Entrada> lista;
    tentar([&] { lista = p->listar(); });
    for (const auto& e : lista) {
      if (e.pasta)
        juntar(p, e.nome, tentar, lote);
      else
        lote.entrada([p, nome = e.nome, &tentar] { tentar([&] { p->apagar(nome, false); }); });
    }
  }
  lote.pasta([pai, nome, &tentar] { tentar([&] { pai->apagar(nome, true); }); });
}

}  // namespace

Listagem listar_arquivos(const fs::path& base, const std::vector<std::string>& itens) {
  Listagem r;
  for (const auto& item : itens) {
    fs::path p = base / caminho_de(item);
    if (op::eh_link(p))
      r[barras(item)] = tamanho_link(p);
    else if (op::eh_arquivo(p))
      r[barras(item)] = op::tamanho(p);
    else if (op::eh_pasta(p)) {
      op::Pasta::Ptr pasta;
      try {
        pasta = op::Pasta::abrir(p);
      } catch (const std::system_error&) {
        continue;  // virou link ou sumiu: como uma pasta ilegível
      }
      percorrer(*pasta, barras(item), r);
    }
  }
  return r;
}

void copiar_arvore(const fs::path& o, const fs::path& d) { trazer_arvore(o, d, false); }

void copiar_item(const fs::path& origem_base, const fs::path& destino_base,
                 const std::string& item) {
  trazer_item(origem_base, destino_base, item, false);
}

void ligar_item(const fs::path& origem_base, const fs::path& destino_base,
                const std::string& item) {
  trazer_item(origem_base, destino_base, item, true);
}

void mover_item(const fs::path& origem_base, const fs::path& destino_base,
                const std::string& item) {
  const fs::path o = origem_base / caminho_de(item), d = destino_base / caminho_de(item);
  if (!op::existe(o)) return;
  try {
    op::mover(o, d);
    return;
  } catch (const std::exception&) {
    // Outro sistema de arquivos ou qualquer outro erro: a origem ficou como estava.
  }
  copiar_item(origem_base, destino_base, item);
}

void apagar_arvore(const std::shared_ptr<const op::Pasta>& pai, const std::string& nome,
                   bool parar) {
  const Tentar tentar = [parar](const std::function<void()>& f) {
    if (parar) return f();
    try {
      f();
    } catch (const std::exception&) {
    }
  };
  Lote lote;
  juntar(pai, nome, tentar, lote);
  lote.rodar();
}

void apagar_arvore(const fs::path& p, bool parar) {
  const fs::path q = p.has_filename() ? p : p.parent_path();
  op::Pasta::Ptr pai;
  try {
    pai = op::Pasta::abrir_seguindo(q.has_parent_path() ? q.parent_path() : fs::path("."));
  } catch (const std::system_error&) {
    if (parar) throw;
    return;
  }
  apagar_arvore(pai, texto_caminho(q.filename()), parar);
}

void remover(const fs::path& caminho, int tentativas) {
  for (int i = 0; i < tentativas; ++i) {
    try {
      // Um link é apagado ele mesmo: o que ele aponta nunca é tocado.
      if (op::eh_link(caminho))
        op::apagar(caminho);
      else if (op::eh_pasta(caminho))
        apagar_arvore(caminho, true);
      else if (op::existe(caminho))
        op::apagar(caminho);
      return;
    } catch (const std::exception& e) {
      if (i == tentativas - 1) throw;
      log(formatar_texto<tx::AVISO_NOVA_TENTATIVA>(texto_caminho(caminho), op::texto_erro(e)));
      dormir(1);
    }
  }
}

void renomear(const fs::path& origem, const fs::path& destino, int tentativas) {
  for (int i = 0; i < tentativas; ++i) {
    try {
      op::renomear(origem, destino);
      return;
    } catch (const std::system_error& e) {
      if (i == tentativas - 1)
        throw std::runtime_error(
            formatar_texto<tx::ERRO_RENOMEAR>(texto_caminho(origem), op::texto_erro(e)));
      log(formatar_texto<tx::AVISO_NOVA_TENTATIVA>(texto_caminho(origem), op::texto_erro(e)));
      dormir(1);
    }
  }
}

bool eh_do_instalador(std::string_view nome) {
  return nome == texto_tabela(tx::ARQUIVO_LAUNCHER) ||
         nome.starts_with(texto_tabela(tx::PREFIXO_INSTALADOR));
}

std::optional<fs::path> localizar_streamlit(const fs::path& extraido) {
  for (const auto& nome : constantes().PASTAS_STREAMLIT) {
    fs::path p = extraido / caminho_de(nome);
    if (op::eh_pasta(p)) return p;
  }
  return std::nullopt;
}

bool ignorado_na_copia(std::string_view nome) {
  for (const auto& padrao : constantes().IGNORAR)
    if (casa_curinga(nome, padrao, eh_windows())) return true;
  return false;
}

}  // namespace trelm
