// rodar e procurar_programa no POSIX: posix_spawnp, canais sem bloqueio e um laço de poll que
// escreve a entrada e lê a saída ao mesmo tempo (nenhum dos lados trava esperando o outro).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "core/console.h"
#include "core/processos.h"

extern char** environ;

namespace trelm {

namespace {

using Relogio = std::chrono::steady_clock;

// Tempo que um filho tem para terminar sozinho depois de um Ctrl+C (o sinal foi para o grupo
// todo) antes de ser morto.
constexpr auto CARENCIA_INTERRUPCAO = std::chrono::milliseconds(500);

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { fechar(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      fechar();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  bool aberto() const { return fd_ >= 0; }
  void fechar() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::error_code erro_errno(int e) { return {e, std::generic_category()}; }

// Escrever num canal cujo leitor já saiu daria SIGPIPE; fora do Python (que já o ignora) ele
// mataria o instalador. Ignorado durante o rodar; o filho recebe a ação padrão de volta.
class IgnorarSigpipe {
 public:
  IgnorarSigpipe() {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    ativo_ = ::sigaction(SIGPIPE, &ign, &antigo_) == 0;
  }
  ~IgnorarSigpipe() {
    if (ativo_) ::sigaction(SIGPIPE, &antigo_, nullptr);
  }
  IgnorarSigpipe(const IgnorarSigpipe&) = delete;
  IgnorarSigpipe& operator=(const IgnorarSigpipe&) = delete;

 private:
  struct sigaction antigo_ {};
  bool ativo_ = false;
};

class Acoes {
 public:
  Acoes() { posix_spawn_file_actions_init(&a_); }
  ~Acoes() { posix_spawn_file_actions_destroy(&a_); }
  Acoes(const Acoes&) = delete;
  Acoes& operator=(const Acoes&) = delete;
  posix_spawn_file_actions_t* get() { return &a_; }

 private:
  posix_spawn_file_actions_t a_;
};

class Atributos {
 public:
  Atributos() { posix_spawnattr_init(&a_); }
  ~Atributos() { posix_spawnattr_destroy(&a_); }
  Atributos(const Atributos&) = delete;
  Atributos& operator=(const Atributos&) = delete;
  posix_spawnattr_t* get() { return &a_; }

 private:
  posix_spawnattr_t a_;
};

// O processo filho enquanto não foi colhido; se algo sair do rodar antes (uma interrupção, uma
// falha), o destrutor o mata e colhe, para que nenhum filho fique para trás.
class Filho {
 public:
  explicit Filho(pid_t pid) : pid_(pid) {}
  ~Filho() {
    if (!colhido_) matar();
  }
  Filho(const Filho&) = delete;
  Filho& operator=(const Filho&) = delete;

  // Sem bloquear: verdadeiro quando o filho terminou.
  bool terminou() {
    if (colhido_) return true;
    int st;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      colhido_ = true;
      status_ = r == pid_ ? st : 0;
    }
    return colhido_;
  }
  // Bloqueia até o fim do filho; um sinal devolve falso (EINTR) para quem chama decidir.
  bool esperar() {
    if (colhido_) return true;
    int st;
    pid_t r = ::waitpid(pid_, &st, 0);
    if (r < 0 && errno == EINTR) return false;
    colhido_ = true;
    status_ = r == pid_ ? st : 0;
    return true;
  }
  void matar() {
    if (colhido_) return;
    ::kill(pid_, SIGKILL);
    while (!esperar()) {
    }
  }
  // Depois de um Ctrl+C: dá ao filho um instante para sair sozinho; depois o mata.
  void encerrar_apos_interrupcao() {
    auto fim = Relogio::now() + CARENCIA_INTERRUPCAO;
    while (!terminou() && Relogio::now() < fim) ::poll(nullptr, 0, 10);
    matar();
  }
  int codigo() const {
    if (WIFEXITED(status_)) return WEXITSTATUS(status_);
    if (WIFSIGNALED(status_)) return -WTERMSIG(status_);
    return 0;
  }

 private:
  pid_t pid_;
  bool colhido_ = false;
  int status_ = 0;
};

// Um sinal interrompeu uma espera: se foi um Ctrl+C, o filho sai de cena e a interrupção segue.
void atender_sinal(Filho& filho) {
  try {
    verificar_interrupcao();
  } catch (const Interrupcao&) {
    filho.encerrar_apos_interrupcao();
    throw;
  }
}

int milissegundos_ate(Relogio::time_point fim) {
  auto resta = std::chrono::duration<double, std::milli>(fim - Relogio::now()).count();
  if (resta <= 0) return 0;
  return static_cast<int>(std::min(std::ceil(resta), 1e9));
}

bool pode_executar(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

long uid_efetivo() { return static_cast<long>(::geteuid()); }

std::optional<fs::path> procurar_programa(std::string_view nome) {
  if (nome.empty()) return std::nullopt;
  if (nome.find('/') != std::string_view::npos) {
    fs::path p(nome);
    if (pode_executar(p)) return p;
    return std::nullopt;
  }
  const char* env = std::getenv("PATH");
  std::string caminho = env ? env : "/bin:/usr/bin";
  std::size_t ini = 0;
  for (;;) {
    std::size_t fim = caminho.find(':', ini);
    std::string pasta = caminho.substr(ini, fim == std::string::npos ? fim : fim - ini);
    fs::path p = fs::path(pasta.empty() ? "." : pasta) / std::string(nome);
    if (pode_executar(p)) return p;
    if (fim == std::string::npos) break;
    ini = fim + 1;
  }
  return std::nullopt;
}

Resultado rodar(const Pedido& p) {
  Resultado r;
  if (p.cmd.empty()) {
    r.erro_inicio = std::make_error_code(std::errc::invalid_argument);
    return r;
  }
  // O que o instalador já escreveu aparece antes do que o filho escrever.
  console().descarregar();
  IgnorarSigpipe sem_sigpipe;

  Acoes acoes;
  Fd entrada_filho, entrada_nossa, saida_filho, saida_nossa;
  auto canal = [&](Fd& leitura, Fd& escrita) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    leitura = Fd(fds[0]);
    escrita = Fd(fds[1]);
    return true;
  };
  bool captura = p.saida == Fluxo::Canal || p.erros == Fluxo::Canal;
  if ((p.entrada == Fluxo::Canal && !canal(entrada_filho, entrada_nossa)) ||
      (captura && !canal(saida_nossa, saida_filho))) {
    r.erro_inicio = erro_errno(errno);
    return r;
  }
  if (p.entrada == Fluxo::Canal)
    posix_spawn_file_actions_adddup2(acoes.get(), entrada_filho.get(), STDIN_FILENO);
  else if (p.entrada == Fluxo::Nulo)
    posix_spawn_file_actions_addopen(acoes.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // A saída de erros em Canal vai para a mesma captura que a saída padrão.
  for (auto [fluxo, fd] : {std::pair{p.saida, STDOUT_FILENO}, std::pair{p.erros, STDERR_FILENO}}) {
    if (fluxo == Fluxo::Canal)
      posix_spawn_file_actions_adddup2(acoes.get(), saida_filho.get(), fd);
    else if (fluxo == Fluxo::Nulo)
      posix_spawn_file_actions_addopen(acoes.get(), fd, "/dev/null", O_WRONLY, 0);
  }
  std::string pasta;
  if (p.cwd) {
    pasta = p.cwd->string();
    posix_spawn_file_actions_addchdir_np(acoes.get(), pasta.c_str());
  }

  // O filho começa com as ações padrão que o Python muda (SIGPIPE ignorado) e sem bloqueios.
  Atributos atributos;
  sigset_t padrao, vazio;
  sigemptyset(&padrao);
  sigaddset(&padrao, SIGPIPE);
  sigaddset(&padrao, SIGXFSZ);
  sigemptyset(&vazio);
  posix_spawnattr_setsigdefault(atributos.get(), &padrao);
  posix_spawnattr_setsigmask(atributos.get(), &vazio);
  posix_spawnattr_setflags(atributos.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  for (const auto& w : p.cmd) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> ambiente;
  for (char** v = environ; *v; ++v)
    if (passa_ao_filho(*v, false)) ambiente.push_back(*v);
  ambiente.push_back(nullptr);

  pid_t pid;
  int e = ::posix_spawnp(&pid, argv[0], acoes.get(), atributos.get(), argv.data(), ambiente.data());
  if (e != 0) {
    r.erro_inicio = erro_errno(e);
    return r;
  }
  Filho filho(pid);
  entrada_filho.fechar();
  saida_filho.fechar();

  std::optional<Relogio::time_point> prazo;
  if (p.timeout)
    prazo = Relogio::now() + std::chrono::duration_cast<Relogio::duration>(
                                 std::chrono::duration<double>(std::max(0.0, *p.timeout)));
  auto expirar = [&] {
    filho.matar();
    r.expirou = true;
    r.codigo = filho.codigo();
    return r;
  };

  std::string_view pendente = p.dados_entrada;
  if (entrada_nossa.aberto()) {
    if (pendente.empty())
      entrada_nossa.fechar();
    else
      ::fcntl(entrada_nossa.get(), F_SETFL, ::fcntl(entrada_nossa.get(), F_GETFL) | O_NONBLOCK);
  }

  char bloco[64 * 1024];
  while (entrada_nossa.aberto() || saida_nossa.aberto()) {
    pollfd fds[2];
    nfds_t n = 0;
    int i_entrada = -1, i_saida = -1;
    if (entrada_nossa.aberto()) {
      i_entrada = static_cast<int>(n);
      fds[n++] = {entrada_nossa.get(), POLLOUT, 0};
    }
    if (saida_nossa.aberto()) {
      i_saida = static_cast<int>(n);
      fds[n++] = {saida_nossa.get(), POLLIN, 0};
    }
    int espera = prazo ? milissegundos_ate(*prazo) : -1;
    if (prazo && espera == 0) return expirar();
    int k = ::poll(fds, n, espera);
    if (k < 0) {
      if (errno == EINTR) {
        atender_sinal(filho);
        continue;
      }
      r.erro_inicio = erro_errno(errno);
      return r;  // o destrutor de Filho mata e colhe
    }
    if (k == 0) continue;  // o prazo é conferido no começo da volta
    if (i_entrada >= 0 && fds[i_entrada].revents != 0) {
      ssize_t w = ::write(entrada_nossa.get(), pendente.data(), pendente.size());
      if (w > 0)
        pendente.remove_prefix(static_cast<std::size_t>(w));
      else if (w < 0 && errno != EAGAIN && errno != EINTR)
        pendente = {};  // o filho fechou a entrada (EPIPE): o resto não tem leitor
      if (pendente.empty()) entrada_nossa.fechar();
    }
    if (i_saida >= 0 && fds[i_saida].revents != 0) {
      ssize_t l = ::read(saida_nossa.get(), bloco, sizeof bloco);
      if (l > 0)
        r.saida.append(bloco, static_cast<std::size_t>(l));
      else if (l == 0 || (errno != EAGAIN && errno != EINTR))
        saida_nossa.fechar();
    }
  }

  if (prazo) {
    while (!filho.terminou()) {
      int espera = milissegundos_ate(*prazo);
      if (espera == 0) return expirar();
      if (::poll(nullptr, 0, std::min(espera, 20)) < 0 && errno == EINTR) atender_sinal(filho);
    }
  } else {
    while (!filho.esperar()) atender_sinal(filho);
  }
  r.codigo = filho.codigo();
  // O Ctrl+C do terminal também chega ao filho, que pode terminar antes de a espera ver o sinal.
  verificar_interrupcao();
  return r;
}

}  // namespace trelm
