// As operações de arquivo no Windows: CopyFileW leva conteúdo, horas e atributos (o de somente
// leitura é o que o Windows tem de bits de permissão); numa pasta, as horas e esse atributo; um
// ponto de reparação (link simbólico, junção) copiado e apagado ele mesmo, nunca seguido; o link
// físico do NTFS (CreateHardLinkW) dá um segundo nome sem copiar. A op::Pasta aqui é o caminho,
// conferido por um handle do próprio nome antes de ser percorrido.
#include <windows.h>
#include <winioctl.h>  // FSCTL_GET_REPARSE_POINT, FSCTL_SET_REPARSE_POINT

#include <algorithm>  // min
#include <chrono>     // a hora de modificação em nanossegundos
#include <cstring>    // memcpy do cabeçalho do ponto de reparação
#include <vector>

#include "core/arquivos.h"
#include "core/pastas.h"
#include "core/utilidades.h"  // texto_caminho dos nomes listados

namespace trelm::op::sistema {

namespace {
[[noreturn]] void falhar(const char* o, const fs::path& p, DWORD e) {
  throw fs::filesystem_error(o, p, std::error_code(static_cast<int>(e), std::system_category()));
}

// Uma pasta aberta só para ler ou gravar as horas (FILE_FLAG_BACKUP_SEMANTICS abre pastas).
struct PastaAberta {
  HANDLE h;
  PastaAberta(const fs::path& p, DWORD acesso, const char* op)
      : h(CreateFileW(p.c_str(), acesso, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)) {
    if (h == INVALID_HANDLE_VALUE) falhar(op, p, GetLastError());
  }
  ~PastaAberta() { CloseHandle(h); }
  PastaAberta(const PastaAberta&) = delete;
  PastaAberta& operator=(const PastaAberta&) = delete;
};

// O próprio ponto de reparação, aberto sem segui-lo.
struct Reparacao {
  HANDLE h;
  Reparacao(const fs::path& p, DWORD acesso, const char* op)
      : h(CreateFileW(p.c_str(), acesso, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)) {
    if (h == INVALID_HANDLE_VALUE) falhar(op, p, GetLastError());
  }
  ~Reparacao() { CloseHandle(h); }
  Reparacao(const Reparacao&) = delete;
  Reparacao& operator=(const Reparacao&) = delete;
};

// Os dados do ponto de reparação como o sistema os guarda (etiqueta, tamanho e o resto).
std::vector<char> dados_de_reparacao(const fs::path& p, const char* op) {
  Reparacao r(p, FILE_READ_ATTRIBUTES, op);
  std::vector<char> buf(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD n = 0;
  if (!DeviceIoControl(r.h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(),
                       static_cast<DWORD>(buf.size()), &n, nullptr))
    falhar(op, p, GetLastError());
  buf.resize(n);
  return buf;
}

// O cabeçalho dos dados de um link simbólico e de uma junção (REPARSE_DATA_BUFFER do kit de
// drivers); o link tem ainda 4 bytes de marcas antes dos nomes.
struct CabecalhoReparacao {
  DWORD etiqueta;
  WORD tamanho, reservado;
  WORD substituto_pos, substituto_tam, exibido_pos, exibido_tam;
};

// Tira o somente leitura de `p` (que o Windows não deixa apagar nem sobrescrever); devolve se
// tirou.
bool liberar_escrita(const fs::path& p, DWORD attr) {
  return (attr & FILE_ATTRIBUTE_READONLY) &&
         SetFileAttributesW(p.c_str(), attr & ~FILE_ATTRIBUTE_READONLY);
}
}  // namespace

void copiar_arquivo(const fs::path& o, const fs::path& d) {
  DWORD attr = GetFileAttributesW(o.c_str());
  if (attr == INVALID_FILE_ATTRIBUTES) falhar("copiar_arquivo", o, GetLastError());
  if (attr & FILE_ATTRIBUTE_DIRECTORY) falhar("copiar_arquivo", o, ERROR_INVALID_PARAMETER);
  // Um link em `d` é trocado pelo arquivo, nunca gravado por dentro; um arquivo somente leitura
  // (um instalado antes com esse atributo) também é sobrescrito.
  const DWORD havia = GetFileAttributesW(d.c_str());
  if (havia != INVALID_FILE_ATTRIBUTES) {
    if (havia & FILE_ATTRIBUTE_REPARSE_POINT)
      apagar(d);
    else
      liberar_escrita(d, havia);
  }
  if (!CopyFileW(o.c_str(), d.c_str(), FALSE)) falhar("copiar_arquivo", d, GetLastError());
  // Por cima de um arquivo que já existia, nem todo sistema (o wine) leva o somente leitura.
  const DWORD copiado = GetFileAttributesW(d.c_str());
  if ((attr & FILE_ATTRIBUTE_READONLY) && copiado != INVALID_FILE_ATTRIBUTES &&
      !(copiado & FILE_ATTRIBUTE_READONLY) &&
      !SetFileAttributesW(d.c_str(), copiado | FILE_ATTRIBUTE_READONLY))
    falhar("copiar_arquivo", d, GetLastError());
}

fs::path ler_link(const fs::path& p) {
  const std::vector<char> buf = dados_de_reparacao(p, "ler_link");
  CabecalhoReparacao c{};
  if (buf.size() < sizeof c) falhar("ler_link", p, ERROR_INVALID_REPARSE_DATA);
  std::memcpy(&c, buf.data(), sizeof c);
  std::size_t nomes = sizeof c;
  if (c.etiqueta == IO_REPARSE_TAG_SYMLINK)
    nomes += sizeof(ULONG);
  else if (c.etiqueta != IO_REPARSE_TAG_MOUNT_POINT)
    return {};  // outro tipo não tem destino em texto; a cópia leva os dados como estão
  // O nome de exibição é o que o usuário escreveu; sem ele, o substituto (\??\C:\...).
  WORD pos = c.exibido_tam ? c.exibido_pos : c.substituto_pos;
  WORD tam = c.exibido_tam ? c.exibido_tam : c.substituto_tam;
  if (nomes + pos + tam > buf.size()) falhar("ler_link", p, ERROR_INVALID_REPARSE_DATA);
  std::wstring alvo(tam / sizeof(wchar_t), L'\0');
  std::memcpy(alvo.data(), buf.data() + nomes + pos, tam);
  return fs::path(alvo);
}

void copiar_link(const fs::path& o, const fs::path& d) {
  const DWORD attr = GetFileAttributesW(o.c_str());
  if (attr == INVALID_FILE_ATTRIBUTES) falhar("copiar_link", o, GetLastError());
  if (!(attr & FILE_ATTRIBUTE_REPARSE_POINT)) falhar("copiar_link", o, ERROR_NOT_A_REPARSE_POINT);
  std::vector<char> buf = dados_de_reparacao(o, "copiar_link");
  const DWORD havia = GetFileAttributesW(d.c_str());
  if (havia != INVALID_FILE_ATTRIBUTES) {
    if ((havia & FILE_ATTRIBUTE_DIRECTORY) && !(havia & FILE_ATTRIBUTE_REPARSE_POINT))
      falhar("copiar_link", d, ERROR_ALREADY_EXISTS);
    apagar(d);
  }
  // A mesma entrada (pasta ou arquivo) com os mesmos dados de reparação: vale para junções e
  // links e também para os outros tipos. Gravar um link simbólico assim pede um privilégio que
  // o usuário comum não tem; aí ele é refeito por CreateSymbolicLinkW, que o modo de
  // desenvolvedor permite.
  const bool pasta = attr & FILE_ATTRIBUTE_DIRECTORY;
  if (pasta) {
    if (!CreateDirectoryW(d.c_str(), nullptr)) falhar("copiar_link", d, GetLastError());
  } else {
    HANDLE h = CreateFileW(d.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) falhar("copiar_link", d, GetLastError());
    CloseHandle(h);
  }
  DWORD erro = ERROR_SUCCESS;
  {
    Reparacao r(d, GENERIC_WRITE, "copiar_link");
    DWORD n = 0;
    if (!DeviceIoControl(r.h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()),
                         nullptr, 0, &n, nullptr))
      erro = GetLastError();
  }
  if (erro == ERROR_SUCCESS) return;
  if (pasta)
    RemoveDirectoryW(d.c_str());
  else
    DeleteFileW(d.c_str());
  CabecalhoReparacao c{};
  std::memcpy(&c, buf.data(), std::min(sizeof c, buf.size()));
  if (c.etiqueta != IO_REPARSE_TAG_SYMLINK) falhar("copiar_link", d, erro);
  const DWORD marcas =
      SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE | (pasta ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
  if (!CreateSymbolicLinkW(d.c_str(), ler_link(o).c_str(), marcas))
    falhar("copiar_link", d, GetLastError());
}

// O somente leitura é do arquivo, não do nome: apagar um dos nomes (que tira o atributo antes) o
// tiraria do outro. Um arquivo assim, um ponto de reparação ou uma pasta ficam para a cópia.
void ligar(const fs::path& o, const fs::path& d) {
  const DWORD attr = GetFileAttributesW(o.c_str());
  if (attr == INVALID_FILE_ATTRIBUTES) falhar("ligar", o, GetLastError());
  if (attr & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))
    falhar("ligar", o, ERROR_NOT_SUPPORTED);
  if (!CreateHardLinkW(d.c_str(), o.c_str(), nullptr)) falhar("ligar", d, GetLastError());
}

// Um link de pasta ou junção sai com RemoveDirectoryW, que apaga o link e não o destino (a
// biblioteca padrão decide pelo destino e falha num link quebrado); um arquivo somente leitura
// perde o atributo antes, e o recupera se mesmo assim não sair.
void apagar(const fs::path& p) {
  const DWORD attr = GetFileAttributesW(p.c_str());
  if (attr == INVALID_FILE_ATTRIBUTES) {
    const DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return;
    falhar("apagar", p, e);
  }
  const bool liberado = liberar_escrita(p, attr);
  const bool ok =
      (attr & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(p.c_str()) : DeleteFileW(p.c_str());
  if (ok) return;
  const DWORD e = GetLastError();
  if (liberado) SetFileAttributesW(p.c_str(), attr);
  falhar("apagar", p, e);
}

// Só um ponto de reparação que substitui o nome (link simbólico, junção e afins) é um link; um
// arquivo da nuvem ou deduplicado, também ponto de reparação, é para quem o lê um arquivo comum.
bool ponto_de_reparacao(const fs::path& p) {
  const DWORD attr = GetFileAttributesW(p.c_str());
  if (attr == INVALID_FILE_ATTRIBUTES) return false;
  const bool pelo_atributo = attr & FILE_ATTRIBUTE_REPARSE_POINT;
  // O próprio ponto de reparação, sem segui-lo: a forma que vale em todo sistema de arquivos, e a
  // que dá o tipo; sem ela, vale o atributo.
  HANDLE h = CreateFileW(
      p.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return pelo_atributo;
  FILE_ATTRIBUTE_TAG_INFO info{};
  const bool ok = GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info);
  CloseHandle(h);
  if (!ok) return pelo_atributo;
  return (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
         IsReparseTagNameSurrogate(info.ReparseTag);
}

void copiar_atributos_pasta(const fs::path& o, const fs::path& d) {
  {
    // As horas de acesso e de modificação, como no Linux; depois o atributo somente leitura.
    FILETIME acesso, modificacao;
    PastaAberta de(o, FILE_READ_ATTRIBUTES, "copiar_atributos_pasta");
    if (!GetFileTime(de.h, nullptr, &acesso, &modificacao))
      falhar("copiar_atributos_pasta", o, GetLastError());
    PastaAberta para(d, FILE_WRITE_ATTRIBUTES, "copiar_atributos_pasta");
    if (!SetFileTime(para.h, nullptr, &acesso, &modificacao))
      falhar("copiar_atributos_pasta", d, GetLastError());
  }
  DWORD attr = GetFileAttributesW(o.c_str());
  if (attr == INVALID_FILE_ATTRIBUTES) falhar("copiar_atributos_pasta", o, GetLastError());
  DWORD destino = GetFileAttributesW(d.c_str());
  if (destino == INVALID_FILE_ATTRIBUTES) falhar("copiar_atributos_pasta", d, GetLastError());
  DWORD novo = (destino & ~FILE_ATTRIBUTE_READONLY) | (attr & FILE_ATTRIBUTE_READONLY);
  if (novo != destino && !SetFileAttributesW(d.c_str(), novo))
    falhar("copiar_atributos_pasta", d, GetLastError());
}

// Um arquivo novo herda as permissões da pasta do usuário, que já são só dele.
void restringir_ao_dono(const fs::path&) {}

// O volume de cada caminho (a raiz da montagem: "C:\\", ou a pasta onde outro disco foi montado).
bool mesmo_disco(const fs::path& a, const fs::path& b) {
  auto volume = [](const fs::path& p) {
    std::vector<wchar_t> v(32768);
    if (!GetVolumePathNameW(p.c_str(), v.data(), static_cast<DWORD>(v.size())))
      falhar("mesmo_disco", p, GetLastError());
    return std::wstring(v.data());
  };
  return _wcsicmp(volume(a).c_str(), volume(b).c_str()) == 0;
}

}  // namespace trelm::op::sistema

namespace trelm::op {

namespace {
[[noreturn]] void falhar_em(const char* o, const fs::path& p, std::error_code ec) {
  throw fs::filesystem_error(o, p, ec);
}

// O próprio nome, aberto sem seguir um ponto de reparação, tem de ser uma pasta comum: uma junção
// ou um link de pasta é "links demais", como o ELOOP de um O_NOFOLLOW.
void conferir_pasta(const fs::path& p) {
  HANDLE h = CreateFileW(
      p.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    falhar_em("abrir_pasta", p,
              std::error_code(static_cast<int>(GetLastError()), std::system_category()));
  FILE_ATTRIBUTE_TAG_INFO info{};
  const bool ok = GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info);
  const DWORD e = GetLastError();
  CloseHandle(h);
  if (!ok)
    falhar_em("abrir_pasta", p, std::error_code(static_cast<int>(e), std::system_category()));
  if ((info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
      IsReparseTagNameSurrogate(info.ReparseTag))
    falhar_em("abrir_pasta", p, std::make_error_code(std::errc::too_many_symbolic_link_levels));
  if (!(info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    falhar_em("abrir_pasta", p, std::make_error_code(std::errc::not_a_directory));
}
}  // namespace

Pasta::Ptr Pasta::abrir(const fs::path& p) {
  conferir_pasta(p);
  return Ptr(new Pasta(-1, p));
}

// O caminho como veio: as operações daqui partem dele pelo nome de cada entrada.
Pasta::Ptr Pasta::abrir_seguindo(const fs::path& p) {
  if (!fs::is_directory(p))
    falhar_em("abrir_pasta", p, std::make_error_code(std::errc::not_a_directory));
  return Ptr(new Pasta(-1, p));
}

Pasta::Ptr Pasta::sub(const std::string& nome) const {
  const fs::path p = caminho(nome);
  conferir_pasta(p);
  return Ptr(new Pasta(-1, p));
}

Pasta::~Pasta() = default;

std::vector<Entrada> Pasta::listar() const {
  falhas::ponto("listar", caminho_);
  std::vector<Entrada> r;
  for (const auto& e : fs::directory_iterator(caminho_)) {
    Entrada x;
    x.nome = texto_caminho(e.path().filename());
    std::error_code ec;
    x.link = e.is_symlink(ec) || sistema::ponto_de_reparacao(e.path());
    x.pasta = !x.link && e.is_directory(ec) && !ec;
    ec.clear();
    x.arquivo = !x.link && e.is_regular_file(ec) && !ec;
    r.push_back(std::move(x));
  }
  return r;
}

std::uintmax_t Pasta::tamanho(const std::string& nome) const {
  const fs::path p = caminho(nome);
  falhas::ponto("tamanho", p);
  return fs::file_size(p);
}

std::int64_t Pasta::mtime(const std::string& nome) const {
  const fs::path p = caminho(nome);
  falhas::ponto("mtime", p);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             fs::last_write_time(p).time_since_epoch())
      .count();
}

fs::path Pasta::ler_link(const std::string& nome) const {
  const fs::path p = caminho(nome);
  falhas::ponto("ler_link", p);
  return sistema::ler_link(p);
}

void Pasta::criar_pasta(const std::string& nome) const {
  const fs::path p = caminho(nome);
  falhas::ponto("criar_pasta", p);
  if (!fs::create_directory(p))
    falhar_em("criar_pasta", p, std::make_error_code(std::errc::file_exists));
}

// sistema::apagar decide pelo próprio nome: um ponto de reparação sai como link, nunca seguido.
void Pasta::apagar(const std::string& nome, bool) const {
  const fs::path p = caminho(nome);
  falhas::ponto("apagar", p);
  sistema::apagar(p);
}

void Pasta::copiar_arquivo(const std::string& nome, const Pasta& d,
                           const std::string& nome_d) const {
  const fs::path o = caminho(nome), pd = d.caminho(nome_d);
  falhas::ponto("copiar_arquivo", pd);
  // CopyFileW seguiria um link: o que a listagem viu como arquivo e virou link não é copiado.
  if (sistema::ponto_de_reparacao(o))
    falhar_em("copiar_arquivo", o, std::make_error_code(std::errc::too_many_symbolic_link_levels));
  sistema::copiar_arquivo(o, pd);
}

void Pasta::copiar_link(const std::string& nome, const Pasta& d, const std::string& nome_d) const {
  const fs::path pd = d.caminho(nome_d);
  falhas::ponto("copiar_link", pd);
  sistema::copiar_link(caminho(nome), pd);
}

void Pasta::ligar(const std::string& nome, const Pasta& d, const std::string& nome_d) const {
  const fs::path pd = d.caminho(nome_d);
  falhas::ponto("ligar", pd);
  sistema::ligar(caminho(nome), pd);
}

void Pasta::copiar_atributos(const Pasta& o) const {
  falhas::ponto("copiar_atributos_pasta", caminho_);
  sistema::copiar_atributos_pasta(o.caminho_, caminho_);
}

}  // namespace trelm::op
