// rodar e procurar_programa no POSIX: preparar, iniciar (posix_spawnp), bombear (um laço de poll
// que escreve a entrada e lê a saída ao mesmo tempo: nenhum lado trava esperando o outro), esperar.
#include <dlfcn.h>  // dlsym do addchdir, que só a glibc 2.29 em diante tem
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/console.h"
#include "core/processos.h"
#include "core/processos_sistema.h"  // abertura, prazo e Ctrl+C comuns aos dois sistemas

extern char** environ;

namespace trelm {

namespace {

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
// falha), o destrutor o mata e colhe, para que nenhum filho fique para trás. Num grupo próprio, os
// sinais vão ao grupo inteiro (os netos também), e o líder só é colhido depois do último sinal:
// até lá ele é no máximo um zumbi, e o número do grupo não pode ter passado a outro processo.
class Filho {
 public:
  Filho(pid_t pid, bool grupo) : pid_(pid), grupo_(grupo) {}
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
    sinalizar(SIGKILL);
    while (!esperar()) {
    }
  }
  // Pede o fim com `sinal` (nenhum: o sinal já chegou pelo terminal), dá ao filho a `carencia`
  // para sair sozinho e então mata o que sobrou.
  void encerrar(int sinal, Relogio::duration carencia) {
    if (colhido_) return;
    if (sinal != 0) sinalizar(sinal);
    const auto fim = Relogio::now() + carencia;
    while (!saiu() && Relogio::now() < fim) ::poll(nullptr, 0, 10);
    matar();
  }
  // Depois de um Ctrl+C. Num grupo próprio o filho não recebeu o sinal do terminal: ele vai agora.
  void encerrar_apos_interrupcao() { encerrar(grupo_ ? SIGINT : 0, CARENCIA_INTERRUPCAO); }
  int codigo() const {
    if (WIFEXITED(status_)) return WEXITSTATUS(status_);
    if (WIFSIGNALED(status_)) return -WTERMSIG(status_);
    return 0;
  }

 private:
  void sinalizar(int sinal) { ::kill(grupo_ ? -pid_ : pid_, sinal); }
  // Terminou, sem colher (WNOWAIT).
  bool saiu() {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
  }

  pid_t pid_;
  bool grupo_;
  bool colhido_ = false;
  int status_ = 0;
};

// Um sinal interrompeu uma espera: se foi um Ctrl+C, o filho sai de cena e a interrupção segue.
void atender_sinal(Filho& filho) {
  atender_interrupcao([&] { filho.encerrar_apos_interrupcao(); });
}

// --- preparar: canais, redirecionamentos, pasta, sinais, argumentos e ambiente ---------------

// Os canais de um rodar. As pontas do filho são fechadas do nosso lado assim que ele começa, para
// que o fim da saída dele seja visto como fim de arquivo.
struct Canais {
  Fd entrada_filho, entrada_nossa, saida_filho, saida_nossa;
  void fechar_do_filho() {
    entrada_filho.fechar();
    saida_filho.fechar();
  }
};

// Tudo o que posix_spawnp recebe; a pasta e os vetores vivem aqui até o filho começar.
struct Preparo {
  Acoes acoes;
  Atributos atributos;
  std::string pasta;
  std::vector<char*> argv, ambiente;
};

bool abrir_canal(Fd& leitura, Fd& escrita) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  leitura = Fd(fds[0]);
  escrita = Fd(fds[1]);
  return true;
}

// Os canais que o pedido usa; falso com o errno do pipe2 que falhou.
bool abrir_canais(const Pedido& p, Canais& c) {
  bool captura = p.saida == Fluxo::Canal || p.erros == Fluxo::Canal;
  return (p.entrada != Fluxo::Canal || abrir_canal(c.entrada_filho, c.entrada_nossa)) &&
         (!captura || abrir_canal(c.saida_nossa, c.saida_filho));
}

// Herdar não pede ação: o filho recebe os descritores do instalador.
void redirecionar(const Pedido& p, const Canais& c, Acoes& acoes) {
  if (p.entrada == Fluxo::Canal)
    posix_spawn_file_actions_adddup2(acoes.get(), c.entrada_filho.get(), STDIN_FILENO);
  else if (p.entrada == Fluxo::Nulo)
    posix_spawn_file_actions_addopen(acoes.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // A saída de erros em Canal vai para a mesma captura que a saída padrão.
  for (auto [fluxo, fd] : {std::pair{p.saida, STDOUT_FILENO}, std::pair{p.erros, STDERR_FILENO}}) {
    if (fluxo == Fluxo::Canal)
      posix_spawn_file_actions_adddup2(acoes.get(), c.saida_filho.get(), fd);
    else if (fluxo == Fluxo::Nulo)
      posix_spawn_file_actions_addopen(acoes.get(), fd, "/dev/null", O_WRONLY, 0);
  }
}

// O filho começa com as ações padrão que o Python muda (SIGPIPE ignorado) e sem bloqueios; com
// grupo próprio, no grupo novo de que ele é o líder.
void restaurar_sinais(Atributos& atributos, bool grupo_proprio) {
  sigset_t padrao, vazio;
  sigemptyset(&padrao);
  sigaddset(&padrao, SIGPIPE);
  sigaddset(&padrao, SIGXFSZ);
  sigemptyset(&vazio);
  posix_spawnattr_setsigdefault(atributos.get(), &padrao);
  posix_spawnattr_setsigmask(atributos.get(), &vazio);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (grupo_proprio) {
    posix_spawnattr_setpgroup(atributos.get(), 0);  // o grupo novo tem o número do filho
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(atributos.get(), flags);
}

std::vector<char*> argumentos(const Comando& cmd) {
  std::vector<char*> argv;
  for (const auto& w : cmd) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// O ambiente do instalador sem as entradas que não passam aos filhos.
std::vector<char*> ambiente_do_filho(bool sem_pg) {
  std::vector<char*> ambiente;
  for (char** v = environ; *v; ++v)
    if (passa_ao_filho(*v, false, sem_pg)) ambiente.push_back(*v);
  ambiente.push_back(nullptr);
  return ambiente;
}

// O posix_spawn_file_actions_addchdir_np da glibc, ou nulo quando ela é anterior à 2.29.
using MudarPasta = int (*)(posix_spawn_file_actions_t*, const char*);
MudarPasta mudar_pasta() {
  static const auto f =
      reinterpret_cast<MudarPasta>(::dlsym(RTLD_DEFAULT, "posix_spawn_file_actions_addchdir_np"));
  return f;
}

// Sem o addchdir, o filho é um sh que entra na pasta e se troca pelo programa (exec): a pasta e o
// programa chegam como argumentos, sem passar por nenhuma interpretação do shell.
void entrar_na_pasta(Preparo& preparo) {
  if (MudarPasta f = mudar_pasta()) {
    f(preparo.acoes.get(), preparo.pasta.c_str());
    return;
  }
  static char sh[] = "/bin/sh", menos_c[] = "-c", roteiro[] = "cd -- \"$0\" && exec \"$@\"";
  preparo.argv.insert(preparo.argv.begin(), {sh, menos_c, roteiro, preparo.pasta.data()});
}

void preparar(const Pedido& p, const Canais& c, Preparo& preparo) {
  redirecionar(p, c, preparo.acoes);
  restaurar_sinais(preparo.atributos, p.grupo_proprio);
  preparo.argv = argumentos(p.cmd);
  if (p.cwd) {
    preparo.pasta = p.cwd->string();
    entrar_na_pasta(preparo);
  }
  preparo.ambiente = ambiente_do_filho(p.sem_variaveis_pg);
}

// --- iniciar ---------------------------------------------------------------------------------

// O erro do posix_spawnp; 0 quando o filho começou.
int iniciar(Preparo& preparo, pid_t& pid) {
  return ::posix_spawnp(&pid, preparo.argv[0], preparo.acoes.get(), preparo.atributos.get(),
                        preparo.argv.data(), preparo.ambiente.data());
}

// --- bombear: entrada e saída ao mesmo tempo -------------------------------------------------

// O prazo venceu: o grupo do filho recebe SIGTERM, e o que não saiu na carência, SIGKILL; o
// resultado diz que expirou.
void expirar(Filho& filho, Resultado& r) {
  filho.encerrar(SIGTERM, CARENCIA_FIM);
  r.expirou = true;
  r.codigo = filho.codigo();
}

// Sem nada a escrever a entrada fecha já; com, ela não bloqueia, para o poll alternar os lados.
void abrir_entrada(Fd& entrada, std::string_view pendente) {
  if (!entrada.aberto()) return;
  if (pendente.empty())
    entrada.fechar();
  else
    ::fcntl(entrada.get(), F_SETFL, ::fcntl(entrada.get(), F_GETFL) | O_NONBLOCK);
}

void escrever_entrada(Fd& entrada, std::string_view& pendente) {
  ssize_t w = ::write(entrada.get(), pendente.data(), pendente.size());
  if (w > 0)
    pendente.remove_prefix(static_cast<std::size_t>(w));
  else if (w < 0 && errno != EAGAIN && errno != EINTR)
    pendente = {};  // o filho fechou a entrada (EPIPE): o resto não tem leitor
  if (pendente.empty()) entrada.fechar();
}

// Um bloco da captura; o que passa do limite é lido do mesmo jeito e jogado fora, para que o
// filho nunca pare esperando o canal esvaziar.
void ler_saida(Fd& saida, const Pedido& p, Resultado& r) {
  char bloco[64 * 1024];
  ssize_t l = ::read(saida.get(), bloco, sizeof bloco);
  if (l > 0)
    receber_saida(p, r, std::string_view(bloco, static_cast<std::size_t>(l)));
  else if (l == 0 || (errno != EAGAIN && errno != EINTR))
    saida.fechar();
}

// Os canais ainda abertos, na forma que o poll recebe.
struct Vigia {
  pollfd fds[2];
  nfds_t n = 0;
  int i_entrada = -1, i_saida = -1;
  explicit Vigia(const Canais& c) {
    if (c.entrada_nossa.aberto()) {
      i_entrada = static_cast<int>(n);
      fds[n++] = {c.entrada_nossa.get(), POLLOUT, 0};
    }
    if (c.saida_nossa.aberto()) {
      i_saida = static_cast<int>(n);
      fds[n++] = {c.saida_nossa.get(), POLLIN, 0};
    }
  }
  bool pronto(int i) const { return i >= 0 && fds[i].revents != 0; }
};

// Escreve a entrada e lê a saída até os dois canais fecharem. Falso quando o rodar acaba aqui:
// o prazo venceu (r.expirou) ou o poll falhou (r.erro_inicio; o destrutor de Filho mata e colhe).
bool bombear(const Pedido& p, Canais& c, std::string_view pendente, Filho& filho,
             const std::optional<Relogio::time_point>& prazo, Resultado& r) {
  abrir_entrada(c.entrada_nossa, pendente);
  while (c.entrada_nossa.aberto() || c.saida_nossa.aberto()) {
    Vigia vigia(c);
    int espera = prazo ? milissegundos_ate(*prazo) : -1;
    if (prazo && espera == 0) {
      expirar(filho, r);
      return false;
    }
    int k = ::poll(vigia.fds, vigia.n, espera);
    if (k < 0) {
      if (errno != EINTR) {
        r.erro_inicio = erro_errno(errno);
        return false;
      }
      atender_sinal(filho);
      continue;
    }
    if (k == 0) continue;  // o prazo é conferido no começo da volta
    if (vigia.pronto(vigia.i_entrada)) escrever_entrada(c.entrada_nossa, pendente);
    if (vigia.pronto(vigia.i_saida)) ler_saida(c.saida_nossa, p, r);
    // Um filho que escreve sem parar nunca deixa o poll voltar com EINTR: o Ctrl+C é conferido a
    // cada volta.
    atender_sinal(filho);
  }
  return true;
}

// --- esperar e colher ------------------------------------------------------------------------

// Espera o fim do filho; falso se o prazo venceu antes (r.expirou).
bool esperar_fim(Filho& filho, const std::optional<Relogio::time_point>& prazo, Resultado& r) {
  if (!prazo) {
    while (!filho.esperar()) atender_sinal(filho);
    return true;
  }
  while (!filho.terminou()) {
    int espera = milissegundos_ate(*prazo);
    if (espera == 0) {
      expirar(filho, r);
      return false;
    }
    if (::poll(nullptr, 0, std::min(espera, 20)) < 0 && errno == EINTR) atender_sinal(filho);
  }
  return true;
}

void colher(const Filho& filho, Resultado& r) {
  r.codigo = filho.codigo();
  // O Ctrl+C do terminal também chega ao filho, que pode terminar antes de a espera ver o sinal.
  verificar_interrupcao();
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
  if (auto recusado = abrir_pedido(p)) return *recusado;
  IgnorarSigpipe sem_sigpipe;
  Resultado r;
  Canais canais;
  if (!abrir_canais(p, canais)) {
    r.erro_inicio = erro_errno(errno);
    return r;
  }
  Preparo preparo;
  preparar(p, canais, preparo);
  pid_t pid;
  if (int e = iniciar(preparo, pid); e != 0) {
    r.erro_inicio = erro_errno(e);
    return r;
  }
  Filho filho(pid, p.grupo_proprio);
  canais.fechar_do_filho();
  const auto prazo = prazo_de(p);
  if (bombear(p, canais, p.dados_entrada, filho, prazo, r) && esperar_fim(filho, prazo, r))
    colher(filho, r);
  return r;
}

}  // namespace trelm
