// Detecção: as duas listagens de serviços, a busca do cliente por curingas, a sondagem da porta
// e o registro, contra substitutos do systemctl/PowerShell e um servidor real na porta 5432.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "postgres/apoio.h"
#include "tests/comum/console_roteiro.h"
#include "core/tabela.h"
#include "core/formato.h"
#include "core/unicode.h"

namespace trelm {
namespace {

using teste::ClusterTeste;
using teste::ConsoleRoteiro;
using teste::PastaTemp;
using teste::Substitutos;
using teste::VariavelTemp;

using Servicos = std::vector<ServicoPostgres>;

ServicoPostgres servico(const std::string& nome, bool ativo) { return {nome, ativo}; }

TEST(Deteccao, ListagemDoWindows) {
  const std::string saida =
      "postgresql-x64-16|Running\r\n"
      "sem barra nenhuma\r\n"
      "  pg-15 |  RUNNING   \r\n"
      "pg-parado|Stopped\n"
      "duas|Running|extra\n"
      "\n";
  // Only the text after the first bar decides the state, compared without case or outer spaces: "
  // RUNNING   " counts, while "Running|extra" does not. Leading spaces of the line are dropped,
  // but the space before the bar stays in the name, hence "pg-15 ". A line with no bar yields no
  // service.
  Servicos esperado{servico("postgresql-x64-16", true), servico("pg-15 ", true),
                    servico("pg-parado", false), servico("duas", false)};
  EXPECT_EQ(servicos_da_listagem_windows(saida), esperado);
  EXPECT_EQ(servicos_da_listagem_windows(""), Servicos{});
}

TEST(Deteccao, ListagemDoLinux) {
  const std::string saida =
      "postgresql.service              loaded active exited  PostgreSQL RDBMS\n"
      "postgresql@15-main.service      loaded active running PostgreSQL Cluster 15-main\n"
      "postgresql@16-x.service loaded inactive dead\n"
      "tres.service loaded active\n"
      "postgresql.socket loaded active running Socket\n"
      "outro.service loaded active Running Maiúscula não conta\n";
  // A row needs at least four columns and a first column ending in .service, so "tres.service
  // loaded active" and the socket drop out. The fourth column must be exactly "running": "active
  // exited" and "Running" are both listed as stopped. The name is not checked against postgresql,
  // which is why outro.service stays.
  Servicos esperado{servico("postgresql.service", false),
                    servico("postgresql@15-main.service", true),
                    servico("postgresql@16-x.service", false), servico("outro.service", false)};
  EXPECT_EQ(servicos_da_listagem_linux(saida), esperado);
}

TEST(Deteccao, ComandosDeListagem) {
  EXPECT_EQ(comando_listar_servicos_linux(),
            (Comando{"systemctl", "list-units", "--type=service", "--all", "--plain", "--no-legend",
                     "postgresql*"}));
  auto w = comando_listar_servicos_windows();
  // A fatal assertion, because the lines below index w[3] and w[4] and a shorter command would be
  // read out of bounds.
  ASSERT_EQ(w.size(), 5u);
  EXPECT_EQ(w[3], "-Command");
  EXPECT_EQ(w[4],
            "Get-Service -Name '*postgres*' -ErrorAction SilentlyContinue | ForEach-Object { "
            "$_.Name + '|' + $_.Status }");
}

TEST(Deteccao, RaizesDoWindows) {
  using O = std::optional<std::string>;
  using V = std::vector<std::string>;
  // Unset and empty variables are treated alike, and the default folder appears only when neither
  // gives a value. The result is sorted by character code with exact duplicates removed: "B" (66)
  // comes before "b" (98), and both stay because the comparison is case-sensitive.
  struct {
    O pf, w64;
    V esperado;
  } casos[] = {
      {std::nullopt, std::nullopt, V{"C:\\Program Files"}},
      {O(""), O(""), V{"C:\\Program Files"}},
      {O("D:\\Prog"), std::nullopt, V{"D:\\Prog"}},
      {O("C:\\Program Files (x86)"), O("C:\\Program Files"),
       V{"C:\\Program Files", "C:\\Program Files (x86)"}},
      {O("C:\\Program Files"), O("C:\\Program Files"), V{"C:\\Program Files"}},
      {O("b"), O("B"), V{"B", "b"}},
  };
  for (const auto& c : casos) EXPECT_EQ(raizes_windows(c.pf, c.w64), c.esperado);
}

TEST(Deteccao, CasamentoDeCuringas) {
  // With caixa true, letter case is ignored: psql.EXE matches psql.exe only then. A "[" with no
  // closing bracket is a literal character. The "abcabd" row needs backtracking: "*abd" first
  // tries "abc", fails on the third letter, and must let the star take "abc" before the rest fits.
  struct {
    const char *nome, *padrao;
    bool caixa, esperado;
  } casos[] = {
      {"15", "*", false, true},
      {"pgsql-16", "pgsql-*", false, true},
      {"pgsql", "pgsql-*", false, false},
      {"postgresql15", "postgresql*", false, true},
      {"a.b", "?.?", false, true},
      {"ab", "?", false, false},
      {"psql.EXE", "psql.exe", true, true},
      {"psql.EXE", "psql.exe", false, false},
      {"x1", "x[0-9]", false, true},
      {"xa", "x[!0-9]", false, true},
      {"x1", "x[!0-9]", false, false},
      {"[", "[", false, true},
      {"abcabd", "*abd", false, true},
      {"", "*", false, true},
  };
  for (const auto& c : casos)
    EXPECT_EQ(casa_curinga(c.nome, c.padrao, c.caixa), c.esperado) << c.nome << " ~ " << c.padrao;
}

// Os padrões do Linux sob uma raiz falsa: cada distribuição põe o psql num lugar, e cada lugar
// casa só com o padrão feito para ele.
TEST(Deteccao, PadroesDoLinuxAchamOsLugaresDasDistribuicoes) {
  PastaTemp raiz;
  const char* lugares[] = {"usr/lib/postgresql/15/bin/psql", "usr/lib/postgresql/16/bin/psql",
                           "usr/pgsql-16/bin/psql", "usr/lib/postgresql14/bin/psql",
                           "usr/bin/psql"};
  for (const char* l : lugares) {
    fs::create_directories((raiz() / l).parent_path());
    teste::gravar_arquivo(raiz() / l, "");
  }
  // A folder whose name starts with a dot must not be matched by the star, so this psql is absent
  // from the expected lists even though the file exists.
  fs::create_directories(raiz() / "usr/lib/postgresql/.oculta/bin");
  teste::gravar_arquivo(raiz() / "usr/lib/postgresql/.oculta/bin/psql", "");
  fs::create_directories(raiz() / "usr/lib/postgresql/17/bin");  // pasta sem o cliente
  std::vector<std::vector<std::string>> achados;
  for (const auto& p : padroes_psql_linux()) {
    // Plain concatenation is deliberate: the patterns start with a slash, and joining them with
    // the path operator would discard the temporary root and search the real system.
    auto a = expandir_curinga(raiz().string() + p);
    // The file system gives no fixed order, and the comparisons below are exact, so the matches
    // are sorted first.
    std::sort(a.begin(), a.end());
    achados.push_back(a);
  }
  auto em = [&](const char* l) { return (raiz() / l).string(); };
  // The indexes follow the order of padroes_psql_linux(), so reordering or inserting a pattern
  // there requires changing these lines. Version 17 is missing here because a match needs the psql
  // file itself, not just its bin folder.
  EXPECT_EQ(achados[0], (std::vector<std::string>{em(lugares[0]), em(lugares[1])}));
  EXPECT_EQ(achados[1], (std::vector<std::string>{em(lugares[2])}));
  EXPECT_EQ(achados[2], (std::vector<std::string>{em(lugares[3])}));
  EXPECT_EQ(achados[3], (std::vector<std::string>{em(lugares[4])}));
  EXPECT_TRUE(expandir_curinga(raiz().string() + "/nada/*/psql").empty());
}

TEST(Deteccao, PortaAberta) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at zero, so the kernel picks a free one; getsockname reads it back below.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Nothing calls accept: the kernel completes the handshake for connections waiting in the
  // backlog, which is enough for the probe to succeed.
  ASSERT_EQ(::listen(s, 4), 0);
  socklen_t tam = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &tam);
  int porta = ntohs(a.sin_port);
  EXPECT_TRUE(porta_aberta("127.0.0.1", porta));
  // A port given as text may have surrounding whitespace, but it must otherwise be entirely
  // numeric: "12a" is refused rather than read as 12.
  EXPECT_TRUE(porta_aberta("127.0.0.1", " " + std::to_string(porta) + "\n"));
  EXPECT_FALSE(porta_aberta("127.0.0.1", "12a"));
  EXPECT_FALSE(porta_aberta("127.0.0.1", ""));
  // Above 65535 the answer must be false; cut to 16 bits, 70000 would become 4464 and probe
  // another port.
  EXPECT_FALSE(porta_aberta("127.0.0.1", 70000));
  // The .invalid domain is reserved and does not resolve, so this covers a failed name lookup,
  // which must give false instead of throwing.
  EXPECT_FALSE(porta_aberta("nome.que.nao.existe.invalid", porta, 0.5));
  ::close(s);
  EXPECT_FALSE(porta_aberta("127.0.0.1", porta));
}

// Linux: serviços do substituto do systemctl, servidor real na 5432 da rede privada.
TEST(Deteccao, RegistroNoLinux) {
  // The test expects 5432 to be closed first and open later, which only holds if no other server
  // on the machine can be reached.
  EXIGE_REDE_PRIVADA();
  Substitutos sub({"systemctl"});
  sub.regras(Json::array({{{"prog", "systemctl"},
                           {"args", {"list-units"}},
                           {"saida", "postgresql.service loaded inactive dead PostgreSQL\n"}}}));
  InfoPostgres info = detectar_postgres();
  EXPECT_EQ(info.servicos, Servicos{servico("postgresql.service", false)});
  EXPECT_FALSE(info.porta_aberta);
  // One stopped service is enough for installed, while active needs something more.
  EXPECT_TRUE(info.instalado);
  EXPECT_FALSE(info.ativo) << "só serviços parados";
  EXPECT_EQ(sub.argumentos("systemctl"),
            (std::vector<Comando>{{"list-units", "--type=service", "--all", "--plain",
                                   "--no-legend", "postgresql*"}}));
  // The executables found depend on the machine running the test, so no list is expected; it only
  // checks that whatever was found comes from one of the patterns. An empty list passes.
  for (const auto& e : info.executaveis) {
    bool casa = false;
    for (const auto& p : padroes_psql_linux())
      for (const auto& c : expandir_curinga(p)) casa = casa || c == e;
    EXPECT_TRUE(casa) << e;
  }

  ClusterTeste cluster(PG_PORTA);
  ASSERT_TRUE(cluster.iniciado());
  // A systemctl that exits with 1 must give an empty service list, not an error, leaving the port
  // as the evidence that the server is active.
  sub.regras(Json::array({{{"prog", "systemctl"}, {"codigo", 1}}}));  // sem gerenciador
  info = detectar_postgres();
  EXPECT_EQ(info.servicos, Servicos{});
  EXPECT_TRUE(info.porta_aberta);
  EXPECT_TRUE(info.instalado);
  EXPECT_TRUE(info.ativo) << "a porta basta";
}

// Um servidor só em ::1 é achado pelo segundo host (localhost), depois de 127.0.0.1 falhar.
TEST(Deteccao, SegundoHostDaSondagem) {
  EXIGE_REDE_PRIVADA();
  addrinfo dica{}, *lista = nullptr;
  dica.ai_family = AF_INET6;
  dica.ai_socktype = SOCK_STREAM;
  if (::getaddrinfo("localhost", "5432", &dica, &lista) != 0) GTEST_SKIP() << "localhost sem ::1";
  ::freeaddrinfo(lista);
  int s = ::socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  int um = 1;
  ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &um, sizeof um);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  a.sin6_port = htons(PG_PORTA);
  // A machine without IPv6 on loopback cannot set up this scenario, so the test is skipped rather
  // than failed.
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    GTEST_SKIP() << "sem IPv6 no loopback";
  }
  ASSERT_EQ(::listen(s, 4), 0);
  // No rules are set: the substitute only keeps detection away from the real systemctl, since this
  // test looks at the port alone.
  Substitutos sub({"systemctl"});
  InfoPostgres info = detectar_postgres();
  ::close(s);
  EXPECT_TRUE(info.porta_aberta);
}

// O ramo do Windows, rodado aqui: substituto do PowerShell e raízes do ProgramFiles em pastas
// temporárias (com o separador deste sistema).
TEST(Deteccao, RegistroNoWindows) {
  EXIGE_REDE_PRIVADA();
  PastaTemp a, b;
  for (const char* v : {"16", "15"}) {
    fs::create_directories(a() / "PostgreSQL" / v / "bin");
    teste::gravar_arquivo(a() / "PostgreSQL" / v / "bin" / "psql.exe", "");
  }
  fs::create_directories(b() / "PostgreSQL" / "9.6" / "bin");
  teste::gravar_arquivo(b() / "PostgreSQL" / "9.6" / "bin" / "psql.exe", "");
  Substitutos sub({"powershell"});
  // The second line has no bar, so it must not become a service.
  sub.regras(
      Json::array({{{"prog", "powershell"}, {"saida", "postgresql-x64-16|Stopped\r\nlixo\r\n"}}}));
  VariavelTemp pf("ProgramFiles", a().string()), w64("ProgramW6432", b().string());
  InfoPostgres info = detectar_postgres_em(true);
  EXPECT_EQ(info.servicos, Servicos{servico("postgresql-x64-16", false)});
  Comando listar = comando_listar_servicos_windows();
  EXPECT_EQ(sub.argumentos("powershell").at(0), Comando(listar.begin() + 1, listar.end()));
  std::vector<std::string> exes = info.executaveis;
  // Raízes em ordem de código de caractere; dentro de uma raiz, a ordem do sistema de arquivos.
  bool a_primeiro = a().string() < b().string();
  // Two programs come from a and one from b, so the order is a, a, b or b, a, a. The middle one is
  // from a either way, and checking the two ends is enough. The size is asserted first because
  // both are indexed.
  ASSERT_EQ(exes.size(), 3u);
  auto de_a = [&](const std::string& e) { return e.rfind(a().string(), 0) == 0; };
  EXPECT_EQ(de_a(exes[0]), a_primeiro);
  EXPECT_EQ(de_a(exes[2]), !a_primeiro);
  EXPECT_TRUE(info.instalado);
  EXPECT_FALSE(info.ativo);

  // Both variables now name the folder with two versions; without removing the duplicate root the
  // count would be 4.
  VariavelTemp mesma("ProgramW6432", a().string());  // a mesma pasta duas vezes: uma busca
  info = detectar_postgres_em(true);
  EXPECT_EQ(info.executaveis.size(), 2u);
}

TEST(Deteccao, Relatorio) {
  using L = std::vector<std::string>;
  // Derives installed from any of the three kinds of evidence, and active from the port alone.
  auto registro = [](bool porta, Servicos servicos, L exes) {
    bool inst = porta || !servicos.empty() || !exes.empty();
    return InfoPostgres{servicos, exes, porta, inst, porta};
  };
  // In the last case the folder of each program is printed, not its path, and repeats are kept:
  // /x/1 appears twice. Only the first three programs are shown, so /z is left out. The port line
  // closes the report, and is omitted only when nothing was found.
  struct {
    InfoPostgres info;
    std::string esperado;
  } casos[] = {
      {registro(false, {}, {}), texto_tabela(tx::PG_NADA_ENCONTRADO) + "\n"},
      {registro(true, {}, {}),
       formatar_texto<tx::PG_PORTA_ESTADO>(5432, texto_tabela(tx::PG_PORTA_RESPONDE)) + "\n"},
      {registro(false, {servico("a.service", true), servico("b.service", false)},
                {"/x/1/psql", "/x/1/psql2", "/y/psql", "/z/psql"}),
       formatar_texto<tx::PG_SERVICO_ESTADO>("a.service", texto_tabela(tx::PG_SERVICO_RODANDO)) +
           "\n" +
           formatar_texto<tx::PG_SERVICO_ESTADO>("b.service", texto_tabela(tx::PG_SERVICO_PARADO)) +
           "\n" + formatar_texto<tx::PG_PROGRAMAS_EM>("/x/1") + "\n" +
           formatar_texto<tx::PG_PROGRAMAS_EM>("/x/1") + "\n" +
           formatar_texto<tx::PG_PROGRAMAS_EM>("/y") + "\n" +
           formatar_texto<tx::PG_PORTA_ESTADO>(5432, texto_tabela(tx::PG_PORTA_SEM_RESPOSTA)) +
           "\n"},
  };
  for (const auto& c : casos) {
    // A new console for each case, so that the exact comparison does not include text from the
    // previous one.
    ConsoleRoteiro con;
    mostrar_postgres(c.info);
    EXPECT_EQ(con.saida, c.esperado);
  }
}

}  // namespace
}  // namespace trelm
