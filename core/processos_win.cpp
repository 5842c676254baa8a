// rodar e procurar_programa no Windows: preparar, iniciar (CreateProcessW com a linha de comando
// das regras do runtime C), bombear e esperar (canais nomeados em modo sobreposto e uma só espera
// por entrada, saída e processo), colher.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cwctype>
#include <system_error>

#include "core/console.h"
#include "core/processos.h"
#include "core/utf16_win.h"
#include "core/processos_sistema.h"  // abertura, prazo e Ctrl+C comuns aos dois sistemas

namespace trelm {

namespace {

// Fatia de cada espera: o Ctrl+C só é visto pelo gancho, não acorda a espera.
constexpr DWORD FATIA_MS = 100;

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
  Handle(Handle&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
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
std::wstring ambiente_do_filho(bool sem_pg) {
  std::wstring bloco;
  wchar_t* atual = GetEnvironmentStringsW();
  for (const wchar_t* v = atual; v && *v; v += wcslen(v) + 1) {
    std::wstring entrada(v);
    if (passa_ao_filho(para_utf8(entrada), true, sem_pg)) bloco += entrada + L'\0';
  }
  if (atual) FreeEnvironmentStringsW(atual);
  if (bloco.empty()) bloco += L'\0';
  bloco += L'\0';
  return bloco;
}

// --- preparar: canais, identificadores do filho e atributos ----------------------------------

// Os identificadores de um rodar. Os do filho são fechados do nosso lado assim que ele começa,
// para que o fim da saída dele seja visto como canal quebrado.
struct Canais {
  Ponta entrada, captura;
  Handle h_entrada, h_saida, h_erros, h_captura;
  void fechar_do_filho() {
    h_entrada.fechar();
    h_captura.fechar();
    h_saida.fechar();
    h_erros.fechar();
  }
};

bool preparar_saida(Fluxo f, DWORD qual, Handle& h) {
  if (f == Fluxo::Nulo) return abrir_nulo(false, h);
  if (f == Fluxo::Herdar) herdar(qual, h);
  return true;
}

// Os canais e os identificadores que o pedido usa; o erro do primeiro que falhou.
std::optional<std::error_code> abrir_canais(const Pedido& p, Canais& c) {
  bool ok = true;
  switch (p.entrada) {
    case Fluxo::Canal:
      ok = criar_canal(true, c.entrada, c.h_entrada);
      break;
    case Fluxo::Nulo:
      ok = abrir_nulo(true, c.h_entrada);
      break;
    case Fluxo::Herdar:
      herdar(STD_INPUT_HANDLE, c.h_entrada);
      break;
  }
  // A saída de erros em Canal vai para a mesma captura que a saída padrão.
  if (ok && (p.saida == Fluxo::Canal || p.erros == Fluxo::Canal))
    ok = criar_canal(false, c.captura, c.h_captura);
  ok = ok && preparar_saida(p.saida, STD_OUTPUT_HANDLE, c.h_saida) &&
       preparar_saida(p.erros, STD_ERROR_HANDLE, c.h_erros);
  if (!ok) return erro_windows(GetLastError());
  return std::nullopt;
}

// Entrada, saída e erros que o filho recebe.
struct Padroes {
  HANDLE entrada, saida, erros;
};

Padroes padroes_do_filho(const Pedido& p, const Canais& c) {
  return {c.h_entrada.get(), p.saida == Fluxo::Canal ? c.h_captura.get() : c.h_saida.get(),
          p.erros == Fluxo::Canal ? c.h_captura.get() : c.h_erros.get()};
}

// A lista de atributos do CreateProcessW: só os identificadores padrão do filho passam para ele,
// nenhum outro herdável do instalador. A lista guarda um ponteiro para `herdados_`, que por isso
// vive com ela.
class Atributos {
 public:
  Atributos() = default;
  ~Atributos() {
    if (pronta_) DeleteProcThreadAttributeList(get());
  }
  Atributos(const Atributos&) = delete;
  Atributos& operator=(const Atributos&) = delete;

  // Falso com o erro em GetLastError.
  bool preparar(const Padroes& pad) {
    for (HANDLE h : {pad.entrada, pad.saida, pad.erros})
      if (h && std::find(herdados_.begin(), herdados_.end(), h) == herdados_.end())
        herdados_.push_back(h);
    SIZE_T tamanho = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &tamanho);
    memoria_.resize(tamanho);
    if (!InitializeProcThreadAttributeList(get(), 1, 0, &tamanho)) return false;
    pronta_ = true;
    if (!herdados_.empty())
      UpdateProcThreadAttribute(get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, herdados_.data(),
                                herdados_.size() * sizeof(HANDLE), nullptr, nullptr);
    return true;
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(memoria_.data());
  }
  bool herda() const { return !herdados_.empty(); }

 private:
  std::vector<HANDLE> herdados_;
  std::vector<char> memoria_;
  bool pronta_ = false;
};

// --- iniciar ---------------------------------------------------------------------------------

// Cria o processo com a linha de comando, a pasta e o ambiente do pedido; o erro, se falhou.
std::optional<std::error_code> iniciar(const Pedido& p, const Padroes& pad,
                                       PROCESS_INFORMATION& pi) {
  Atributos atributos;
  if (!atributos.preparar(pad)) return erro_windows(GetLastError());
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = pad.entrada;
  si.StartupInfo.hStdOutput = pad.saida;
  si.StartupInfo.hStdError = pad.erros;
  si.lpAttributeList = atributos.get();

  std::wstring linha = para_utf16(linha_comando_windows(p.cmd));
  std::wstring pasta = p.cwd ? p.cwd->wstring() : std::wstring();
  std::wstring ambiente = ambiente_do_filho(p.sem_variaveis_pg);
  // Num grupo próprio o filho começa suspenso, para entrar no job antes de criar qualquer neto,
  // e num grupo de console novo, que o Ctrl+C do console não alcança: o instalador o encerra.
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
  if (p.grupo_proprio) flags |= CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP;
  if (!CreateProcessW(nullptr, linha.data(), nullptr, nullptr, atributos.herda(), flags,
                      ambiente.data(), p.cwd ? pasta.c_str() : nullptr, &si.StartupInfo, &pi))
    return erro_windows(GetLastError());
  return std::nullopt;
}

// Um job que mata todos os processos dele quando é fechado: o filho e os netos que ele criar.
// Nenhum quando o sistema não deixa (um job de fora que não permite outro dentro): o filho fica
// só como processo.
Handle job_para(HANDLE processo) {
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job.aberto()) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limite{};
  limite.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limite,
                               sizeof limite) ||
      !AssignProcessToJobObject(job.get(), processo))
    job.fechar();
  return job;
}

// O processo filho enquanto não terminou; se algo sair do rodar antes (uma interrupção, uma
// falha), o destrutor o mata, para que nenhum filho fique para trás. Com um job, matar encerra o
// job inteiro (os netos também).
class Processo {
 public:
  Processo(HANDLE h, Handle job, DWORD pid) : h_(h), job_(std::move(job)), pid_(pid) {}
  ~Processo() { matar(); }
  Processo(const Processo&) = delete;
  Processo& operator=(const Processo&) = delete;

  HANDLE get() const { return h_.get(); }
  bool terminou() const { return terminou_; }
  void marcar_terminado() { terminou_ = true; }
  void matar() {
    if (job_.aberto()) {
      TerminateJobObject(job_.get(), 1);
      job_.fechar();
    }
    if (!terminou_) {
      TerminateProcess(h_.get(), 1);
      WaitForSingleObject(h_.get(), INFINITE);
      terminou_ = true;
    }
  }
  // Depois de um Ctrl+C: num grupo próprio o aviso do console não chegou ao filho e vai agora
  // (CTRL_BREAK, o único que um grupo novo recebe); um instante para ele sair sozinho, e o fim.
  void encerrar_apos_interrupcao() {
    if (job_.aberto() && !terminou_) GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid_);
    if (!terminou_ &&
        WaitForSingleObject(h_.get(), static_cast<DWORD>(CARENCIA_INTERRUPCAO.count())) ==
            WAIT_OBJECT_0)
      terminou_ = true;
    matar();
  }
  int codigo() const {
    DWORD codigo = 0;
    GetExitCodeProcess(h_.get(), &codigo);
    return static_cast<int>(codigo);
  }

 private:
  Handle h_;
  Handle job_;
  DWORD pid_;
  bool terminou_ = false;
};

void atender(Processo& processo) {
  atender_interrupcao([&] { processo.encerrar_apos_interrupcao(); });
}

// --- bombear e esperar: uma só espera pelas duas pontas e pelo processo -----------------------

// Começa a escrita do que falta da entrada e a leitura da captura, as que não estão em curso.
void comecar_operacoes(Canais& c, std::string_view pendente) {
  if (c.entrada.h.aberto() && !c.entrada.em_curso) {
    c.entrada.preparar();
    DWORD n = static_cast<DWORD>(std::min<std::size_t>(pendente.size(), 1 << 20));
    if (WriteFile(c.entrada.h.get(), pendente.data(), n, nullptr, &c.entrada.ov_) ||
        GetLastError() == ERROR_IO_PENDING)
      c.entrada.em_curso = true;
    else
      c.entrada.fechar();  // o filho fechou a entrada: o resto não tem leitor
  }
  if (c.captura.h.aberto() && !c.captura.em_curso) {
    c.captura.preparar();
    if (ReadFile(c.captura.h.get(), c.captura.bloco, sizeof c.captura.bloco, nullptr,
                 &c.captura.ov_) ||
        GetLastError() == ERROR_IO_PENDING)
      c.captura.em_curso = true;
    else
      c.captura.fechar();  // ERROR_BROKEN_PIPE: ninguém mais escreve
  }
}

void concluir_escrita(Ponta& entrada, std::string_view& pendente) {
  DWORD feitos = 0;
  entrada.em_curso = false;
  if (GetOverlappedResult(entrada.h.get(), &entrada.ov_, &feitos, FALSE)) {
    pendente.remove_prefix(feitos);
    if (pendente.empty()) entrada.fechar();
  } else {
    entrada.fechar();
  }
}

// O que passa do limite da captura é lido do mesmo jeito e jogado fora: o filho nunca para
// esperando o canal esvaziar.
void concluir_leitura(Ponta& captura, const Pedido& p, Resultado& r) {
  DWORD lidos = 0;
  captura.em_curso = false;
  if (GetOverlappedResult(captura.h.get(), &captura.ov_, &lidos, FALSE))
    receber_saida(p, r, std::string_view(captura.bloco, lidos));
  else
    captura.fechar();
}

// O que a próxima espera vigia: as operações em curso e o processo, se ainda vivo.
struct Vigia {
  HANDLE espera[3];
  DWORD n = 0;
  int i_entrada = -1, i_captura = -1, i_processo = -1;
  Vigia(const Canais& c, const Processo& processo) {
    if (c.entrada.em_curso) i_entrada = static_cast<int>(n), espera[n++] = c.entrada.ov_.hEvent;
    if (c.captura.em_curso) i_captura = static_cast<int>(n), espera[n++] = c.captura.ov_.hEvent;
    if (!processo.terminou()) i_processo = static_cast<int>(n), espera[n++] = processo.get();
  }
};

// A duração da próxima espera; nenhuma quando o prazo já venceu.
std::optional<DWORD> fatia(const std::optional<Relogio::time_point>& prazo) {
  if (!prazo) return FATIA_MS;
  int resta = milissegundos_ate(*prazo);
  if (resta == 0) return std::nullopt;
  return std::min<DWORD>(FATIA_MS, static_cast<DWORD>(resta));
}

// Escreve a entrada, lê a captura e espera o processo até os três acabarem; o prazo vencido mata
// o filho e marca r.expirou. Falso quando o rodar acaba aqui: a espera falhou (r.erro_inicio).
bool bombear(const Pedido& p, Canais& c, std::string_view pendente, Processo& processo,
             const std::optional<Relogio::time_point>& prazo, Resultado& r) {
  if (c.entrada.h.aberto() && pendente.empty()) c.entrada.fechar();
  while (c.entrada.h.aberto() || c.captura.h.aberto() || !processo.terminou()) {
    comecar_operacoes(c, pendente);
    Vigia vigia(c, processo);
    if (vigia.n == 0) break;
    auto espera = fatia(prazo);
    if (!espera) {
      processo.matar();
      r.expirou = true;
      break;
    }
    DWORD w = WaitForMultipleObjects(vigia.n, vigia.espera, FALSE, *espera);
    if (w == WAIT_TIMEOUT) {
      atender(processo);
      continue;
    }
    if (w == WAIT_FAILED) {
      r.erro_inicio = erro_windows(GetLastError());
      return false;
    }
    int i = static_cast<int>(w - WAIT_OBJECT_0);
    if (i == vigia.i_entrada)
      concluir_escrita(c.entrada, pendente);
    else if (i == vigia.i_captura)
      concluir_leitura(c.captura, p, r);
    else if (i == vigia.i_processo)
      processo.marcar_terminado();
    atender(processo);
  }
  return true;
}

// --- colher ----------------------------------------------------------------------------------

void colher(Canais& c, Processo& processo, Resultado& r) {
  c.entrada.fechar();
  c.captura.fechar();
  if (!r.expirou) {
    processo.matar();  // já terminou; só confirma
    // O Ctrl+C do console também chega ao filho, que pode terminar antes de a espera ver o sinal.
    verificar_interrupcao();
  }
  r.codigo = processo.codigo();
}

}  // namespace

long uid_efetivo() { return -1; }

std::optional<fs::path> procurar_programa(std::string_view nome) {
  if (nome.empty()) return std::nullopt;
  std::wstring w = para_utf16(nome);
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
  if (auto recusado = abrir_pedido(p)) return *recusado;
  Resultado r;
  Canais canais;
  if (auto e = abrir_canais(p, canais)) {
    r.erro_inicio = e;
    return r;
  }
  PROCESS_INFORMATION pi{};
  if (auto e = iniciar(p, padroes_do_filho(p, canais), pi)) {
    r.erro_inicio = e;
    return r;
  }
  Handle job = p.grupo_proprio ? job_para(pi.hProcess) : Handle();
  if (p.grupo_proprio) ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  Processo processo(pi.hProcess, std::move(job), pi.dwProcessId);
  canais.fechar_do_filho();
  if (bombear(p, canais, p.dados_entrada, processo, prazo_de(p), r)) colher(canais, processo, r);
  return r;
}

}  // namespace trelm
