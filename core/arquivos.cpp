// A costura das operações de arquivo (ver arquivos.h) e as operações portáveis que passam por
// ela; as partes de cada sistema ficam em arquivos_posix.cpp e arquivos_win.cpp.
#include "core/arquivos.h"
#include "core/tabela.h"
#include "core/formato.h"
#include "core/console.h"
#include "core/paralelo.h"  // numa tarefa o Ctrl+C é de quem espera por ela
#include "core/utilidades.h"

#include <mutex>         // a contagem vem de várias threads nas cópias em paralelo
#include <system_error>  // erros do sistema

namespace trelm::falhas {

namespace {
std::recursive_mutex g_trava;
long g_chamadas = 0;
long g_alvo = 0;  // 0: desarmado
Falha g_falha = Falha::Sistema;
std::function<void(long, std::string_view, const fs::path&)> g_observador;
}  // namespace

void zerar() {
  std::lock_guard l(g_trava);
  g_chamadas = 0;
  g_alvo = 0;
}

void armar(long k, Falha f) {
  std::lock_guard l(g_trava);
  g_chamadas = 0;
  g_alvo = k;
  g_falha = f;
}

long chamadas() {
  std::lock_guard l(g_trava);
  return g_chamadas;
}

void definir_observador(std::function<void(long, std::string_view, const fs::path&)> obs) {
  std::lock_guard l(g_trava);
  g_observador = std::move(obs);
}

// Uma operação por vez passa por aqui (o observador de um teste também): a contagem e a falha
// armada valem para as tarefas em paralelo como para uma thread só.
void ponto(std::string_view operacao, const fs::path& caminho) {
  if (!paralelo::em_tarefa()) verificar_interrupcao();
  std::lock_guard l(g_trava);
  ++g_chamadas;
  if (g_observador) g_observador(g_chamadas, operacao, caminho);
  if (g_alvo == 0 || g_chamadas != g_alvo) return;
  g_alvo = 0;
  if (g_falha == Falha::Interrupcao) throw Interrupcao{};
  throw fs::filesystem_error(std::string(operacao), caminho,
                             std::make_error_code(std::errc::io_error));
}

}  // namespace trelm::falhas

namespace trelm::op {

namespace {
// Não existir (ou um componente do caminho que não é pasta) responde "não"; o resto é erro.
bool ausente(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

fs::file_status estado(const fs::path& p, bool seguir, const char* operacao) {
  falhas::ponto(operacao, p);
  std::error_code ec;
  fs::file_status s = seguir ? fs::status(p, ec) : fs::symlink_status(p, ec);
  if (ec && !ausente(ec)) throw fs::filesystem_error(operacao, p, ec);
  return s;
}
}  // namespace

// No Windows a biblioteca padrão segue os links ao testar: um link quebrado só aparece como ponto
// de reparação.
bool existe(const fs::path& p) {
  return fs::exists(estado(p, false, "existe")) || sistema::ponto_de_reparacao(p);
}
bool eh_pasta(const fs::path& p) { return fs::is_directory(estado(p, true, "eh_pasta")); }
bool eh_arquivo(const fs::path& p) { return fs::is_regular_file(estado(p, true, "eh_arquivo")); }
bool eh_link(const fs::path& p) {
  return fs::is_symlink(estado(p, false, "eh_link")) || sistema::ponto_de_reparacao(p);
}

std::vector<Entrada> listar(const fs::path& pasta) {
  falhas::ponto("listar", pasta);
  std::vector<Entrada> r;
  for (const auto& e : fs::directory_iterator(pasta)) {
    Entrada x;
    x.nome = texto_caminho(e.path().filename());
    std::error_code ec;
    x.link = e.is_symlink(ec) || sistema::ponto_de_reparacao(e.path());
    // Como DirEntry.is_dir() do Python: um link é julgado pelo destino; um erro responde "não".
    x.pasta = e.is_directory(ec) && !ec;
    ec.clear();
    x.arquivo = e.is_regular_file(ec) && !ec;
    r.push_back(std::move(x));
  }
  return r;
}

std::uintmax_t tamanho(const fs::path& p) {
  falhas::ponto("tamanho", p);
  return fs::file_size(p);
}

fs::file_time_type mtime(const fs::path& p) {
  falhas::ponto("mtime", p);
  return fs::last_write_time(p);
}

void criar_pastas(const fs::path& p) {
  falhas::ponto("criar_pastas", p);
  fs::create_directories(p);
}

void criar_pasta(const fs::path& p) {
  falhas::ponto("criar_pasta", p);
  if (!fs::create_directory(p))
    throw fs::filesystem_error("criar_pasta", p, std::make_error_code(std::errc::file_exists));
}

void copiar_arquivo(const fs::path& o, const fs::path& d) {
  falhas::ponto("copiar_arquivo", d);
  sistema::copiar_arquivo(o, d);
}

fs::path ler_link(const fs::path& p) {
  falhas::ponto("ler_link", p);
  return sistema::ler_link(p);
}

void copiar_link(const fs::path& o, const fs::path& d) {
  falhas::ponto("copiar_link", d);
  sistema::copiar_link(o, d);
}

void copiar_atributos_pasta(const fs::path& o, const fs::path& d) {
  falhas::ponto("copiar_atributos_pasta", d);
  sistema::copiar_atributos_pasta(o, d);
}

void renomear(const fs::path& o, const fs::path& d) {
  falhas::ponto("renomear", o);
  fs::rename(o, d);
}

void ligar(const fs::path& o, const fs::path& d) {
  falhas::ponto("ligar", d);
  sistema::ligar(o, d);
}

void mover(const fs::path& o, const fs::path& d) {
  falhas::ponto("mover", o);
  fs::rename(o, d);
}

void apagar(const fs::path& p) {
  falhas::ponto("apagar", p);
  sistema::apagar(p);
}

namespace {

struct Causa {
  std::errc condicao;
  int texto;
};

// Os números mais comuns numa atualização de arquivos; os outros ficam com o texto do sistema.
constexpr Causa CAUSAS[] = {
    {std::errc::no_space_on_device, tx::CAUSA_DISCO_CHEIO},
    {std::errc::permission_denied, tx::CAUSA_PERMISSAO_NEGADA},
    {std::errc::operation_not_permitted, tx::CAUSA_NAO_PERMITIDA},
    {std::errc::read_only_file_system, tx::CAUSA_SOMENTE_LEITURA},
    {std::errc::no_such_file_or_directory, tx::CAUSA_INEXISTENTE},
    {std::errc::filename_too_long, tx::CAUSA_NOME_LONGO},
    {std::errc::file_exists, tx::CAUSA_JA_EXISTE},
    {std::errc::directory_not_empty, tx::CAUSA_PASTA_NAO_VAZIA},
    {std::errc::io_error, tx::CAUSA_ERRO_DE_DISCO},
    {std::errc::cross_device_link, tx::CAUSA_OUTRO_DISCO},
    {std::errc::not_a_directory, tx::CAUSA_NAO_EH_PASTA},
    {std::errc::is_a_directory, tx::CAUSA_EH_PASTA},
    {std::errc::device_or_resource_busy, tx::CAUSA_EM_USO},
    {std::errc::text_file_busy, tx::CAUSA_PROGRAMA_EM_USO},
    {std::errc::file_too_large, tx::CAUSA_GRANDE_DEMAIS},
    {std::errc::too_many_symbolic_link_levels, tx::CAUSA_LACO_DE_LINKS},
    {std::errc::too_many_files_open, tx::CAUSA_ABERTOS_NO_PROCESSO},
    {std::errc::too_many_files_open_in_system, tx::CAUSA_ABERTOS_NO_SISTEMA},
    {std::errc::too_many_links, tx::CAUSA_LINKS_DEMAIS},
    {std::errc::not_supported, tx::CAUSA_NAO_SUPORTADA},
    {std::errc::invalid_argument, tx::CAUSA_ARGUMENTO_INVALIDO},
};

class CategoriaArquivos : public std::error_category {
 public:
  const char* name() const noexcept override { return "trelm.arquivos"; }
  std::string message(int) const override { return texto_tabela(tx::CAUSA_ENTRADA_ESPECIAL); }
};

class CategoriaFalhas : public std::error_category {
 public:
  const char* name() const noexcept override { return "trelm.falhas"; }
  std::string message(int n) const override { return std::to_string(n) + " falhas"; }
};

const std::error_category& categoria_falhas() {
  static const CategoriaFalhas c;
  return c;
}

// Os números do sistema (errno; no Windows, os do sistema também) saem com o texto; os das
// categorias próprias não têm número que diga algo.
bool numero_do_sistema(const std::error_code& ec) {
  return ec.category() == std::generic_category() || ec.category() == std::system_category();
}

}  // namespace

std::string causa_do_erro(const std::error_code& ec) {
  if (numero_do_sistema(ec))
    for (const auto& c : CAUSAS)
      if (ec == c.condicao) return texto_tabela(c.texto);
  return ec.message();
}

std::error_code erro_entrada_especial() {
  static const CategoriaArquivos c;
  return {1, c};
}

FalhasArquivos::FalhasArquivos(std::size_t quantas, std::string texto)
    : std::system_error(static_cast<int>(quantas), categoria_falhas()), texto_(std::move(texto)) {}

std::string texto_erro(const std::exception& e) {
  const auto* f = dynamic_cast<const fs::filesystem_error*>(&e);
  if (!f) return e.what();
  std::string r = causa_do_erro(f->code());
  if (numero_do_sistema(f->code())) r += " (erro " + std::to_string(f->code().value()) + ")";
  if (!f->path1().empty()) r += ": " + formatar("%r", {texto_caminho(f->path1())});
  if (!f->path2().empty()) r += " -> " + formatar("%r", {texto_caminho(f->path2())});
  return r;
}

std::uintmax_t espaco_livre(const fs::path& p) {
  falhas::ponto("espaco_livre", p);
  return fs::space(p).available;
}

bool mesmo_disco(const fs::path& a, const fs::path& b) {
  falhas::ponto("mesmo_disco", b);
  return sistema::mesmo_disco(a, b);
}

fs::path resolver(const fs::path& p) {
  falhas::ponto("resolver", p);
  return fs::weakly_canonical(fs::absolute(p));
}

void restringir_ao_dono(const fs::path& p) {
  falhas::ponto("restringir_ao_dono", p);
  sistema::restringir_ao_dono(p);
}

}  // namespace trelm::op
