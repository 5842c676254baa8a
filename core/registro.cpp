// O registro da execução: toda mensagem vai ao console na hora e, depois que main cria a pasta de
// trabalho, também ao arquivo de registro da raiz, com data e hora. Os banners das etapas passam
// por aqui. O arquivo é aberto e fechado a cada mensagem e nunca atrapalha a instalação.
#include <ctime>

#include "core/arquivos.h"  // ponto_de_reparacao: o link do Windows, que fs:: não vê

#include "core/tabela.h"
#include "core/formato.h"
#include "core/unicode.h"
#include "core/console.h"
#include "core/utilidades.h"
#include "core/registro.h"
#include "core/bytes_caminho.h"  // legivel

namespace trelm {

namespace {

std::string agora_formatado() {
  std::tm tm = hora_local(std::time(nullptr));
  char buf[256];
  std::size_t n = std::strftime(buf, sizeof buf, texto_tabela(tx::FORMATO_DATA).c_str(), &tm);
  return std::string(buf, n);
}

// Quebras de linha na convenção dos arquivos de texto do sistema.
std::string linhas_do_sistema(std::string s) {
  if (!eh_windows()) return s;
  std::string r;
  r.reserve(s.size() + s.size() / 16);
  for (char c : s) {
    if (c == '\n') r.push_back('\r');
    r.push_back(c);
  }
  return r;
}

void acrescentar(const std::string& caminho, const std::string& entrada) {
  try {
    // Só acrescenta: a pasta não é criada, e quem não consegue abrir perde só esta entrada; um link
    // posto no lugar do registro no meio da execução também (nada é gravado através dele). O
    // registro fica só para o dono, como o arquivo de segredos: ele conta o que foi instalado onde.
    acrescentar_so_dono(caminho_de(caminho), entrada);
    return;
  } catch (const std::exception&) {
    // Um registro que falha não pode parar a instalação nem virar outra mensagem.
  }
  // Só o fim da execução conta isso: para não apontar um registro que não tem a execução.
  estado().registro_falhou = true;
}

}  // namespace

void definir_registro(const std::string& caminho) {
  const fs::path p = caminho_de(caminho);
  // Um caminho que não se examina fica como o que falha ao gravar: cada entrada se perde e só.
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  const bool link = fs::is_symlink(st) || op::sistema::ponto_de_reparacao(p);
  const bool usavel = !link && (!fs::exists(st) || fs::is_regular_file(st));
  if (!usavel) {
    Console& c = console();
    c.escrever(formatar_texto<tx::REGISTRO_RECUSADO>(caminho));
    c.escrever("\n");
    c.descarregar();
    estado().log.reset();
  } else {
    estado().log = caminho;
  }
  estado_mudou();
}

void log(std::string_view msg) {
  Console& c = console();
  c.escrever(msg);
  c.escrever("\n");
  c.descarregar();
  registrar(msg);
}

void registrar(std::string_view msg) {
  const auto& caminho = estado().log;
  if (!caminho || caminho->empty()) return;
  // No arquivo como no console: um caminho que não é UTF-8, com os bytes escapados.
  std::string aparado = aparar(legivel(msg));
  if (aparado.empty()) return;
  acrescentar(*caminho,
              linhas_do_sistema(formatar_texto<tx::LINHA_LOG>(agora_formatado(), aparado)));
}

void etapa(int n, std::string_view texto) {
  log("");
  log(formatar_texto<tx::BANNER_ETAPA>(n, texto));
}

}  // namespace trelm
