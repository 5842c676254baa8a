// Mescla da pasta .streamlit do pacote na da raiz: arquivos novos entram, os que o usuário já
// tem ficam, e os arquivos de banco de execução única voltam até a raiz marcá-los executados.
// Um link é uma entrada como um arquivo: copiado como link, e um link da raiz é trocado, não
// seguido; uma .streamlit da raiz que é um link é recusada.
#include <algorithm>  // sort, find
#include <exception>  // a falha de uma cópia sai depois do diário e do registro

#include "core/arquivos.h"
#include "core/pastas.h"    // as duas .streamlit abertas, sem seguir links
#include "core/paralelo.h"  // as cópias da mescla em paralelo
#include "install/transacao.h"
#include "core/tabela.h"
#include "core/formato.h"
#include "core/unicode.h"
#include "core/registro.h"
#include "core/utilidades.h"

namespace trelm {

std::string radical(std::string_view nome) {
  auto ponto = nome.rfind('.');
  auto primeiro = nome.find_first_not_of('.');
  // Pontos do começo do nome não abrem extensão (".env" é o próprio radical).
  if (ponto == std::string_view::npos || primeiro == std::string_view::npos || ponto < primeiro)
    return std::string(nome);
  return std::string(nome.substr(0, ponto));
}

void mesclar_streamlit(const fs::path& origem, const fs::path& raiz, CopiadosSt& copiados) {
  const fs::path caminho = raiz / caminho_de(texto_tabela(tx::PASTA_STREAMLIT));
  op::exigir_pasta_de_trabalho(caminho, true);
  // A .streamlit da raiz e a do pacote abertas uma vez: cada arquivo é gravado pelo nome dentro
  // delas, e uma .streamlit trocada por um link depois da conferência não abre.
  const op::Pasta::Ptr pasta = op::Pasta::abrir(caminho), fonte = op::Pasta::abrir(origem);

  std::set<std::string> executados;
  for (const auto& e : pasta->listar()) {
    std::string baixa = minusculas(e.nome);
    if (baixa.ends_with(texto_tabela(tx::SUFIXO_EXECUTADO))) executados.insert(radical(baixa));
  }

  std::vector<op::Entrada> entradas = fonte->listar();
  std::sort(entradas.begin(), entradas.end(),
            [](const auto& a, const auto& b) { return a.nome < b.nome; });

  // Primeiro o plano, na ordem de nome (o que fica e o que se copia); depois as cópias em
  // paralelo; por fim, feitas ou paradas por uma falha, o diário e o registro dizem, na ordem de
  // nome, o que foi feito. As cópias começam na ordem da lista, então as começadas são um começo
  // dela: o diário leva todas elas (a que falhou pela metade também, para ser desfeita) e o
  // registro diz copiado de cada uma que terminou; nada se diz de um nome depois da última
  // começada. Enquanto as cópias rodam ninguém lê o diário: quem desfaz vem depois de executar.
  struct Passo {
    std::string nome;
    bool copiar = false, link = false, existia = false;
  };
  std::vector<Passo> plano;
  std::vector<std::size_t> copias;  // índices do plano
  for (const auto& e : entradas) {
    const std::string& nome = e.nome;
    if (!e.link && !e.arquivo) continue;
    const bool existe = op::existe(pasta->caminho(nome));
    std::string baixa = minusculas(nome);
    if (baixa.ends_with(texto_tabela(tx::SUFIXO_PENDENTE))) {
      if (executados.count(radical(baixa))) continue;
    } else if (existe) {
      plano.push_back({nome});
      continue;
    }
    copias.push_back(plano.size());
    plano.push_back({nome, true, e.link, existe});
  }
  enum : unsigned char { NAO_COMECOU, COMECOU, TERMINOU };
  std::vector<unsigned char> situacao(copias.size(), NAO_COMECOU);  // cada uma, só a sua thread
  std::exception_ptr erro;
  try {
    paralelo::executar(copias.size(), [&](std::size_t i) {
      const Passo& p = plano[copias[i]];
      situacao[i] = COMECOU;
      if (p.link)
        fonte->copiar_link(p.nome, *pasta, p.nome);
      else
        fonte->copiar_arquivo(p.nome, *pasta, p.nome);
      situacao[i] = TERMINOU;
    });
  } catch (...) {
    erro = std::current_exception();
  }
  const std::size_t ultima = static_cast<std::size_t>(
      std::find(situacao.begin(), situacao.end(), NAO_COMECOU) - situacao.begin());
  for (std::size_t i = 0; i < ultima; ++i)
    copiados.emplace_back(pasta->caminho(plano[copias[i]].nome), plano[copias[i]].existia);
  const std::size_t fim = !erro ? plano.size() : ultima ? copias[ultima - 1] + 1 : 0;
  for (std::size_t k = 0, i = 0; k < fim; ++k) {
    if (!plano[k].copiar)
      log(formatar_texto<tx::STREAMLIT_MANTIDO>(plano[k].nome));
    else if (situacao[i++] == TERMINOU)
      log(formatar_texto<tx::STREAMLIT_COPIADO>(plano[k].nome));
  }
  if (erro) std::rethrow_exception(erro);
}

}  // namespace trelm
