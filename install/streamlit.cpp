// Mescla da pasta .streamlit do pacote na da raiz: arquivos novos entram, os que o usuário já
// tem ficam, e os arquivos de banco de execução única voltam até a raiz marcá-los executados.
// Um link é uma entrada como um arquivo: copiado como link, e um link da raiz é trocado, não
// seguido.
#include <algorithm>  // sort

#include "core/arquivos.h"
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
  const fs::path pasta = raiz / caminho_de(texto_tabela(tx::PASTA_STREAMLIT));
  op::criar_pastas(pasta);

  std::set<std::string> executados;
  for (const auto& e : op::listar(pasta)) {
    std::string baixa = minusculas(e.nome);
    if (baixa.ends_with(texto_tabela(tx::SUFIXO_EXECUTADO))) executados.insert(radical(baixa));
  }

  std::vector<op::Entrada> entradas = op::listar(origem);
  std::sort(entradas.begin(), entradas.end(),
            [](const auto& a, const auto& b) { return a.nome < b.nome; });

  // Primeiro o que copiar, com o diário anotado antes de qualquer cópia (uma que falhe pela
  // metade também é desfeita); depois as cópias em paralelo e, com elas feitas, o registro na
  // ordem de nome.
  struct Copia {
    fs::path fonte, alvo;
    bool link;
  };
  std::vector<Copia> copias;
  std::vector<std::string> avisos;
  for (const auto& e : entradas) {
    const std::string& nome = e.nome;
    fs::path fonte = origem / caminho_de(nome);
    if (!e.link && !op::eh_arquivo(fonte)) continue;
    fs::path alvo = pasta / caminho_de(nome);
    std::string baixa = minusculas(nome);
    if (baixa.ends_with(texto_tabela(tx::SUFIXO_PENDENTE))) {
      if (executados.count(radical(baixa))) continue;
    } else if (op::existe(alvo)) {
      avisos.push_back(formatar_texto<tx::STREAMLIT_MANTIDO>(nome));
      continue;
    }
    copiados.emplace_back(alvo, op::existe(alvo));
    copias.push_back({fonte, alvo, e.link});
    avisos.push_back(formatar_texto<tx::STREAMLIT_COPIADO>(nome));
  }
  paralelo::executar(copias.size(), [&](std::size_t i) {
    if (copias[i].link)
      op::copiar_link(copias[i].fonte, copias[i].alvo);
    else
      op::copiar_arquivo(copias[i].fonte, copias[i].alvo);
  });
  for (const auto& a : avisos) log(a);
}

}  // namespace trelm
