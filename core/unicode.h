// Texto Unicode (utf8proc), expressões regulares (PCRE2, modo UTF) e curingas de shell: as
// comparações de respostas, nomes de skills e padrões de arquivos.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trelm {

// Decodifica bytes como UTF-8 com a política de tx::POLITICA_ERROS (bytes inválidos viram U+FFFD).
std::string decodificar(std::string_view bytes);
std::string minusculas(std::string_view s);  // str.lower()
std::string aparar(std::string_view s);      // str.strip(): espaço em branco Unicode
// str.splitlines(): LF, CR LF, CR, VT, FF, FS, GS, RS, NEL, LS, PS.
std::vector<std::string> dividir_linhas(std::string_view s);
// Os caracteres de controle (C0, DEL, C1) e as quebras de linha de dividir_linhas escritos como
// \n, \r, \t, \xNN ou \uNNNN: um nome vindo de fora fica numa linha só do registro.
std::string sem_controles(std::string_view s);

class Regex {
 public:
  explicit Regex(std::string_view padrao, bool ignorar_caixa = false);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  // re.search: o primeiro casamento com os grupos (0 = tudo); nenhum sem casamento.
  std::optional<std::vector<std::string>> buscar(std::string_view texto) const;
  // re.fullmatch.
  bool casa_inteiro(std::string_view texto) const;
  // re.findall do casamento inteiro, sem sobreposição.
  std::vector<std::string> todos(std::string_view texto) const;

 private:
  void* codigo_ = nullptr;
};

// Curinga de shell (*, ?, [...], [!...]) como o fnmatch do Python; `ignorar_caixa` no Windows.
bool casa_curinga(std::string_view nome, std::string_view padrao, bool ignorar_caixa = false);

}  // namespace trelm
