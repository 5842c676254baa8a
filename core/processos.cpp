// Programas externos: as partes sem sistema operacional (aspas do shell, linha de comando do
// Windows, executar/saida sobre rodar, os prefixos de privilégio) e o que os dois corpos de rodar
// têm em comum. O resto de rodar fica em *_posix / *_win.
#include "core/processos.h"

#include <algorithm>
#include <cmath>

#include "core/console.h"  // descarregar antes do filho; verificar_interrupcao
#include "core/processos_sistema.h"
#include "core/tabela.h"
#include "core/formato.h"
#include "core/unicode.h"
#include "core/registro.h"
#include "core/utilidades.h"

namespace trelm {

std::string citar_posix(std::string_view palavra) {
  if (palavra.empty()) return "''";
  auto segura = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("@%+=:,./-_").find(c) != std::string_view::npos;
  };
  bool toda_segura = true;
  for (char c : palavra) toda_segura = toda_segura && segura(c);
  if (toda_segura) return std::string(palavra);
  std::string r = "'";
  for (char c : palavra) {
    if (c == '\'')
      r += "'\"'\"'";
    else
      r += c;
  }
  r += "'";
  return r;
}

// Regras do runtime C da Microsoft: 2n barras antes de uma aspa viram n barras; 2n+1 barras
// antes de uma aspa viram n barras e uma aspa literal; barras sem aspa depois ficam como estão.
std::string linha_comando_windows(const Comando& cmd) {
  std::string linha;
  for (const auto& arg : cmd) {
    if (!linha.empty()) linha += ' ';
    bool aspas = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
    if (aspas) linha += '"';
    std::size_t barras = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++barras;
      } else if (c == '"') {
        linha.append(barras * 2 + 1, '\\');
        linha += '"';
        barras = 0;
      } else {
        linha.append(barras, '\\');
        barras = 0;
        linha += c;
      }
    }
    linha.append(aspas ? barras * 2 : barras, '\\');
    if (aspas) linha += '"';
  }
  return linha;
}

std::optional<Resultado> abrir_pedido(const Pedido& p) {
  if (p.cmd.empty()) {
    Resultado r;
    r.erro_inicio = std::make_error_code(std::errc::invalid_argument);
    return r;
  }
  console().descarregar();
  return std::nullopt;
}

std::optional<Relogio::time_point> prazo_de(const Pedido& p) {
  if (!p.timeout) return std::nullopt;
  return Relogio::now() + std::chrono::duration_cast<Relogio::duration>(
                              std::chrono::duration<double>(std::max(0.0, *p.timeout)));
}

int milissegundos_ate(Relogio::time_point fim) {
  auto resta = std::chrono::duration<double, std::milli>(fim - Relogio::now()).count();
  if (resta <= 0) return 0;
  return static_cast<int>(std::min(std::ceil(resta), 1e9));
}

void receber_saida(const Pedido& p, Resultado& r, std::string_view bloco) {
  if (p.ao_ler) {
    p.ao_ler(bloco);
    return;
  }
  const std::size_t cabe = p.limite_saida - std::min(p.limite_saida, r.saida.size());
  r.saida.append(bloco.substr(0, cabe));
  if (bloco.size() > cabe) r.transbordou = true;
}

void atender_interrupcao(const std::function<void()>& encerrar_filho) {
  try {
    verificar_interrupcao();
  } catch (const Interrupcao&) {
    encerrar_filho();
    throw;
  }
}

int executar(const Comando& cmd, const std::optional<fs::path>& cwd,
             const std::optional<std::string>& entrada) {
  Pedido p;
  p.cmd = cmd;
  p.cwd = cwd;
  // Ligado ao console: o programa pode perguntar algo no terminal (a senha do programa de
  // elevação, a confirmação de um gerenciador de pacotes).
  p.grupo_proprio = false;
  if (entrada) {
    p.entrada = Fluxo::Canal;
    p.dados_entrada = *entrada;
  }
  Resultado r = rodar(p);
  if (r.erro_inicio) {
    if (*r.erro_inicio == std::errc::no_such_file_or_directory) return 127;
    log(formatar_texto<tx::AVISO_NAO_EXECUTOU>(cmd.empty() ? std::string() : cmd.front(),
                                               r.erro_inicio->message()));
    return 126;
  }
  return r.codigo;
}

std::string saida(const Comando& cmd, const std::optional<fs::path>& cwd, double timeout) {
  Pedido p;
  p.cmd = cmd;
  p.cwd = cwd;
  p.entrada = Fluxo::Nulo;
  p.saida = Fluxo::Canal;
  p.erros = Fluxo::Nulo;
  p.timeout = timeout;
  Resultado r = rodar(p);
  if (r.erro_inicio || r.expirou || r.transbordou || r.codigo != 0) return "";
  return decodificar(r.saida);
}

Comando como_root_em(const Comando& cmd, bool windows, long uid, const ExistePrograma& existe) {
  if (windows || uid == 0 || !existe(texto_tabela(tx::PROGRAMA_ELEVACAO))) return cmd;
  Comando r{texto_tabela(tx::PROGRAMA_ELEVACAO)};
  r.insert(r.end(), cmd.begin(), cmd.end());
  return r;
}

Comando como_postgres_em(const Comando& cmd, long uid, const ExistePrograma& existe) {
  Comando r;
  if (uid == 0 && existe(texto_tabela(tx::PROGRAMA_RUNUSER))) {
    r = {texto_tabela(tx::PROGRAMA_RUNUSER), "-u", texto_tabela(tx::CONTA_POSTGRES), "--"};
  } else if (uid == 0) {
    std::string linha;
    for (const auto& w : cmd) {
      if (!linha.empty()) linha += ' ';
      linha += citar_posix(w);
    }
    return {"su", "-s", texto_tabela(tx::SHELL_SU), texto_tabela(tx::CONTA_POSTGRES), "-c", linha};
  } else {
    r = {texto_tabela(tx::PROGRAMA_ELEVACAO), "-u", texto_tabela(tx::CONTA_POSTGRES)};
  }
  r.insert(r.end(), cmd.begin(), cmd.end());
  return r;
}

bool passa_ao_filho(std::string_view entrada, bool windows, bool sem_pg) {
  auto igual = [windows](char a, char b) {
    if (!windows) return a == b;
    return std::toupper(static_cast<unsigned char>(a)) ==
           std::toupper(static_cast<unsigned char>(b));
  };
  if (sem_pg && entrada.size() > 2 && igual(entrada[0], 'P') && igual(entrada[1], 'G') &&
      entrada.find('=') != std::string_view::npos)
    return false;
  const std::string& nome = texto_tabela(tx::VARIAVEL_SENHA);
  if (entrada.size() <= nome.size() || entrada[nome.size()] != '=') return true;
  std::string_view inicio = entrada.substr(0, nome.size());
  return !std::equal(inicio.begin(), inicio.end(), nome.begin(), igual);
}

namespace {
bool existe_no_caminho(std::string_view nome) { return procurar_programa(nome).has_value(); }
}  // namespace

Comando como_root(const Comando& cmd) {
  // A ordem dos testes importa: o caminho de busca só é consultado no Linux, por um usuário comum.
  if (eh_windows()) return cmd;
  return como_root_em(cmd, false, uid_efetivo(), existe_no_caminho);
}

Comando como_postgres(const Comando& cmd) {
  return como_postgres_em(cmd, uid_efetivo(), existe_no_caminho);
}

}  // namespace trelm
