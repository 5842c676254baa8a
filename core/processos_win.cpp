// rodar e procurar_programa no Windows: CreateProcessW com a linha de comando das regras do
// runtime C, canais nomeados em modo sobreposto e uma só espera por entrada, saída e processo.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cwctype>
#include <system_error>

#include "core/console.h"
#include "core/processos.h"

namespace trelm {

namespace {

using Relogio = std::chrono::steady_clock;

// Fatia de cada espera: o Ctrl+C só é visto pelo gancho, não acorda a espera.
constexpr DWORD FATIA_MS = 100;
constexpr DWORD CARENCIA_INTERRUPCAO_MS = 500;

std::wstring utf16(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::error_code erro_windows(DWORD e) {
  if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND)
    return std::make_error_code(std::errc::no_such_file_or_directory);
  return {static_cast<int>(e), std::system_category()};
}

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { fechar(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      fechar();
      h_ = o.h_;
      o.h_ = nullptr;
    }
    return *this;
  }
  HANDLE get() const { return h_; }
  bool aberto() const { return h_ != nullptr; }
  void fechar() {
    if (h_) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// Uma ponta de canal nossa, em modo sobreposto, com no máximo uma operação em curso. Antes de
// fechar, a operação em curso é cancelada e concluída: o buffer e o OVERLAPPED não podem sumir
// enquanto o sistema ainda escreve neles.
class Ponta {
 public:
  Ponta() { ov_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
  ~Ponta() {
    fechar();
    if (ov_.hEvent) CloseHandle(ov_.hEvent);
  }
  Ponta(const Ponta&) = delete;
  Ponta& operator=(const Ponta&) = delete;

  Handle h;
  bool em_curso = false;
  OVERLAPPED ov_{};
  char bloco[64 * 1024];

  void fechar() {
    if (em_curso) {
      DWORD n;
      CancelIoEx(h.get(), &ov_);
      GetOverlappedResult(h.get(), &ov_, &n, TRUE);
      em_curso = false;
    }
    h.fechar();
  }
  void preparar() {
    ResetEvent(ov_.hEvent);
    OVERLAPPED limpo{};
    limpo.hEvent = ov_.hEvent;
    ov_ = limpo;
  }
};

// Cria um canal: a nossa ponta sobreposta e a do filho, herdável e síncrona.
bool criar_canal(bool filho_le, Ponta& nossa, Handle& do_filho) {
  static std::atomic<unsigned> contador{0};
  std::wstring nome = L"\\\\.\\pipe\\trelm-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                      std::to_wstring(contador++);
  DWORD acesso = (filho_le ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) | FILE_FLAG_OVERLAPPED |
                 FILE_FLAG_FIRST_PIPE_INSTANCE;
  nossa.h = Handle(CreateNamedPipeW(nome.c_str(), acesso, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536,
                                    65536, 0, nullptr));
  if (!nossa.h.aberto()) return false;
  SECURITY_ATTRIBUTES sa{static_cast<DWORD>(sizeof(SECURITY_ATTRIBUTES)), nullptr, TRUE};
  do_filho = Handle(CreateFileW(nome.c_str(), filho_le ? GENERIC_READ : GENERIC_WRITE, 0, &sa,
                                OPEN_EXISTING, 0, nullptr));
  return do_filho.aberto();
}

bool abrir_nulo(bool leitura, Handle& h) {
  SECURITY_ATTRIBUTES sa{static_cast<DWORD>(sizeof(SECURITY_ATTRIBUTES)), nullptr, TRUE};
  h = Handle(CreateFileW(L"NUL", leitura ? GENERIC_READ : GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
  return h.aberto();
}

// Uma cópia herdável do identificador padrão do instalador (nenhum quando não há).
void herdar(DWORD qual, Handle& h) {
  HANDLE atual = GetStdHandle(qual);
  HANDLE copia = nullptr;
  if (atual && atual != INVALID_HANDLE_VALUE &&
      DuplicateHandle(GetCurrentProcess(), atual, GetCurrentProcess(), &copia, 0, TRUE,
                      DUPLICATE_SAME_ACCESS))
    h = Handle(copia);
}

bool existe_arquivo(const std::wstring& p) {
  DWORD a = GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

std::vector<std::wstring> dividir(const std::wstring& s, wchar_t sep) {
  std::vector<std::wstring> partes;
  std::size_t ini = 0;
  for (;;) {
    std::size_t fim = s.find(sep, ini);
    std::wstring parte = s.substr(ini, fim == std::wstring::npos ? fim : fim - ini);
    if (!parte.empty()) partes.push_back(parte);
    if (fim == std::wstring::npos) return partes;
    ini = fim + 1;
  }
}

std::wstring variavel(const wchar_t* nome) {
  DWORD n = GetEnvironmentVariableW(nome, nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  n = GetEnvironmentVariableW(nome, v.data(), n);
  v.resize(n);
  return v;
}

std::wstring minusculas_w(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

// O bloco de ambiente do processo sem as entradas que não passam aos filhos.
std::wstring ambiente_do_filho() {
  std::wstring bloco;
  wchar_t* atual = GetEnvironmentStringsW();
  for (const wchar_t* v = atual; v && *v; v += wcslen(v) + 1) {
    std::wstring entrada(v);
    int n = WideCharToMultiByte(CP_UTF8, 0, entrada.c_str(), static_cast<int>(entrada.size()),
                                nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, entrada.c_str(), static_cast<int>(entrada.size()), utf8.data(),
                        n, nullptr, nullptr);
    if (passa_ao_filho(utf8, true)) bloco += entrada + L'\0';
  }
  if (atual) FreeEnvironmentStringsW(atual);
  if (bloco.empty()) bloco += L'\0';
  bloco += L'\0';
  return bloco;
}

}  // namespace

long uid_efetivo() { return -1; }

std::optional<fs::path> procurar_programa(std::string_view nome) {
  if (nome.empty()) return std::nullopt;
  std::wstring w = utf16(nome);
  std::wstring exts_txt = variavel(L"PATHEXT");
  auto exts = dividir(exts_txt.empty() ? L".COM;.EXE;.BAT;.CMD" : exts_txt, L';');
  // Com uma extensão executável no nome, só ele; sem, cada extensão de PATHEXT.
  auto candidatos = [&](const std::wstring& base) {
    std::vector<std::wstring> c;
    std::wstring baixo = minusculas_w(base);
    for (const auto& e : exts) {
      std::wstring eb = minusculas_w(e);
      if (baixo.size() >= eb.size() && baixo.compare(baixo.size() - eb.size(), eb.size(), eb) == 0)
        return std::vector<std::wstring>{base};
    }
    for (const auto& e : exts) c.push_back(base + e);
    return c;
  };
  if (w.find_first_of(L"\\/:") != std::wstring::npos) {
    for (const auto& c : candidatos(w))
      if (existe_arquivo(c)) return fs::path(c);
    return std::nullopt;
  }
  for (const auto& pasta : dividir(variavel(L"PATH"), L';')) {
    std::wstring base = pasta;
    if (base.back() != L'\\' && base.back() != L'/') base += L'\\';
    base += w;
    for (const auto& c : candidatos(base))
      if (existe_arquivo(c)) return fs::path(c);
  }
  return std::nullopt;
}

Resultado rodar(const Pedido& p) {
  Resultado r;
  if (p.cmd.empty()) {
    r.erro_inicio = std::make_error_code(std::errc::invalid_argument);
    return r;
  }
  console().descarregar();

  Ponta entrada, captura;
  Handle h_entrada, h_saida, h_erros, h_captura;
  bool ok = true;
  switch (p.entrada) {
    case Fluxo::Canal:
      ok = criar_canal(true, entrada, h_entrada);
      break;
    case Fluxo::Nulo:
      ok = abrir_nulo(true, h_entrada);
      break;
    case Fluxo::Herdar:
      herdar(STD_INPUT_HANDLE, h_entrada);
      break;
  }
  // A saída de erros em Canal vai para a mesma captura que a saída padrão.
  if (ok && (p.saida == Fluxo::Canal || p.erros == Fluxo::Canal))
    ok = criar_canal(false, captura, h_captura);
  auto preparar_saida = [&](Fluxo f, DWORD qual, Handle& h) {
    if (f == Fluxo::Nulo) return abrir_nulo(false, h);
    if (f == Fluxo::Herdar) herdar(qual, h);
    return true;
  };
  ok = ok && preparar_saida(p.saida, STD_OUTPUT_HANDLE, h_saida) &&
       preparar_saida(p.erros, STD_ERROR_HANDLE, h_erros);
  if (!ok) {
    r.erro_inicio = erro_windows(GetLastError());
    return r;
  }
  HANDLE std_in = h_entrada.get();
  HANDLE std_out = p.saida == Fluxo::Canal ? h_captura.get() : h_saida.get();
  HANDLE std_err = p.erros == Fluxo::Canal ? h_captura.get() : h_erros.get();

  // Só estes identificadores passam para o filho, nenhum outro herdável do instalador.
  std::vector<HANDLE> lista;
  for (HANDLE h : {std_in, std_out, std_err})
    if (h && std::find(lista.begin(), lista.end(), h) == lista.end()) lista.push_back(h);
  SIZE_T tamanho = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &tamanho);
  std::vector<char> memoria(tamanho);
  auto atributos = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(memoria.data());
  if (!InitializeProcThreadAttributeList(atributos, 1, 0, &tamanho)) {
    r.erro_inicio = erro_windows(GetLastError());
    return r;
  }
  struct Liberar {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~Liberar() { DeleteProcThreadAttributeList(a); }
  } liberar{atributos};
  if (!lista.empty())
    UpdateProcThreadAttribute(atributos, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, lista.data(),
                              lista.size() * sizeof(HANDLE), nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = std_in;
  si.StartupInfo.hStdOutput = std_out;
  si.StartupInfo.hStdError = std_err;
  si.lpAttributeList = atributos;

  std::wstring linha = utf16(linha_comando_windows(p.cmd));
  std::wstring pasta = p.cwd ? p.cwd->wstring() : std::wstring();
  std::wstring ambiente = ambiente_do_filho();
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, linha.data(), nullptr, nullptr, !lista.empty(),
                      EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, ambiente.data(),
                      p.cwd ? pasta.c_str() : nullptr, &si.StartupInfo, &pi)) {
    r.erro_inicio = erro_windows(GetLastError());
    return r;
  }
  CloseHandle(pi.hThread);
  Handle processo(pi.hProcess);
  h_entrada.fechar();
  h_captura.fechar();
  h_saida.fechar();
  h_erros.fechar();

  bool terminou = false;
  auto matar = [&] {
    if (!terminou) {
      TerminateProcess(processo.get(), 1);
      WaitForSingleObject(processo.get(), INFINITE);
      terminou = true;
    }
  };
  // Qualquer saída antecipada (interrupção, falha) não deixa o filho para trás.
  struct Guarda {
    std::function<void()> f;
    ~Guarda() { f(); }
  } guarda{matar};

  auto atender_interrupcao = [&] {
    try {
      verificar_interrupcao();
    } catch (const Interrupcao&) {
      // O Ctrl+C do console também chegou ao filho: um instante para ele sair sozinho.
      if (!terminou &&
          WaitForSingleObject(processo.get(), CARENCIA_INTERRUPCAO_MS) == WAIT_OBJECT_0)
        terminou = true;
      matar();
      throw;
    }
  };

  std::optional<Relogio::time_point> prazo;
  if (p.timeout)
    prazo = Relogio::now() + std::chrono::duration_cast<Relogio::duration>(
                                 std::chrono::duration<double>(std::max(0.0, *p.timeout)));

  std::string_view pendente = p.dados_entrada;
  if (entrada.h.aberto() && pendente.empty()) entrada.fechar();

  while (entrada.h.aberto() || captura.h.aberto() || !terminou) {
    // Começa as operações que faltam.
    if (entrada.h.aberto() && !entrada.em_curso) {
      entrada.preparar();
      DWORD n = static_cast<DWORD>(std::min<std::size_t>(pendente.size(), 1 << 20));
      if (WriteFile(entrada.h.get(), pendente.data(), n, nullptr, &entrada.ov_) ||
          GetLastError() == ERROR_IO_PENDING)
        entrada.em_curso = true;
      else
        entrada.fechar();  // o filho fechou a entrada: o resto não tem leitor
    }
    if (captura.h.aberto() && !captura.em_curso) {
      captura.preparar();
      if (ReadFile(captura.h.get(), captura.bloco, sizeof captura.bloco, nullptr, &captura.ov_) ||
          GetLastError() == ERROR_IO_PENDING)
        captura.em_curso = true;
      else
        captura.fechar();  // ERROR_BROKEN_PIPE: ninguém mais escreve
    }

    HANDLE espera[3];
    DWORD n = 0;
    int i_entrada = -1, i_captura = -1, i_processo = -1;
    if (entrada.em_curso) i_entrada = static_cast<int>(n), espera[n++] = entrada.ov_.hEvent;
    if (captura.em_curso) i_captura = static_cast<int>(n), espera[n++] = captura.ov_.hEvent;
    if (!terminou) i_processo = static_cast<int>(n), espera[n++] = processo.get();
    if (n == 0) break;

    DWORD fatia = FATIA_MS;
    if (prazo) {
      auto resta = std::chrono::duration<double, std::milli>(*prazo - Relogio::now()).count();
      if (resta <= 0) {
        matar();
        r.expirou = true;
        break;
      }
      fatia = std::min<DWORD>(fatia, static_cast<DWORD>(std::ceil(resta)));
    }
    DWORD w = WaitForMultipleObjects(n, espera, FALSE, fatia);
    if (w == WAIT_TIMEOUT) {
      atender_interrupcao();
      continue;
    }
    if (w == WAIT_FAILED) {
      r.erro_inicio = erro_windows(GetLastError());
      return r;
    }
    int i = static_cast<int>(w - WAIT_OBJECT_0);
    if (i == i_entrada) {
      DWORD feitos = 0;
      entrada.em_curso = false;
      if (GetOverlappedResult(entrada.h.get(), &entrada.ov_, &feitos, FALSE)) {
        pendente.remove_prefix(feitos);
        if (pendente.empty()) entrada.fechar();
      } else {
        entrada.fechar();
      }
    } else if (i == i_captura) {
      DWORD lidos = 0;
      captura.em_curso = false;
      if (GetOverlappedResult(captura.h.get(), &captura.ov_, &lidos, FALSE))
        r.saida.append(captura.bloco, lidos);
      else
        captura.fechar();
    } else if (i == i_processo) {
      terminou = true;
    }
    atender_interrupcao();
  }
  entrada.fechar();
  captura.fechar();
  if (!r.expirou) {
    matar();  // já terminou; só confirma
    verificar_interrupcao();
  }
  DWORD codigo = 0;
  GetExitCodeProcess(processo.get(), &codigo);
  r.codigo = static_cast<int>(codigo);
  return r;
}

}  // namespace trelm
