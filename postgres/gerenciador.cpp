// Qual gerenciador de pacotes instala o PostgreSQL neste Linux.
#include <fstream>
#include <iterator>
#include <sstream>

#include "postgres/postgres.h"
#include "core/tabela.h"
#include "core/unicode.h"
#include "core/processos.h"
#include "core/utilidades.h"

namespace trelm {

namespace {

// Linhas como a leitura em modo texto do Python as separa: LF, CR LF ou CR.
std::vector<std::string> linhas_texto(std::string_view s) {
  std::vector<std::string> r;
  std::string atual;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' || s[i] == '\r') {
      // Skips the LF of a CR LF pair so that it doesn't add an empty line: "a\r\nb" gives "a" and
      // "b".
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      r.push_back(std::move(atual));
      atual.clear();
    } else {
      atual += s[i];
    }
  }
  // Keeps a last line that has no line ending; a text that ends with one gains no extra empty
  // line.
  if (!atual.empty()) r.push_back(std::move(atual));
  return r;
}

// Removes every quote of either kind from both ends, without requiring pairs. A value made only of
// quotes becomes empty.
std::string sem_aspas_nas_pontas(std::string v) {
  auto aspa = [](char c) { return c == '"' || c == '\''; };
  std::size_t a = 0, b = v.size();
  while (a < b && aspa(v[a])) ++a;
  while (b > a && aspa(v[b - 1])) --b;
  return v.substr(a, b - a);
}

// substr cuts at the end of `s`, so a text shorter than the prefix is simply different.
bool comeca_com(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

std::vector<std::pair<std::string, std::string>> ler_os_release(std::string_view texto) {
  std::vector<std::pair<std::string, std::string>> dados;
  for (const auto& linha : linhas_texto(texto)) {
    if (linha.find('=') == std::string::npos) continue;
    std::string l = aparar(linha);
    // Found again because trimming may have moved it. Only the first '=' separates, so the value
    // may contain others.
    auto igual = l.find('=');
    std::string chave = l.substr(0, igual);
    std::string valor = sem_aspas_nas_pontas(l.substr(igual + 1));
    bool trocou = false;
    // A repeated key gets the new value in its old place, so each key appears once, in order of
    // first appearance.
    for (auto& [k, v] : dados)
      if (k == chave) v = valor, trocou = true;
    if (!trocou) dados.emplace_back(chave, valor);
  }
  return dados;
}

std::vector<std::string> identificadores_sistema(std::string_view texto_os_release) {
  std::string id, like;
  for (const auto& [k, v] : ler_os_release(texto_os_release)) {
    if (k == "ID") id = v;
    if (k == texto_tabela(tx::CHAVE_ID_LIKE)) like = v;
  }
  // ID_LIKE may hold several names: ID=rocky with ID_LIKE="rhel centos fedora" gives rocky, rhel,
  // centos, fedora. If either key is missing, the split leaves no empty item.
  return dividir_espacos(minusculas(id + " " + like));
}

// Tries the distribution family first, then whichever program is present. The family alone is
// never enough: the program must exist too, or the search goes on.
std::optional<std::string> gerenciador_para(const std::optional<std::string>& texto_os_release,
                                            const ProgramaExiste& existe) {
  std::vector<std::string> ids;
  if (texto_os_release) ids = identificadores_sistema(*texto_os_release);
  // With `prefixo` an id only has to start with the text, which covers names that carry a suffix;
  // otherwise it must be equal.
  auto algum = [&](std::initializer_list<int> textos, bool prefixo) {
    for (const auto& id : ids)
      for (int n : textos)
        if (prefixo ? comeca_com(id, texto_tabela(n)) : id == texto_tabela(n)) return true;
    return false;
  };
  const std::string apt = texto_tabela(tx::PROGRAMA_APT_GET),
                    dnf = texto_tabela(tx::GERENCIADOR_DNF),
                    yum = texto_tabela(tx::GERENCIADOR_YUM),
                    zypper = texto_tabela(tx::GERENCIADOR_ZYPPER);
  // The program looked for is apt-get, but the value returned is the apt key, since instalar_linux
  // compares it with the keys of COMANDOS_PG_LINUX.
  if (algum({tx::ID_DEBIAN, tx::ID_UBUNTU}, false) && existe(apt))
    return texto_tabela(tx::GERENCIADOR_APT);
  bool grupo2 = algum({tx::ID_FEDORA, tx::ID_RHEL, tx::ID_CENTOS, tx::ID_ROCKY, tx::ID_ALMALINUX,
                       tx::ID_AMAZON},
                      false) ||
                std::find(ids.begin(), ids.end(), "ol") != ids.end();
  if (grupo2) {
    if (existe(dnf)) return dnf;
    if (existe(yum)) return yum;
  }
  if (algum({tx::PREFIXO_OPENSUSE, tx::PREFIXO_SLES, tx::PREFIXO_SUSE}, true) && existe(zypper))
    return zypper;
  // Reached with no text, an unknown family or a family whose program is absent. The order decides
  // when several are installed.
  if (existe(apt)) return texto_tabela(tx::GERENCIADOR_APT);
  if (existe(dnf)) return dnf;
  if (existe(yum)) return yum;
  if (existe(zypper)) return zypper;
  return std::nullopt;
}

std::optional<std::string> gerenciador_linux() {
  // Arquivo ausente, ilegível ou que não é UTF-8 válido: a escolha cai nos programas presentes.
  std::optional<std::string> texto;
  std::ifstream f(caminho_de(texto_tabela(tx::ARQUIVO_OS_RELEASE)), std::ios::binary);
  if (f) {
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string bruto((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (!f.bad() && decodificar(bruto) == bruto) texto = std::move(bruto);
  }
  return gerenciador_para(texto,
                          [](const std::string& p) { return procurar_programa(p).has_value(); });
}

}  // namespace trelm
