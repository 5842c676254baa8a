// Programas externos contra programas reais escritos pelo próprio teste numa pasta temporária:
// códigos de saída, programa ausente ou não executável, saída capturada, prazo, Ctrl+C, aspas.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "comum/apoio.h"
#include "comum/console_roteiro.h"
#include "core/tabela.h"
#include "core/formato.h"
#include "core/console.h"
#include "core/processos.h"

namespace trelm {
namespace {

using teste::ler_arquivo;

class Processos : public ::testing::Test {
 protected:
  void SetUp() override {
    char modelo[] = "/tmp/trelm-processos-XXXXXX";
    ASSERT_NE(::mkdtemp(modelo), nullptr);
    pasta = fs::canonical(modelo);
  }
  void TearDown() override {
    estado().log.reset();
    definir_gancho_interrupcao(nullptr);
    fs::remove_all(pasta);
  }
  // Um script de shell na pasta temporária, com o modo dado.
  fs::path script(const std::string& nome, const std::string& corpo,
                  fs::perms modo = fs::perms(0755)) {
    fs::path p = pasta / nome;
    std::ofstream(p) << "#!/bin/sh\n" << corpo << "\n";
    fs::permissions(p, modo);
    return p;
  }
  static bool processo_existe(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }
  // Um processo morto que não é filho nosso some quando quem o herdou o colhe: um instante.
  static bool sumiu(pid_t pid) {
    for (int i = 0; i < 200 && processo_existe(pid); ++i) ::usleep(10000);
    return !processo_existe(pid);
  }
  pid_t neto_gravado() { return static_cast<pid_t>(std::stol(ler_arquivo(pasta / "neto"))); }
  pid_t pid_gravado() { return static_cast<pid_t>(std::stol(ler_arquivo(pasta / "pid"))); }

  fs::path pasta;
  teste::ConsoleRoteiro console;
};

TEST_F(Processos, ExecutarDevolveOCodigoDoProgramaEDescarregaOConsoleAntes) {
  EXPECT_EQ(executar({script("tres", "exit 3").string()}), 3);
  EXPECT_GE(console.descargas, 1);
  // Morto por um sinal: o número do sinal, negativo.
  EXPECT_EQ(executar({script("sinal", "kill -TERM $$").string()}), -SIGTERM);
}

TEST_F(Processos, ProgramaAusenteDa127SemNadaNoConsoleNemNoRegistro) {
  estado().log = (pasta / "registro.log").string();
  EXPECT_EQ(executar({"trelm-programa-que-nao-existe"}), 127);
  EXPECT_EQ(executar({(pasta / "nao-existe").string()}), 127);
  EXPECT_EQ(console.saida, "");
  EXPECT_EQ(console.erros, "");
  EXPECT_FALSE(fs::exists(pasta / "registro.log"));
  EXPECT_EQ(saida({"trelm-programa-que-nao-existe"}), "");
}

TEST_F(Processos, ArquivoNaoExecutavelDa126EORegistraOAviso) {
  estado().log = (pasta / "registro.log").string();
  fs::path p = script("sem-permissao", "exit 0", fs::perms(0644));
  fs::path texto = pasta / "texto.txt";
  std::ofstream(texto) << "nao sou um programa\n";
  fs::permissions(texto, fs::perms(0755));

  EXPECT_EQ(executar({p.string()}), 126);
  std::string aviso = formatar_texto<tx::AVISO_NAO_EXECUTOU>(
      p.string(), std::error_code(EACCES, std::generic_category()).message());
  EXPECT_NE(console.saida.find(aviso), std::string::npos);
  EXPECT_NE(ler_arquivo(pasta / "registro.log").find(aviso), std::string::npos);

  // Executável sem ser programa (sem #! e sem formato conhecido): também 126.
  EXPECT_EQ(executar({texto.string()}), 126);
  EXPECT_EQ(saida({p.string()}), "");
}

// A senha da execução sem perguntas fica no ambiente do instalador e de nenhum filho.
TEST_F(Processos, SenhaDaVariavelNaoPassaAosFilhos) {
  ::setenv("TRELM_PG_SENHA", "segredo-9", 1);
  ::setenv("TRELM_PG_SENHA_NAO", "fica", 1);
  fs::path p = script("ambiente", "env > ambiente");
  EXPECT_EQ(executar({p.string()}, pasta), 0);
  ::unsetenv("TRELM_PG_SENHA");
  ::unsetenv("TRELM_PG_SENHA_NAO");
  std::string amb = ler_arquivo(pasta / "ambiente");
  EXPECT_EQ(amb.find("segredo-9"), std::string::npos);
  EXPECT_NE(amb.find("TRELM_PG_SENHA_NAO=fica"), std::string::npos);
  struct {
    const char* entrada;
    bool windows, passa;
  } casos[] = {{"TRELM_PG_SENHA=x", false, false}, {"TRELM_PG_SENHA=", false, false},
               {"trelm_pg_senha=x", false, true},  {"trelm_pg_senha=x", true, false},
               {"TRELM_PG_SENHAS=x", true, true},  {"PATH=/bin", false, true}};
  for (const auto& c : casos) {
    EXPECT_EQ(passa_ao_filho(c.entrada, c.windows), c.passa) << c.entrada;
    EXPECT_EQ(passa_ao_filho(c.entrada, c.windows, true), c.passa) << c.entrada;
  }
  // Para o psql administrativo nenhuma PG* passa; o resto, como sempre.
  struct CasoPg {
    const char* entrada;
    bool windows, passa;
  } pg[] = {{"PGPORT=5433", false, false},       {"PGOPTIONS=-c x=y", false, false},
            {"PGCLUSTER=15/main", false, false}, {"pgport=1", false, true},
            {"pgport=1", true, false},           {"PG=1", false, false},
            {"PAGER=less", false, true},         {"XPGPORT=1", false, true}};
  for (const auto& c : pg) {
    EXPECT_EQ(passa_ao_filho(c.entrada, c.windows, true), c.passa) << c.entrada;
    EXPECT_TRUE(passa_ao_filho(c.entrada, c.windows)) << c.entrada;
  }
}

TEST_F(Processos, ExecutarEntregaAEntradaNaPastaPedida) {
  fs::path p = script("copia", "cat > recebido; pwd > onde");
  std::string dados(300000, 'x');
  dados += "fim\n";
  EXPECT_EQ(executar({p.string()}, pasta, dados), 0);
  EXPECT_EQ(ler_arquivo(pasta / "recebido"), dados);
  EXPECT_EQ(ler_arquivo(pasta / "onde"), pasta.string() + "\n");
}

TEST_F(Processos, EntradaESaidaGrandesAoMesmoTempoNaoTravam) {
  // cat devolve o que lê: sem escrever e ler ao mesmo tempo, os dois canais encheriam.
  std::string dados;
  for (int i = 0; i < 200000; ++i) dados += "linha " + std::to_string(i) + "\n";
  Pedido p;
  p.cmd = {"cat"};
  p.entrada = Fluxo::Canal;
  p.dados_entrada = dados;
  p.saida = Fluxo::Canal;
  p.limite_saida = dados.size();  // o padrão guardaria só o primeiro MiB
  Resultado r = rodar(p);
  EXPECT_FALSE(r.erro_inicio);
  EXPECT_EQ(r.codigo, 0);
  EXPECT_FALSE(r.transbordou);
  EXPECT_TRUE(r.saida == dados);  // sem o diff do gtest, enorme para 2 MiB
}

TEST_F(Processos, SaidaSoDevolveASaidaDeUmProgramaBemSucedido) {
  EXPECT_EQ(saida({script("ok", "printf ' a \\n b\\n'; echo erro >&2").string()}), " a \n b\n");
  EXPECT_EQ(saida({script("falha", "echo uma linha; exit 1").string()}), "");
  // A entrada é o dispositivo nulo: quem lê recebe fim de arquivo na hora.
  EXPECT_EQ(saida({script("le", "cat; echo lido").string()}), "lido\n");
  // Bytes que não são UTF-8 viram U+FFFD, sem erro.
  EXPECT_EQ(saida({script("bytes", "printf 'a\\377b\\303'").string()}),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  EXPECT_EQ(console.saida, "");  // a saída de erros do filho foi para o nulo
}

TEST_F(Processos, PrazoVencidoMataOProgramaEDaTextoVazio) {
  fs::path p =
      script("dorminhoco", "echo $$ > \"$(dirname \"$0\")/pid\"; echo antes; exec sleep 30");
  EXPECT_EQ(saida({p.string()}, std::nullopt, 0.5), "");
  EXPECT_FALSE(processo_existe(pid_gravado()));

  Pedido ped;
  ped.cmd = {p.string()};
  ped.saida = Fluxo::Canal;
  ped.timeout = 0.5;
  Resultado r = rodar(ped);
  EXPECT_TRUE(r.expirou);
  EXPECT_EQ(r.codigo, -SIGTERM);  // o pedido de fim do prazo bastou
  EXPECT_EQ(r.saida, "antes\n");
  EXPECT_FALSE(processo_existe(pid_gravado()));
}

// Um filho que escreve sem fim: a captura guarda até o limite e o resto é lido e jogado fora
// (o filho não para esperando o canal), e saida, que não tem como usar um pedaço, dá o texto vazio.
TEST_F(Processos, CapturaLimitadaDrenaORestoESaidaTransbordadaDaVazio) {
  Pedido p;
  p.cmd = {"head", "-c", "50000000", "/dev/zero"};
  p.saida = Fluxo::Canal;
  Resultado r = rodar(p);
  EXPECT_EQ(r.codigo, 0);  // terminou sozinho: tudo foi lido
  EXPECT_TRUE(r.transbordou);
  EXPECT_EQ(r.saida.size(), LIMITE_SAIDA);
  EXPECT_EQ(saida({"head", "-c", "50000000", "/dev/zero"}), "");
  EXPECT_EQ(saida({"head", "-c", std::to_string(LIMITE_SAIDA), "/dev/zero"}).size(), LIMITE_SAIDA);
}

// O prazo e o Ctrl+C encerram o grupo inteiro: o neto que o filho deixou (também um que ignora o
// SIGTERM) sai junto; o que roda ligado ao console fica no grupo do instalador.
TEST_F(Processos, PrazoECtrlCEncerramOsNetosNoGrupoDoFilho) {
  const std::string neto =
      "(trap '' TERM; exec sleep 301) & echo $! > \"$(dirname \"$0\")/neto\"; ";
  fs::path pendurado = script("pendurado", neto + "echo $$ > \"$(dirname \"$0\")/pid\"; sleep 300");
  const auto inicio = std::chrono::steady_clock::now();
  EXPECT_EQ(saida({pendurado.string()}, std::nullopt, 0.5), "");
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::seconds(10));
  EXPECT_FALSE(processo_existe(pid_gravado()));
  EXPECT_TRUE(sumiu(neto_gravado()));

  // O grupo de cada um: o do filho de saida é ele mesmo; o de executar, o do instalador.
  fs::path grupo = script("grupo", "cut -d ' ' -f 5 /proc/$$/stat > \"$(dirname \"$0\")/pgid\"");
  saida({grupo.string()});
  EXPECT_NE(std::stol(ler_arquivo(pasta / "pgid")), static_cast<long>(::getpgrp()));
  EXPECT_EQ(executar({grupo.string()}), 0);
  EXPECT_EQ(std::stol(ler_arquivo(pasta / "pgid")), static_cast<long>(::getpgrp()));
}

std::atomic<bool> g_sigint{false};
extern "C" void ao_sigint(int) { g_sigint = true; }

TEST_F(Processos, CtrlCDuranteAEsperaInterrompeEEncerraOFilho) {
  struct sigaction sa {
  }, antigo{};
  sa.sa_handler = ao_sigint;  // sem SA_RESTART, como o Python: a espera volta com EINTR
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGINT, &sa, &antigo), 0);
  definir_gancho_interrupcao([] { return g_sigint.exchange(false); });

  // O filho manda o SIGINT ao instalador e continua vivo (só o instalador recebeu) ou termina
  // logo (a espera já voltou normalmente quando o sinal é visto).
  struct Caso {
    const char* nome;
    const char* corpo;
  } casos[] = {
      {"continua", "echo $$ > \"$(dirname \"$0\")/pid\"; kill -INT $PPID; exec sleep 30"},
      {"com neto",
       "sleep 301 & echo $! > \"$(dirname \"$0\")/neto\"; echo $$ > "
       "\"$(dirname \"$0\")/pid\"; kill -INT $PPID; exec sleep 30"},
      {"termina", "echo $$ > \"$(dirname \"$0\")/pid\"; kill -INT $PPID; sleep 0.2; exit 0"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    g_sigint = false;
    fs::path p = script(c.nome, c.corpo);
    EXPECT_THROW(executar({p.string()}), Interrupcao);
    EXPECT_FALSE(processo_existe(pid_gravado()));
    // Ligado ao console, o filho divide o grupo com o instalador: o Ctrl+C do terminal chega a
    // todos; o que o teste manda só ao instalador deixa o neto, que o teste encerra.
    if (fs::exists(pasta / "neto")) ::kill(neto_gravado(), SIGKILL);
    EXPECT_THROW(saida({p.string()}), Interrupcao);
    EXPECT_FALSE(processo_existe(pid_gravado()));
    if (fs::exists(pasta / "neto")) {  // no grupo próprio de saida, o neto sai junto
      EXPECT_TRUE(sumiu(neto_gravado()));
      fs::remove(pasta / "neto");
    }
  }
  ::sigaction(SIGINT, &antigo, nullptr);

  // O sinal chegou sem interromper a espera (o filho já tinha saído): visto depois dela.
  definir_gancho_interrupcao([] { return true; });
  EXPECT_THROW(executar({"true"}), Interrupcao);
}

TEST(Espera, DormirConsultaOGanchoEInterrompe) {
  int chamadas = 0;
  definir_gancho_interrupcao([&] { return ++chamadas >= 3; });
  definir_fator_espera(1.0);
  EXPECT_THROW(dormir(600), Interrupcao);  // voltaria só em dez minutos sem o gancho
  EXPECT_EQ(chamadas, 3);
  definir_gancho_interrupcao([] { return false; });
  definir_fator_espera(0.01);
  EXPECT_NO_THROW(dormir(0.5));
  definir_gancho_interrupcao(nullptr);
}

TEST(Aspas, CitarPosixComoOShell) {
  struct {
    const char* palavra;
    const char* esperado;
  } casos[] = {
      {"", "''"},           {"abcXYZ019@%+=:,./-_", "abcXYZ019@%+=:,./-_"},
      {"a b", "'a b'"},     {"it's", "'it'\"'\"'s'"},
      {"$HOME", "'$HOME'"}, {"a;b", "'a;b'"},
      {"é", "'é'"},         {"*", "'*'"},
  };
  for (const auto& c : casos) EXPECT_EQ(citar_posix(c.palavra), c.esperado) << c.palavra;
}

// Leitura de uma linha de comando pelas regras do runtime C da Microsoft, para conferir que cada
// palavra chega inteira ao programa.
Comando ler_linha_windows(const std::string& linha) {
  Comando r;
  std::size_t i = 0;
  while (i < linha.size()) {
    while (i < linha.size() && (linha[i] == ' ' || linha[i] == '\t')) ++i;
    if (i >= linha.size()) break;
    std::string arg;
    bool aspas = false;
    for (; i < linha.size(); ++i) {
      std::size_t barras = 0;
      while (i < linha.size() && linha[i] == '\\') ++barras, ++i;
      if (i < linha.size() && linha[i] == '"') {
        arg.append(barras / 2, '\\');
        if (barras % 2)
          arg += '"';
        else
          aspas = !aspas;
        continue;
      }
      arg.append(barras, '\\');
      if (i >= linha.size()) break;
      if (!aspas && (linha[i] == ' ' || linha[i] == '\t')) break;
      arg += linha[i];
    }
    r.push_back(arg);
  }
  return r;
}

TEST(Aspas, LinhaDeComandoDoWindows) {
  struct {
    Comando cmd;
    const char* esperado;
  } casos[] = {
      {{"prog", "simples"}, "prog simples"},
      {{"prog", ""}, "prog \"\""},
      {{"C:\\Program Files\\x.exe", "a b"}, "\"C:\\Program Files\\x.exe\" \"a b\""},
      {{"a\tb"}, "\"a\tb\""},
      {{"diz\"oi\""}, "diz\\\"oi\\\""},
      {{"pasta\\"}, "pasta\\"},
      {{"com espaco\\"}, "\"com espaco\\\\\""},
      {{"a\\\"b"}, "a\\\\\\\"b"},
      {{"\\\\servidor\\pasta"}, "\\\\servidor\\pasta"},
      {{"x \\\\\"y"}, "\"x \\\\\\\\\\\"y\""},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(linha_comando_windows(c.cmd), c.esperado);
    EXPECT_EQ(ler_linha_windows(linha_comando_windows(c.cmd)), c.cmd) << c.esperado;
  }
}

TEST(Privilegios, ComoRootSoPrefixaParaUsuarioComumComOProgramaDeElevacao) {
  Comando cmd{"apt-get", "install", "-y", "x"};
  int consultas = 0;
  auto existe = [&](bool r) {
    return [&consultas, r](std::string_view nome) {
      ++consultas;
      EXPECT_EQ(nome, texto_tabela(tx::PROGRAMA_ELEVACAO));
      return r;
    };
  };
  EXPECT_EQ(como_root_em(cmd, true, 1000, existe(true)), cmd);
  EXPECT_EQ(como_root_em(cmd, false, 0, existe(true)), cmd);
  EXPECT_EQ(consultas, 0);  // o caminho de busca só é consultado no Linux, por um usuário comum
  EXPECT_EQ(como_root_em(cmd, false, 1000, existe(false)), cmd);
  Comando prefixado{texto_tabela(tx::PROGRAMA_ELEVACAO), "apt-get", "install", "-y", "x"};
  EXPECT_EQ(como_root_em(cmd, false, 1000, existe(true)), prefixado);
  EXPECT_EQ(consultas, 2);
  // Aqui os testes rodam como root.
  if (::geteuid() == 0) {
    EXPECT_EQ(como_root(cmd), cmd);
  }
}

TEST(Privilegios, ComoPostgresEscolheRunuserSuOuElevacao) {
  const std::string pg = texto_tabela(tx::CONTA_POSTGRES);
  Comando cmd{"psql", "-c", "select 1"};
  auto sim = [](std::string_view) { return true; };
  auto nao = [](std::string_view) { return false; };
  int consultas = 0;
  auto contar = [&](std::string_view) { return ++consultas, true; };

  EXPECT_EQ(como_postgres_em(cmd, 0, sim), (Comando{texto_tabela(tx::PROGRAMA_RUNUSER), "-u", pg,
                                                    "--", "psql", "-c", "select 1"}));
  EXPECT_EQ(como_postgres_em(cmd, 0, nao),
            (Comando{"su", "-s", texto_tabela(tx::SHELL_SU), pg, "-c", "psql -c 'select 1'"}));
  Comando comum{texto_tabela(tx::PROGRAMA_ELEVACAO), "-u", pg, "psql", "-c", "select 1"};
  EXPECT_EQ(como_postgres_em(cmd, 1000, nao), comum);
  EXPECT_EQ(como_postgres_em(cmd, 1000, contar), comum);
  EXPECT_EQ(consultas, 0);  // o programa de elevação não é procurado para usuário comum
}

TEST(Privilegios, LinhaDoSuChegaAoShellPalavraPorPalavra) {
  Comando cmd{"printf", "[%s]", "a b", "it's", "$HOME", "a;b", "", "`id`", "\"x\""};
  Comando su = como_postgres_em(cmd, 0, [](std::string_view) { return false; });
  ASSERT_EQ(su.size(), 6u);
  EXPECT_EQ(saida({texto_tabela(tx::SHELL_SU), "-c", su[5]}),
            "[a b][it's][$HOME][a;b][][`id`][\"x\"]");
}

TEST_F(Processos, ProcurarProgramaNoCaminhoDeBusca) {
  script("trelm-prog", "exit 0");
  script("trelm-nx", "exit 0", fs::perms(0644));
  fs::create_directory(pasta / "trelm-pasta");
  const char* antigo = std::getenv("PATH");
  std::string guardado = antigo ? antigo : "";
  ::setenv("PATH", ("/nao/existe::" + pasta.string() + ":/bin").c_str(), 1);
  EXPECT_EQ(procurar_programa("trelm-prog"), pasta / "trelm-prog");
  EXPECT_EQ(procurar_programa("trelm-nx"), std::nullopt);
  EXPECT_EQ(procurar_programa("trelm-pasta"), std::nullopt);
  EXPECT_EQ(procurar_programa("trelm-nada"), std::nullopt);
  EXPECT_EQ(procurar_programa((pasta / "trelm-prog").string()), pasta / "trelm-prog");
  EXPECT_EQ(procurar_programa(""), std::nullopt);
  ::setenv("PATH", guardado.c_str(), 1);
}

}  // namespace
}  // namespace trelm
