// Primitivas de arquivo da atualização: listagem por nome e tamanho, cópia de itens, remoção e
// renomeação com novas tentativas, e os testes de nome. Tudo passa pela camada de core/arquivos.h.
// Um link (no Windows, também uma junção) é sempre uma entrada só: listado, copiado e apagado ele
// mesmo, nunca seguido; assim um link para "..", para fora da raiz ou quebrado não muda nada.
// As cópias e remoções de árvores percorrem a árvore numa thread e tratam os arquivos em
// paralelo (core/paralelo.h): as pastas antes dos seus arquivos, bits e horas depois do conteúdo.
#include <algorithm>   // sort
#include <exception>   // a primeira falha de uma cópia de árvore, tal como veio
#include <functional>  // tentar de apagar_arvore
#include <mutex>       // falhas juntadas das threads da cópia
#include <string>

#include "core/arquivos.h"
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

// O "tamanho" de um link na listagem: o comprimento em bytes do texto do seu destino (em UTF-8 no
// Windows). As conferências comparam tamanhos; com isso um link que virou arquivo, pasta ou outro
// destino de outro comprimento também diverge, como um arquivo de outro tamanho.
std::uintmax_t tamanho_link(const fs::path& p) { return op::ler_link(p).u8string().size(); }

// Percorre uma pasta de cima para baixo como os.walk: pastas de nome igual a IGNORAR são podadas,
// um link é uma entrada (nunca percorrido), uma pasta ilegível é deixada de lado.
void percorrer(const fs::path& pasta, const std::string& rel, Listagem& r) {
  std::vector<op::Entrada> entradas;
  try {
    entradas = op::listar(pasta);
  } catch (const std::system_error&) {
    return;
  }
  for (const auto& e : entradas) {
    fs::path p = pasta / caminho_de(e.nome);
    std::string chave = rel + "/" + barras(e.nome);
    if (e.link) {
      // Um link com o nome de uma pasta podada fica fora, como a pasta ficaria.
      if (!constantes().IGNORAR.count(e.nome)) r[chave] = tamanho_link(p);
    } else if (e.pasta) {
      if (constantes().IGNORAR.count(e.nome)) continue;
      percorrer(p, chave, r);
    } else if (e.arquivo) {
      r[chave] = op::tamanho(p);
    } else {
      // Um pipe com nome ou um dispositivo não tem tamanho de arquivo nem se copia: a listagem
      // diz qual é, em vez de um erro de tamanho que não explica nada.
      throw fs::filesystem_error("listar_arquivos", p, op::erro_entrada_especial());
    }
  }
}

std::vector<op::Entrada> listar_ordenado(const fs::path& pasta) {
  auto v = op::listar(pasta);
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.nome < b.nome; });
  return v;
}

constexpr std::size_t MAX_FALHAS_MOSTRADAS = 20;

// As falhas de uma cópia de árvore, juntadas de todas as threads: a primeira, tal como veio, e o
// texto de cada uma.
struct Falhas {
  std::mutex m;
  std::vector<std::string> msgs;
  std::exception_ptr primeira;
  void add(const std::system_error& e) {
    std::lock_guard l(m);
    if (!primeira) primeira = std::current_exception();
    msgs.emplace_back(op::texto_erro(e));
  }
};

// O que uma cópia de árvore faz, na ordem em que pode ser feito: as pastas já criadas (em
// pós-ordem: as de dentro antes da que as contém, para receber bits e horas depois do conteúdo)
// e as entradas a trazer para elas (arquivos e links), que vão em paralelo. Os caminhos das
// entradas ficam como texto: um fs::path guarda também as suas partes, o que com dezenas de
// milhares de arquivos passa de 1 KiB por arquivo na memória.
struct Plano {
  std::vector<std::pair<fs::path, fs::path>> pastas;
  struct Entrada {
    fs::path::string_type o, d;
    bool link;
  };
  std::vector<Entrada> entradas;
};

// Percorre `o` criando em `d` (que já existe) as pastas; as falhas das sub-pastas ficam anotadas.
void planejar(const fs::path& o, const fs::path& d, Plano& plano, Falhas& falhas) {
  for (const auto& e : listar_ordenado(o)) {
    if (ignorado_na_copia(e.nome)) continue;
    fs::path so = o / caminho_de(e.nome), sd = d / caminho_de(e.nome);
    if (e.link || !e.pasta) {
      plano.entradas.push_back({so.native(), sd.native(), e.link});
      continue;
    }
    try {
      op::criar_pasta(sd);
      planejar(so, sd, plano, falhas);
      plano.pastas.emplace_back(so, sd);
    } catch (const std::system_error& x) {
      falhas.add(x);
    }
  }
}

// Um arquivo comum: com `ligar`, um segundo nome para os mesmos bytes; onde não dá (qualquer
// erro), a cópia, arquivo por arquivo.
void trazer_arquivo(const fs::path& o, const fs::path& d, bool ligar) {
  if (ligar) {
    try {
      op::ligar(o, d);
      return;
    } catch (const std::exception&) {
    }
  }
  op::copiar_arquivo(o, d);
}

void trazer_arvore(const fs::path& o, const fs::path& d, bool ligar) {
  if (d.has_parent_path()) op::criar_pastas(d.parent_path());
  op::criar_pasta(d);
  Falhas falhas;
  Plano plano;
  planejar(o, d, plano, falhas);
  plano.pastas.emplace_back(o, d);
  paralelo::executar(plano.entradas.size(), [&](std::size_t i) {
    const auto& e = plano.entradas[i];
    try {
      const fs::path eo(e.o), ed(e.d);
      if (e.link)
        op::copiar_link(eo, ed);
      else
        trazer_arquivo(eo, ed, ligar);
    } catch (const std::system_error& x) {
      falhas.add(x);
    }
  });
  for (const auto& [po, pd] : plano.pastas) {
    try {
      op::copiar_atributos_pasta(po, pd);
    } catch (const std::system_error& x) {
      falhas.add(x);
    }
  }
  if (falhas.msgs.empty()) return;
  // Uma falha só sai como veio (com o seu tipo e o seu número); várias, juntas num erro só.
  if (falhas.msgs.size() == 1) std::rethrow_exception(falhas.primeira);
  std::string msg;
  for (std::size_t i = 0; i < falhas.msgs.size() && i < MAX_FALHAS_MOSTRADAS; ++i)
    msg += (i ? "; " : "") + falhas.msgs[i];
  if (falhas.msgs.size() > MAX_FALHAS_MOSTRADAS)
    msg += "; (+" + std::to_string(falhas.msgs.size() - MAX_FALHAS_MOSTRADAS) + ")";
  throw op::FalhasArquivos(falhas.msgs.size(), msg);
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
    trazer_arquivo(o, d, ligar);
  }
}

// O que apagar de uma árvore: os arquivos e links (em paralelo; como texto, pela memória, como
// no Plano) e as pastas em pós-ordem.
void juntar(const fs::path& p, const std::function<void(const std::function<void()>&)>& tentar,
            std::vector<fs::path::string_type>& entradas, std::vector<fs::path>& pastas) {
  std::vector<op::Entrada> lista;
  tentar([&] { lista = op::listar(p); });
  for (const auto& e : lista) {
    fs::path f = p / caminho_de(e.nome);
    if (e.pasta && !e.link)
      juntar(f, tentar, entradas, pastas);
    else
      entradas.push_back(f.native());
  }
  pastas.push_back(p);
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
    else if (op::eh_pasta(p))
      percorrer(p, barras(item), r);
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

void apagar_arvore(const fs::path& p, bool parar) {
  const std::function<void(const std::function<void()>&)> tentar =
      [parar](const std::function<void()>& f) {
        if (parar) return f();
        try {
          f();
        } catch (const std::exception&) {
        }
      };
  std::vector<fs::path::string_type> entradas;
  std::vector<fs::path> pastas;
  juntar(p, tentar, entradas, pastas);
  paralelo::executar(entradas.size(),
                     [&](std::size_t i) { tentar([&] { op::apagar(fs::path(entradas[i])); }); });
  for (const auto& d : pastas) tentar([&] { op::apagar(d); });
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
