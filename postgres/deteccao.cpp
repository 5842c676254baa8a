// Detecção do PostgreSQL: serviços, programas cliente e a porta. Só observa; não muda nada.
#include <algorithm>
#include <set>
#include <system_error>

#include "postgres/postgres.h"
#include "core/tabela.h"
#include "core/formato.h"
#include "core/unicode.h"
#include "core/registro.h"
#include "core/processos.h"
#include "core/utilidades.h"

namespace trelm {

namespace {

bool termina_com(std::string_view s, std::string_view fim) {
  // The size test comes first because the subtraction is unsigned and would wrap for a short `s`,
  // making substr throw out_of_range.
  return s.size() >= fim.size() && s.substr(s.size() - fim.size()) == fim;
}

// Um ponto de código UTF-8 a partir de `i`; avança `i`. Um byte que não abre uma sequência
// completa vale por si (a saída já chega decodificada, então isso não acontece na prática).
char32_t proximo_codigo(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // `n` is the number of continuation bytes the lead byte announces: 0xC2 gives 1, 0xE2 gives 2,
  // 0xF0 gives 3. A stray continuation byte such as 0x80 gives -1.
  int n = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
  // ASCII has n = 0 and so also counts as not complete: it leaves through the same one-byte return
  // as a broken sequence. The bound keeps s[i + k] inside the text.
  bool completa = n > 0 && i + static_cast<std::size_t>(n) < s.size();
  for (int k = 1; completa && k <= n; ++k)
    completa = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  if (!completa) {
    ++i;
    return b;
  }
  // The mask drops the length bits of the lead byte: 0x1F, 0x0F or 0x07 for n = 1, 2 or 3. For C2
  // A0 this leaves 2, and the loop makes (2 << 6) | 0x20 = 0xA0, the no-break space.
  char32_t c = b & (0x3F >> n);
  for (int k = 1; k <= n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += static_cast<std::size_t>(n) + 1;
  return c;
}

bool eh_espaco(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool tem_curinga(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

// Folds ASCII letters only; accented letters still compare byte by byte.
char caixa(char c, bool ignorar) {
  return ignorar && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// [...] a partir de p[j] == '['; devolve a posição depois do ']' ou npos (colchete literal).
std::size_t classe(std::string_view p, std::size_t j, char c, bool ignorar, bool& casou) {
  std::size_t k = j + 1;
  bool negar = k < p.size() && p[k] == '!';
  if (negar) ++k;
  // A ']' right after '[' or '[!' is a member, not the end, so "[]a]" accepts ']' or 'a'.
  std::size_t inicio = k;
  bool achou = false;
  while (k < p.size() && (p[k] != ']' || k == inicio)) {
    char a = caixa(p[k], ignorar);
    // A '-' forms a range only with a member after it: "[a-]" accepts 'a' or '-'. Both ends are
    // folded here, while `c` has to arrive already folded, as casa passes it.
    if (k + 2 < p.size() && p[k + 1] == '-' && p[k + 2] != ']') {
      char b = caixa(p[k + 2], ignorar);
      if (a <= c && c <= b) achou = true;
      k += 3;
    } else {
      if (a == c) achou = true;
      ++k;
    }
  }
  if (k >= p.size()) return std::string_view::npos;
  casou = achou != negar;
  return k + 1;
}

// Matches the whole name with one pass and a single return point, the last '*' seen. For "aab"
// against "*ab", the second 'a' fails against 'b', so the star takes one more character and the
// match restarts at i = 1, which succeeds.
bool casa(std::string_view n, std::string_view p, bool ignorar) {
  std::size_t i = 0, j = 0, estrela = std::string_view::npos, volta = 0;
  while (i < n.size()) {
    char c = caixa(n[i], ignorar);
    if (j < p.size() && p[j] == '*') {
      // The star first matches nothing. A later star replaces this return point, since giving more
      // characters to an earlier one could not find a match that the later one misses.
      estrela = j++;
      volta = i;
      continue;
    }
    if (j < p.size()) {
      if (p[j] == '?') {
        ++i, ++j;
        continue;
      }
      if (p[j] == '[') {
        bool casou = false;
        std::size_t fim = classe(p, j, c, ignorar, casou);
        // A closed class that rejects the character falls through to the star retry below; only an
        // unclosed '[' is compared as a plain character.
        if (fim != std::string_view::npos) {
          if (casou) {
            ++i;
            j = fim;
            continue;
          }
        } else if (c == '[') {
          ++i, ++j;
          continue;
        }
      } else if (caixa(p[j], ignorar) == c) {
        ++i, ++j;
        continue;
      }
    }
    if (estrela == std::string_view::npos) return false;
    j = estrela + 1;
    // `volta` grows by one at each retry, so the loop ends even when nothing matches.
    i = ++volta;
  }
  while (j < p.size() && p[j] == '*') ++j;
  // The name is used up here; any pattern left other than stars means no match.
  return j == p.size();
}

}  // namespace

std::vector<std::string> dividir_espacos(std::string_view s) {
  std::vector<std::string> partes;
  std::string atual;
  bool dentro = false;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t antes = i;
    char32_t c = proximo_codigo(s, i);
    if (eh_espaco(c)) {
      if (dentro) partes.push_back(std::move(atual));
      // The string was just moved from and its content is unspecified, so it has to be cleared
      // before reuse.
      atual.clear();
      dentro = false;
    } else {
      // Copies the original bytes of the code point instead of encoding it again, so a part keeps
      // exactly the bytes of the input.
      atual.append(s.substr(antes, i - antes));
      dentro = true;
    }
  }
  if (dentro) partes.push_back(std::move(atual));
  return partes;
}

// Resolves the pattern one component at a time: `atuais` holds the paths that match so far, and
// each component turns it into the next set. A component without a wildcard is tested directly,
// without listing the folder, so there the file system's own case rule applies and not
// `ignorar_caixa`.
std::vector<std::string> expandir_curinga(const std::string& padrao, bool ignorar_caixa) {
  fs::path p = caminho_de(padrao);
  std::vector<fs::path> atuais{p.root_path()};
  std::vector<std::string> partes;
  for (const auto& c : p.relative_path()) partes.push_back(texto_caminho(c));
  if (partes.empty()) return {};
  for (std::size_t k = 0; k < partes.size(); ++k) {
    const std::string& parte = partes[k];
    bool ultimo = k + 1 == partes.size();
    std::vector<fs::path> proximos;
    for (const auto& base : atuais) {
      std::error_code ec;
      if (!tem_curinga(parte)) {
        fs::path q = base / caminho_de(parte);
        // A middle component must be a folder, with links followed. The last one only has to exist
        // as an entry, so symlink_status accepts even a link whose target is gone.
        bool existe = ultimo ? fs::exists(fs::symlink_status(q, ec)) : fs::is_directory(q, ec);
        if (existe) proximos.push_back(q);
        continue;
      }
      // A folder that can't be opened or read further sets `ec` and ends its own listing only; the
      // matches already found and the other folders stay. The base is empty when a relative
      // pattern starts, hence ".".
      fs::directory_iterator it(base.empty() ? fs::path(".") : base, ec), fim;
      for (; !ec && it != fim; it.increment(ec)) {
        std::string nome = texto_caminho(it->path().filename());
        if (!nome.empty() && nome[0] == '.' && parte[0] != '.') continue;
        if (!casa(nome, parte, ignorar_caixa)) continue;
        // A separate error code, so that one entry whose type can't be read is skipped without
        // ending the listing through `ec`.
        std::error_code e2;
        if (!ultimo && !it->is_directory(e2)) continue;
        proximos.push_back(base / it->path().filename());
      }
    }
    atuais = std::move(proximos);
    if (atuais.empty()) break;
  }
  std::vector<std::string> r;
  for (const auto& q : atuais) r.push_back(texto_caminho(q));
  return r;
}

bool porta_aberta(const std::string& host, std::string_view porta, double timeout) {
  std::string t = aparar(porta);
  // With at most 18 digits the number fits in a long long, so stoll can't throw for overflow. A
  // sign, a letter or an empty text is refused before it.
  if (t.empty() || t.size() > 18 ||
      !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  return porta_aberta(host, std::stoll(t), timeout);
}

bool porta_aberta(const std::string& host, const char* porta, double timeout) {
  // A null pointer becomes an empty text, which the overload above answers with false.
  return porta_aberta(host, std::string_view(porta ? porta : ""), timeout);
}

Comando comando_listar_servicos_windows() {
  return {texto_tabela(tx::PROGRAMA_POWERSHELL), texto_tabela(tx::OPCAO_PS_NOPROFILE),
          texto_tabela(tx::OPCAO_PS_NONINTERACTIVE), texto_tabela(tx::OPCAO_PS_COMMAND),
          texto_tabela(tx::PS_LISTAR_SERVICOS)};
}

Comando comando_listar_servicos_linux() {
  Comando c{texto_tabela(tx::PROGRAMA_SYSTEMCTL)};
  // The arguments are read as a run of consecutive table entries, so their order in the table is
  // the order on the command line, and an entry inserted between the two ends would become an
  // argument.
  for (int n = tx::SYSTEMCTL_LIST_UNITS; n <= tx::SYSTEMCTL_PADRAO_PG; ++n)
    c.push_back(texto_tabela(n));
  return c;
}

std::vector<ServicoPostgres> servicos_da_listagem_windows(std::string_view saida) {
  std::vector<ServicoPostgres> lista;
  for (const auto& linha : dividir_linhas(saida)) {
    if (linha.find('|') == std::string::npos) continue;
    // The position of the bar is searched again after trimming, because trimming may shift it. The
    // first bar separates name and state, and the state is lowered before it is compared.
    std::string l = aparar(linha);
    auto barra = l.find('|');
    lista.push_back({l.substr(0, barra),
                     minusculas(aparar(l.substr(barra + 1))) == texto_tabela(tx::ESTADO_RODANDO)});
  }
  return lista;
}

std::vector<ServicoPostgres> servicos_da_listagem_linux(std::string_view saida) {
  std::vector<ServicoPostgres> lista;
  for (const auto& linha : dividir_linhas(saida)) {
    auto col = dividir_espacos(linha);
    // Column 0 is the unit and column 3 the sub-state of systemctl list-units (unit, load, active,
    // sub). Headings and summary lines fail the column count or the suffix test.
    if (col.size() < 4 || !termina_com(col[0], texto_tabela(tx::SUFIXO_SERVICO))) continue;
    lista.push_back({col[0], col[3] == texto_tabela(tx::ESTADO_RODANDO)});
  }
  return lista;
}

std::vector<std::string> raizes_windows(const std::optional<std::string>& program_files,
                                        const std::optional<std::string>& program_w6432) {
  // The two variables often name the same folder; the set keeps it once, so its clients aren't
  // listed twice. Only the first variable has a default when it is missing or empty.
  std::set<std::string> raizes;
  raizes.insert(program_files && !program_files->empty()
                    ? *program_files
                    : texto_tabela(tx::PASTA_PROGRAMFILES_PADRAO));
  if (program_w6432 && !program_w6432->empty()) raizes.insert(*program_w6432);
  raizes.erase("");
  return {raizes.begin(), raizes.end()};  // std::set de std::string: ordem de byte
}

std::string padrao_psql_windows(const std::string& raiz) {
  const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
  return raiz + sep + texto_tabela(tx::NOME_POSTGRES) + sep + "*" + sep +
         texto_tabela(tx::VENV_PASTA_POSIX) + sep + texto_tabela(tx::PSQL_EXE);
}

std::vector<std::string> padroes_psql_linux() {
  return {texto_tabela(tx::PADRAO_PSQL_DEBIAN), texto_tabela(tx::PADRAO_PSQL_PGDG),
          texto_tabela(tx::PADRAO_PSQL_SUSE), texto_tabela(tx::PADRAO_PSQL_USR_BIN)};
}

InfoPostgres detectar_postgres_em(bool windows) {
  InfoPostgres info;
  info.porta_aberta = porta_aberta(texto_tabela(tx::HOST_IPV4_LOCAL), PG_PORTA) ||
                      porta_aberta(texto_tabela(tx::HOST_LOCALHOST), PG_PORTA);
  if (windows) {
    info.servicos = servicos_da_listagem_windows(saida(comando_listar_servicos_windows()));
    for (const auto& raiz : raizes_windows(variavel_ambiente(texto_tabela(tx::VAR_PROGRAMFILES)),
                                           variavel_ambiente(texto_tabela(tx::VAR_PROGRAMW6432))))
      for (auto& c : expandir_curinga(padrao_psql_windows(raiz), true))
        info.executaveis.push_back(c);
  } else {
    info.servicos = servicos_da_listagem_linux(saida(comando_listar_servicos_linux()));
    for (const auto& padrao : padroes_psql_linux())
      for (auto& c : expandir_curinga(padrao)) info.executaveis.push_back(c);
  }
  bool algum_ativo = std::any_of(info.servicos.begin(), info.servicos.end(),
                                 [](const ServicoPostgres& s) { return s.ativo; });
  // Any one sign is enough. An open port counts even with no service or client found, so a server
  // that the listing doesn't show is still used; a client alone makes it installed but not active.
  info.instalado = !info.servicos.empty() || !info.executaveis.empty() || info.porta_aberta;
  info.ativo = info.porta_aberta || algum_ativo;
  return info;
}

InfoPostgres detectar_postgres() { return detectar_postgres_em(eh_windows()); }

void mostrar_postgres(const InfoPostgres& info) {
  if (!info.instalado) {
    log(texto_tabela(tx::PG_NADA_ENCONTRADO));
    return;
  }
  for (const auto& s : info.servicos)
    log(formatar_texto<tx::PG_SERVICO_ESTADO>(s.nome, s.ativo
                                                          ? texto_tabela(tx::PG_SERVICO_RODANDO)
                                                          : texto_tabela(tx::PG_SERVICO_PARADO)));
  const auto& exes = info.executaveis;
  // Shows the folders of the first three clients at most; the others stay in `info`.
  for (std::size_t i = 0; i < exes.size() && i < 3; ++i)
    log(formatar_texto<tx::PG_PROGRAMAS_EM>(texto_caminho(caminho_de(exes[i]).parent_path())));
  log(formatar_texto<tx::PG_PORTA_ESTADO>(PG_PORTA, info.porta_aberta
                                                        ? texto_tabela(tx::PG_PORTA_RESPONDE)
                                                        : texto_tabela(tx::PG_PORTA_SEM_RESPOSTA)));
}

}  // namespace trelm
