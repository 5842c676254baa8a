// A validação do estágio antes da cópia para a raiz: os itens obrigatórios e as extensões
// compiladas feitas para este sistema e para a versão do interpretador do produto.
#include <algorithm>
#include <set>
#include <vector>

#include "install/pacote.h"
#include "core/arquivos.h"  // op::listar
#include "core/tabela.h"
#include "core/formato.h"
#include "core/unicode.h"
#include "core/utilidades.h"

namespace trelm {
namespace {

std::string juntar(const std::vector<std::string>& v) {
  std::string r;
  for (const auto& s : v) r += (r.empty() ? "" : ", ") + s;
  return r;
}

// Os nomes de todos os arquivos abaixo de pasta, de cima para baixo, como o os.walk os dá: pastas
// alcançadas por um link não são visitadas e uma pasta que não se deixa listar é pulada.
void caminhar(const fs::path& pasta, std::vector<std::string>& nomes) {
  std::vector<fs::path> pendentes{pasta};
  while (!pendentes.empty()) {
    const fs::path atual = pendentes.back();
    pendentes.pop_back();
    std::error_code ec;
    fs::directory_iterator it(atual, ec), fim;
    std::vector<fs::path> subpastas;
    for (; !ec && it != fim; it.increment(ec)) {
      std::error_code e2;
      if (it->is_directory(e2)) {
        if (!it->is_symlink(e2)) subpastas.push_back(it->path());
      } else {
        nomes.push_back(texto_caminho(it->path().filename()));
      }
    }
    pendentes.insert(pendentes.end(), subpastas.rbegin(), subpastas.rend());
  }
}

// No Windows os nomes não distinguem maiúsculas: "_Backups" seria a mesma pasta.
std::string comparavel(std::string s) {
  if (eh_windows())
    for (auto& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Os nomes que o instalador usa na raiz não podem vir do pacote: a cópia trocaria a pasta de
// trabalho (com o próprio estágio dentro), os backups, as cópias antigas ou o ambiente virtual.
void recusar_nomes_do_instalador(const fs::path& estagio) {
  const auto& k = constantes();
  const std::set<std::string> proprios{comparavel(k.PASTA_UPDATE), comparavel(k.PASTA_BACKUP),
                                       comparavel(texto_tabela(tx::PASTA_VENV))};
  const std::string prefixo = comparavel(k.PREFIXO_ANTIGO);
  std::vector<std::string> achados;
  for (const auto& e : op::listar(estagio)) {
    const std::string n = comparavel(e.nome);
    if (proprios.contains(n) || n.starts_with(prefixo)) achados.push_back(e.nome);
  }
  std::sort(achados.begin(), achados.end());
  if (!achados.empty())
    throw Abortar(formatar_texto<tx::PACOTE_COM_NOME_DO_INSTALADOR>(juntar(achados)));
}

}  // namespace

void validar_estagio(const fs::path& estagio, const std::string& py_versao) {
  recusar_nomes_do_instalador(estagio);
  std::vector<std::string> faltam;
  for (const auto& nome : constantes().OBRIGATORIOS) {
    std::error_code ec;
    if (!fs::exists(estagio / caminho_de(nome), ec)) faltam.push_back(nome);
  }
  if (!faltam.empty()) throw Abortar(formatar_texto<tx::ITENS_FALTANDO>(juntar(faltam)));

  const std::string& suf_win = texto_tabela(tx::SUFIXO_EXT_WINDOWS);
  const std::string& suf_posix = texto_tabela(tx::SUFIXO_EXT_POSIX);
  std::vector<std::string> nomes, binarios;
  caminhar(estagio / caminho_de(texto_tabela(tx::PASTA_BINARIOS)), nomes);
  for (auto& n : nomes)
    if (n.ends_with(suf_win) || n.ends_with(suf_posix)) binarios.push_back(std::move(n));

  const std::string& ext = eh_windows() ? suf_win : suf_posix;
  if (!binarios.empty() && std::none_of(binarios.begin(), binarios.end(),
                                        [&](const std::string& n) { return n.ends_with(ext); }))
    throw Abortar(formatar_texto<tx::PACOTE_OUTRO_SO>(
        eh_windows() ? texto_tabela(tx::ROTULO_LINUX) : texto_tabela(tx::ROTULO_WINDOWS),
        so_atual()));

  const Regex tag(texto_tabela(tx::REGEX_TAG_VERSAO));
  std::set<std::string> tags;  // em ordem crescente de texto
  for (const auto& n : binarios)
    if (auto g = tag.buscar(n); g && g->size() >= 3)
      tags.insert(formatar_texto<tx::TAG_VERSAO>((*g)[1], (*g)[2]));
  if (!tags.empty() && !tags.contains(py_versao))
    throw Abortar(formatar_texto<tx::PYTHON_VERSAO_PACOTE>(
        juntar(std::vector<std::string>(tags.begin(), tags.end())), py_versao));
}

}  // namespace trelm
