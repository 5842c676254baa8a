// Mescla da pasta .streamlit do pacote na da raiz: arquivos novos entram, os que o usuário já
// tem ficam, e os arquivos de banco de execução única voltam até a raiz marcá-los executados.
// Um link é uma entrada como um arquivo: copiado como link, e um link da raiz é trocado, não
// seguido; uma .streamlit da raiz que é um link é recusada.
#include <algorithm>  // sort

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

  // Primeiro o que copiar, com o diário anotado antes de qualquer cópia (uma que falhe pela
  // metade também é desfeita); depois as cópias em paralelo e, com elas feitas, o registro na
  // ordem de nome.
  struct Copia {
    std::string nome;
    bool link;
  };
  std::vector<Copia> copias;
  std::vector<std::string> avisos;
  for (const auto& e : entradas) {
    const std::string& nome = e.nome;
    if (!e.link && !e.arquivo) continue;
    const bool existe = op::existe(pasta->caminho(nome));
    std::string baixa = minusculas(nome);
    if (baixa.ends_with(texto_tabela(tx::SUFIXO_PENDENTE))) {
      if (executados.count(radical(baixa))) continue;
    } else if (existe) {
      avisos.push_back(formatar_texto<tx::STREAMLIT_MANTIDO>(nome));
      continue;
    }
    copiados.emplace_back(pasta->caminho(nome), existe);
    copias.push_back({nome, e.link});
    avisos.push_back(formatar_texto<tx::STREAMLIT_COPIADO>(nome));
  }
  paralelo::executar(copias.size(), [&](std::size_t i) {
    if (copias[i].link)
      fonte->copiar_link(copias[i].nome, *pasta, copias[i].nome);
    else
      fonte->copiar_arquivo(copias[i].nome, *pasta, copias[i].nome);
  });
  for (const auto& a : avisos) log(a);
}

}  // namespace trelm
