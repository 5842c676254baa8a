// Testes do código Win32, rodados no wine: o executor de programas (CreateProcessW, canais,
// tempo limite, interrupção), a linha de comando pelas regras do runtime C ida e volta por um
// filho de verdade, o console sobre canais, o ambiente e os caminhos em UTF-16, o registro com
// CR LF, as primitivas de arquivo e a sondagem TCP.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <cctype>
#include <cwctype>
#include <functional>

#include "core/tabela.h"
#include "core/formato.h"
#include "core/unicode.h"
#include "core/console.h"
#include "core/registro.h"
#include "core/processos.h"
#include "core/utilidades.h"
#include "tests/comum/console_roteiro.h"
#include "tests/windows/apoio.h"
#include "core/arquivos.h"
#include "core/gravacao.h"
#include "core/disco.h"
#include "core/abertura.h"
#include "core/confianca.h"
#include "postgres/postgres.h"

#include <aclapi.h>  // a lista de acesso que o teste da confiança muda

namespace trelm {
namespace {

using teste::ConsoleRoteiro;
using teste::gravar;
using teste::ler;
using teste::Pasta;

fs::path executavel() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH + 1);
  return fs::path(std::wstring(buf, n));
}
std::string filho() { return texto_caminho(executavel().parent_path() / L"filho.exe"); }

std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string r;
  for (unsigned char c : s) r += {d[c >> 4], d[c & 15]};
  return r;
}

// O processo do pid terminou (ou não existe mais).
bool terminou(DWORD pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!h) return true;
  bool fim = WaitForSingleObject(h, 5000) == WAIT_OBJECT_0;
  CloseHandle(h);
  return fim;
}

class Ambiente : public ::testing::Environment {
 public:
  void SetUp() override { carregar_tabela(); }
};
const auto* const g_ambiente = ::testing::AddGlobalTestEnvironment(new Ambiente);

// Cada elemento chega ao filho como um argumento, intacto, pelo parser do runtime C.
TEST(LinhaComando, IdaEVoltaPorUmFilho) {
  const std::vector<Comando> casos = {
      {"simples", "dois"},
      {"", "a b", "\tTab", "fim vazio", ""},
      {"aspa\"dentro", "\"", "\"\"", "\"entre aspas\""},
      {"C:\\pasta\\", "C:\\com espaço\\", "\\\\servidor\\partilha\\", "\\"},
      {"barras\\\"aspa", "a\\\\\"b", "a\\\\b c\\\\", "\\\\\\\""},
      {"ção ñ 日本", "%PATH%", "a&b|c<d>e^f", "'simples'", "*?"},
  };
  for (const auto& args : casos) {
    Comando cmd{filho(), "argv"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    std::string esperado;
    for (const auto& a : args) esperado.append("[").append(hex(a)).append("]\n");
    EXPECT_EQ(saida(cmd), esperado) << linha_comando_windows(cmd);
  }
}

TEST(LinhaComando, FormaDaLinha) {
  EXPECT_EQ(linha_comando_windows({"a", "", "b c", "d\"e", "f\\", "g h\\", "i\\\"j"}),
            "a \"\" \"b c\" d\\\"e f\\ \"g h\\\\\" i\\\\\\\"j");
}

TEST(Executar, CodigoDeSaidaEProgramaAusente) {
  ConsoleRoteiro c;
  EXPECT_EQ(executar({filho(), "sair", "3"}), 3);
  EXPECT_EQ(executar({"cmd", "/c", "exit", "3"}), 3);
  EXPECT_EQ(executar({filho(), "sair", "0"}), 0);
  EXPECT_EQ(executar({"programa-que-nao-existe-trelm"}), 127);
  EXPECT_EQ(executar({"C:\\pasta-que-nao-existe\\prog.exe"}), 127);
  EXPECT_EQ(c.saida, "");
}

TEST(Executar, ArquivoQueNaoEhProgramaDa126ERegistra) {
  Pasta d;
  fs::path falso = *d / "falso.exe";
  gravar(falso, "isto não é um programa\n");
  ConsoleRoteiro c;
  EXPECT_EQ(executar({texto_caminho(falso)}), 126);
  // O aviso do tx::AVISO_NAO_EXECUTOU com o programa e o texto do erro, no console (e no registro).
  std::string inicio = formatar_texto<tx::AVISO_NAO_EXECUTOU>(texto_caminho(falso), "");
  EXPECT_EQ(c.saida.rfind(inicio, 0), 0u) << c.saida;
  EXPECT_GT(aparar(c.saida).size(), aparar(inicio).size()) << c.saida;
}

TEST(Executar, EntradaChegaInteiraEmBytes) {
  Pasta d;
  std::string dados;
  for (int i = 0; i < 300000; ++i) dados += static_cast<char>(i % 251);
  dados += "\r\n\n\r\x1a fim";
  fs::path arq = *d / "entrada.bin";
  EXPECT_EQ(executar({filho(), "gravar", texto_caminho(arq)}, std::nullopt, dados), 0);
  EXPECT_EQ(ler(arq) == dados, true);
}

TEST(Saida, CapturaDecodificaEDescartaFalhas) {
  EXPECT_EQ(saida({filho(), "imprimir", "200000"}).size(), 200000u);
  // Bytes que não são UTF-8 viram U+FFFD, sem erro.
  EXPECT_EQ(saida({filho(), "bytes", "61ff62c3"}),
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd");
  EXPECT_EQ(saida({filho(), "sair", "1"}), "");
  EXPECT_EQ(saida({"programa-que-nao-existe-trelm"}), "");
  EXPECT_EQ(saida({"cmd", "/c", "echo", "ok"}), "ok\r\n");
}

TEST(Saida, PastaDeTrabalho) {
  Pasta d;
  std::string pasta = saida({filho(), "pasta"}, *d);
  ASSERT_FALSE(pasta.empty());
  EXPECT_TRUE(fs::equivalent(caminho_de(pasta), *d)) << pasta;
}

TEST(Rodar, EntradaESaidaGrandesAoMesmoTempo) {
  std::string dados;
  for (int i = 0; i < 1 << 20; ++i) dados += static_cast<char>((i * 7) % 256);
  Pedido p;
  p.cmd = {filho(), "eco"};
  p.entrada = Fluxo::Canal;
  p.dados_entrada = dados;
  p.saida = Fluxo::Canal;
  Resultado r = rodar(p);
  ASSERT_FALSE(r.erro_inicio);
  EXPECT_EQ(r.codigo, 0);
  EXPECT_EQ(r.saida.size(), dados.size());
  EXPECT_TRUE(r.saida == dados);
}

TEST(Rodar, TempoLimiteMataOFilho) {
  Pasta d;
  fs::path pid = *d / "pid";
  Pedido p;
  p.cmd = {filho(), "dormir", texto_caminho(pid)};
  p.entrada = Fluxo::Nulo;
  p.saida = Fluxo::Canal;
  p.timeout = 2;
  Resultado r = rodar(p);
  EXPECT_TRUE(r.expirou);
  ASSERT_FALSE(ler(pid).empty());
  EXPECT_TRUE(terminou(static_cast<DWORD>(std::stoul(ler(pid)))));
  fs::remove(pid);
  EXPECT_EQ(saida(p.cmd, std::nullopt, 1), "");
  ASSERT_FALSE(ler(pid).empty());
  EXPECT_TRUE(terminou(static_cast<DWORD>(std::stoul(ler(pid)))));
}

TEST(Rodar, InterrupcaoEncerraOFilhoESobe) {
  Pasta d;
  fs::path pid = *d / "pid";
  definir_gancho_interrupcao([&] { return !ler(pid).empty(); });
  Pedido p;
  p.cmd = {filho(), "dormir", texto_caminho(pid)};
  bool interrompeu = false;
  try {
    rodar(p);
  } catch (const Interrupcao&) {
    interrompeu = true;
  }
  definir_gancho_interrupcao(nullptr);
  EXPECT_TRUE(interrompeu);
  ASSERT_FALSE(ler(pid).empty());
  EXPECT_TRUE(terminou(static_cast<DWORD>(std::stoul(ler(pid)))));
}

TEST(Programas, BuscaNoCaminhoEPrefixos) {
  auto cmd = procurar_programa("cmd");
  ASSERT_TRUE(cmd);
  std::string nome = cmd->filename().string();
  for (auto& ch : nome) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(nome, "cmd.exe");
  EXPECT_TRUE(procurar_programa("cmd.exe"));
  EXPECT_TRUE(procurar_programa(filho()));
  EXPECT_FALSE(procurar_programa("programa-que-nao-existe-trelm"));
  EXPECT_FALSE(procurar_programa(""));
  EXPECT_EQ(uid_efetivo(), -1);
  EXPECT_TRUE(eh_windows());
  const Comando c{"winget", "install", "x"};
  EXPECT_EQ(como_root(c), c);
}

// Console sobre canais: este mesmo programa, chamado com --ler, lê a entrada padrão e mostra o que
// leu (ver main).
TEST(Console, LinhasDeUmCanal) {
  Pedido p;
  p.cmd = {texto_caminho(executavel()), "--ler"};
  p.entrada = Fluxo::Canal;
  p.dados_entrada = "um\r\ndois\nsenha ção\r\nsem fim";
  p.saida = Fluxo::Canal;
  Resultado r = rodar(p);
  ASSERT_FALSE(r.erro_inicio);
  EXPECT_EQ(r.codigo, 0);
  EXPECT_EQ(r.saida, "terminal=0\n[um]\n[dois]\nPrompt: [senha ção]\n[sem fim]\nfim\n");
}

TEST(Ambiente, VariaveisEmUtf16) {
  // O núcleo e o subsistema do PostgreSQL têm cada um a sua leitura (em UTF-16 os dois).
  std::vector<std::function<std::optional<std::string>()>> leituras = {
      [] { return variavel_ambiente(std::string_view("TRELM_TESTE_VAR")); },
      [] { return variavel_ambiente(std::string("TRELM_TESTE_VAR")); },
  };
  for (const auto& ler_var : leituras) {
    SetEnvironmentVariableW(L"TRELM_TESTE_VAR", L"ção \u65e5");
    EXPECT_EQ(ler_var(), "ção \xe6\x97\xa5");
    SetEnvironmentVariableW(L"TRELM_TESTE_VAR", L"");
    EXPECT_EQ(ler_var(), "");
    SetEnvironmentVariableW(L"TRELM_TESTE_VAR", nullptr);
    EXPECT_EQ(ler_var(), std::nullopt);
  }
  // O filho herda o ambiente do instalador.
  SetEnvironmentVariableW(L"TRELM_TESTE_VAR", L"ção");
  EXPECT_EQ(executar({"cmd", "/c", "if", "defined", "TRELM_TESTE_VAR", "exit", "4"}), 4);
  SetEnvironmentVariableW(L"TRELM_TESTE_VAR", nullptr);
  EXPECT_EQ(executar({"cmd", "/c", "if", "defined", "TRELM_TESTE_VAR", "exit", "4"}), 0);
}

// A senha do modo sem perguntas fica só com o instalador: nenhum filho a herda, seja qual for a
// caixa do nome (no Windows, TRELM_PG_SENHA e trelm_pg_senha são a mesma variável).
TEST(Ambiente, SenhaNaoPassaAosFilhos) {
  const std::wstring nome = caminho_de(texto_tabela(tx::VARIAVEL_SENHA)).wstring();
  std::wstring minusc = nome;
  for (auto& ch : minusc) ch = static_cast<wchar_t>(std::towlower(ch));
  const Comando tem_senha{"cmd",  "/c", "if", "defined", texto_tabela(tx::VARIAVEL_SENHA),
                          "exit", "5"};
  for (const auto& n : {nome, minusc}) {
    SetEnvironmentVariableW(n.c_str(), L"segredo ção");
    EXPECT_EQ(variavel_ambiente(std::string_view(texto_tabela(tx::VARIAVEL_SENHA))), "segredo ção");
    EXPECT_EQ(executar(tem_senha), 0);
    EXPECT_EQ(saida({"cmd", "/c", "set"}).find("segredo"), std::string::npos);
    SetEnvironmentVariableW(n.c_str(), nullptr);
  }
  SetEnvironmentVariableW(L"TRELM_PG_SENHA_NAO", L"1");  // outro nome, mesmo prefixo: passa
  EXPECT_EQ(executar({"cmd", "/c", "if", "defined", "TRELM_PG_SENHA_NAO", "exit", "5"}), 5);
  SetEnvironmentVariableW(L"TRELM_PG_SENHA_NAO", nullptr);
}

TEST(Caminhos, Utf8EUtf16) {
  Pasta d;
  const std::string nome = "açúcar 日本 ñ.txt";
  fs::path p = *d / caminho_de(nome);
  gravar(p, "x");
  ASSERT_TRUE(fs::exists(p));
  bool achou = false;
  for (const auto& e : fs::directory_iterator(*d))
    achou = achou || texto_caminho(e.path().filename()) == nome;
  EXPECT_TRUE(achou);
  EXPECT_EQ(texto_caminho(caminho_de(nome)), nome);
}

TEST(Registro, ArquivoComQuebrasDoWindows) {
  Pasta d;
  fs::path arq = *d / "registro.log";
  ConsoleRoteiro c;
  estado().log = texto_caminho(arq);
  log("primeira\nsegunda");
  log("   ");
  estado().log.reset();
  EXPECT_EQ(c.saida, "primeira\nsegunda\n   \n");
  std::string conteudo = ler(arq);
  EXPECT_NE(conteudo.find("primeira\r\nsegunda"), std::string::npos) << conteudo;
  EXPECT_EQ(conteudo.find("\n\n"), std::string::npos);
  for (std::size_t i = 0; i < conteudo.size(); ++i) {
    if (conteudo[i] == '\n') {
      EXPECT_EQ(conteudo[i - 1], '\r') << i;
    }
  }
}

TEST(Arquivos, CopiaLevaConteudoHoraESomenteLeitura) {
  Pasta d;
  fs::path o = *d / "orig.bin", dest = *d / "cópia.bin";
  std::string dados("a\0b\r\nc", 6);
  gravar(o, dados);
  auto hora = std::chrono::time_point_cast<std::chrono::seconds>(fs::file_time_type::clock::now()) -
              std::chrono::hours(24 * 40);
  fs::last_write_time(o, hora);
  gravar(dest, "conteúdo antigo, mais longo que o novo");
  op::sistema::copiar_arquivo(o, dest);
  EXPECT_TRUE(ler(dest) == dados);
  EXPECT_EQ(fs::last_write_time(dest), hora);

  fs::path ro = *d / "ro.txt", ro_copia = *d / "ro-copia.txt";
  gravar(ro, "r");
  SetFileAttributesW(ro.c_str(), FILE_ATTRIBUTE_READONLY);
  op::sistema::copiar_arquivo(ro, ro_copia);
  EXPECT_TRUE(GetFileAttributesW(ro_copia.c_str()) & FILE_ATTRIBUTE_READONLY);
  SetFileAttributesW(ro.c_str(), FILE_ATTRIBUTE_NORMAL);
  SetFileAttributesW(ro_copia.c_str(), FILE_ATTRIBUTE_NORMAL);

  EXPECT_THROW(op::sistema::copiar_arquivo(*d / "nao-existe", *d / "x"), fs::filesystem_error);
  EXPECT_THROW(op::sistema::copiar_arquivo(*d, *d / "x"), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(*d / "x"));
}

TEST(Arquivos, LinkDePastaEhPontoDeReparacao) {
  Pasta d;
  fs::path alvo = *d / "alvo", link = *d / "link";
  fs::create_directories(alvo);
  EXPECT_FALSE(op::sistema::ponto_de_reparacao(alvo));
  EXPECT_FALSE(op::sistema::ponto_de_reparacao(*d / "nao-existe"));
  if (!CreateSymbolicLinkW(
          link.c_str(), alvo.c_str(),
          SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
    GTEST_SKIP() << "este sistema não cria links de pasta (código " << GetLastError() << ")";
  WIN32_FIND_DATAW achado{};
  HANDLE f = FindFirstFileW(link.c_str(), &achado);
  if (f == INVALID_HANDLE_VALUE)
    GTEST_SKIP() << "este sistema (o wine) diz que criou o link, mas não o mostra";
  FindClose(f);
  EXPECT_TRUE(op::sistema::ponto_de_reparacao(link));
}

// Links de pasta, de arquivo e quebrados: existem, são lidos, copiados e apagados eles mesmos,
// sem tocar no destino; onde o sistema (o wine) não os cria ou não os mostra, o caso é pulado.
TEST(Arquivos, LinksCopiadosEApagadosSemSeguir) {
  Pasta d;
  const fs::path alvo = *d / "alvo", arq = *d / "arq.txt";
  fs::create_directories(alvo);
  gravar(alvo / "dentro.txt", "fica");
  gravar(arq, "arquivo");
  struct Caso {
    const char* nome;
    fs::path destino;
    DWORD marcas;
  } casos[] = {{"pasta", alvo, SYMBOLIC_LINK_FLAG_DIRECTORY},
               {"arquivo", arq, 0},
               {"quebrado", *d / "nao-existe", SYMBOLIC_LINK_FLAG_DIRECTORY}};
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    const fs::path link = *d / (std::string("link-") + c.nome);
    if (!CreateSymbolicLinkW(link.c_str(), c.destino.c_str(),
                             c.marcas | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
      GTEST_SKIP() << "este sistema não cria links (código " << GetLastError() << ")";
    if (!op::sistema::ponto_de_reparacao(link))
      GTEST_SKIP() << "este sistema (o wine) diz que criou o link, mas não o mostra";
    EXPECT_TRUE(op::existe(link));
    EXPECT_TRUE(op::eh_link(link));
    EXPECT_EQ(op::ler_link(link), c.destino);
    const fs::path copia = *d / (std::string("copia-") + c.nome);
    op::copiar_link(link, copia);
    EXPECT_TRUE(op::sistema::ponto_de_reparacao(copia));
    EXPECT_EQ(op::ler_link(copia), c.destino);
    bool listado = false;
    for (const auto& e : op::listar(*d))
      listado |= e.nome == texto_caminho(copia.filename()) && e.link;
    EXPECT_TRUE(listado);
    op::apagar(copia);
    op::apagar(link);
    EXPECT_FALSE(op::existe(copia) || op::existe(link));
  }
  EXPECT_EQ(ler(alvo / "dentro.txt"), "fica");
  EXPECT_EQ(ler(arq), "arquivo");
}

// Um arquivo somente leitura (um 0444 do pacote) se apaga e se sobrescreve; a cópia fica somente
// leitura.
TEST(Arquivos, SomenteLeituraSeApagaESeSobrescreve) {
  Pasta d;
  const fs::path o = *d / "o.txt", dest = *d / "d.txt", solto = *d / "solto.txt";
  gravar(o, "novo");
  gravar(dest, "velho");
  gravar(solto, "x");
  for (const auto& p : {o, dest, solto}) SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_READONLY);
  op::copiar_arquivo(o, dest);
  EXPECT_EQ(ler(dest), "novo");
  EXPECT_TRUE(GetFileAttributesW(dest.c_str()) & FILE_ATTRIBUTE_READONLY);
  op::apagar(solto);
  op::apagar(dest);
  EXPECT_FALSE(fs::exists(solto) || fs::exists(dest));
  op::apagar(*d / "nao-existe");  // não existir não é erro
  SetFileAttributesW(o.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// Quantos nomes o arquivo tem (links físicos do NTFS).
DWORD nomes_do_arquivo(const fs::path& p) {
  HANDLE h = CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = GetFileInformationByHandle(h, &info);
  CloseHandle(h);
  return ok ? info.nNumberOfLinks : 0;
}

// O backup por links físicos: um segundo nome dos mesmos bytes; um arquivo somente leitura (cujo
// atributo os dois nomes dividiriam) e um destino que existe ficam para a cópia de reserva.
TEST(Arquivos, LinkFisicoDivideOsBytesESomenteLeituraVaiPelaCopia) {
  Pasta d;
  const fs::path o = *d / "o.txt", l = *d / "l.txt", ro = *d / "ro.txt";
  gravar(o, "conteúdo");
  gravar(ro, "só leitura");
  SetFileAttributesW(ro.c_str(), FILE_ATTRIBUTE_READONLY);
  op::ligar(o, l);
  EXPECT_EQ(ler(l), "conteúdo");
  EXPECT_EQ(nomes_do_arquivo(o), 2u);
  op::apagar(o);
  EXPECT_EQ(ler(l), "conteúdo");
  EXPECT_EQ(nomes_do_arquivo(l), 1u);
  EXPECT_THROW(op::ligar(ro, *d / "ro2.txt"), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(*d / "ro2.txt"));
  gravar(*d / "ocupado.txt", "x");
  EXPECT_THROW(op::ligar(l, *d / "ocupado.txt"), fs::filesystem_error);
  SetFileAttributesW(ro.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(Arquivos, HoraDaPasta) {
  Pasta d;
  fs::path o = *d / "o", dest = *d / "d";
  fs::create_directories(o);
  fs::create_directories(dest);
  auto abrir = [](const fs::path& p, DWORD acesso) {
    return CreateFileW(p.c_str(), acesso, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  };
  const FILETIME hora{0x12345600u, 0x01d00000u};  // uma data de 2014, bem longe de agora
  HANDLE h = abrir(o, FILE_WRITE_ATTRIBUTES);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(SetFileTime(h, nullptr, &hora, &hora));
  CloseHandle(h);
  op::sistema::copiar_atributos_pasta(o, dest);
  FILETIME acesso{}, modificacao{};
  h = abrir(dest, FILE_READ_ATTRIBUTES);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(GetFileTime(h, nullptr, &acesso, &modificacao));
  CloseHandle(h);
  EXPECT_EQ(modificacao.dwHighDateTime, hora.dwHighDateTime);
  EXPECT_EQ(modificacao.dwLowDateTime, hora.dwLowDateTime);
}

TEST(Arquivos, AtributosDaPasta) {
  Pasta d;
  fs::path o = *d / "o", dest = *d / "d";
  fs::create_directories(o);
  fs::create_directories(dest);
  EXPECT_THROW(op::sistema::copiar_atributos_pasta(*d / "nao-existe", dest), fs::filesystem_error);
  EXPECT_THROW(op::sistema::copiar_atributos_pasta(o, *d / "nao-existe"), fs::filesystem_error);
  SetFileAttributesW(o.c_str(), FILE_ATTRIBUTE_READONLY);
  if (!(GetFileAttributesW(o.c_str()) & FILE_ATTRIBUTE_READONLY))
    GTEST_SKIP() << "este sistema (o wine) não guarda o atributo somente leitura de pastas";
  op::sistema::copiar_atributos_pasta(o, dest);
  EXPECT_TRUE(GetFileAttributesW(dest.c_str()) & FILE_ATTRIBUTE_READONLY);
  SetFileAttributesW(o.c_str(), FILE_ATTRIBUTE_NORMAL);
  op::sistema::copiar_atributos_pasta(o, dest);
  EXPECT_FALSE(GetFileAttributesW(dest.c_str()) & FILE_ATTRIBUTE_READONLY);
}

TEST(ArquivoProvisorio, TrocaODestinoOuNaoDeixaRastro) {
  Pasta d;
  fs::path destino = *d / caminho_de("secrets ção.toml");
  const fs::path provisorio = *d / caminho_de("secrets ção.toml.tmp");
  gravar(destino, "antigo");
  {
    // Em dois blocos pelo mesmo HANDLE; o destino só muda na troca.
    ArquivoProvisorio p(destino, ".tmp", true);
    EXPECT_EQ(p.caminho(), provisorio);
    p.escrever(std::string("novo\r\n", 6));
    p.escrever(std::string("\0fim", 4));
    p.fechar();
    EXPECT_TRUE(ler(provisorio) == std::string("novo\r\n\0fim", 10));
    EXPECT_EQ(ler(destino), "antigo");
    p.colocar_no_lugar();
  }
  EXPECT_TRUE(ler(destino) == std::string("novo\r\n\0fim", 10));
  EXPECT_FALSE(fs::exists(provisorio));
  {
    ArquivoProvisorio p(destino, ".tmp", true);
    p.escrever("descartado");
    EXPECT_TRUE(fs::exists(p.caminho()));
  }
  EXPECT_FALSE(fs::exists(provisorio));
  EXPECT_TRUE(ler(destino) == std::string("novo\r\n\0fim", 10));
  EXPECT_THROW(ArquivoProvisorio(*d / "sem-pasta" / "x", ".tmp", true), fs::filesystem_error);
}

TEST(ArquivoProvisorio, ParcialMantidoEFalhaNaTrocaSemRastro) {
  Pasta d;
  const fs::path destino = *d / "pacote", parcial = *d / "pacote.parcial";
  gravar(destino, "antigo");
  {
    // Sobra::Manter: o que foi escrito fica, e o HANDLE fechado deixa abri-lo de novo.
    ArquivoProvisorio p(destino, ".parcial", false, ArquivoProvisorio::Sobra::Manter);
    p.escrever("metade");
  }
  EXPECT_EQ(ler(parcial), "metade");
  {
    ArquivoProvisorio p(destino, ".parcial", false, ArquivoProvisorio::Sobra::Manter);
    EXPECT_EQ(ler(parcial), "");  // a tentativa seguinte esvazia o parcial
    p.descartar();
    EXPECT_FALSE(fs::exists(parcial));
  }
  // Uma falha na troca (a costura armada na 4ª operação: criar, escrever, fechar, renomear).
  falhas::armar(4, falhas::Falha::Sistema);
  {
    ArquivoProvisorio p(destino, ".tmp", true);
    p.escrever("novo");
    EXPECT_THROW(p.colocar_no_lugar(), fs::filesystem_error);
  }
  falhas::zerar();
  EXPECT_EQ(ler(destino), "antigo");
  EXPECT_FALSE(fs::exists(*d / "pacote.tmp"));
  // O destino aberto por outro sem compartilhar a remoção: MoveFileExW falha e nada muda.
  HANDLE h = CreateFileW(destino.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  {
    ArquivoProvisorio p(destino, ".tmp", true);
    p.escrever("novo");
    EXPECT_THROW(p.colocar_no_lugar(), fs::filesystem_error);
  }
  CloseHandle(h);
  EXPECT_EQ(ler(destino), "antigo");
  EXPECT_FALSE(fs::exists(*d / "pacote.tmp"));
}

// LockFileEx: um segundo pedido (outro HANDLE) não obtém a trava até o primeiro fechar; e a
// descarga da árvore passa pelos arquivos, o somente leitura inclusive, sem erro.
TEST(Disco, TravaExclusivaEDescarga) {
  const fs::path d = fs::temp_directory_path() / L"trelm-disco";
  std::error_code ec;
  fs::remove_all(d, ec);
  fs::create_directories(d / L"a");
  {
    disco::Trava a(d / L"trava");
    ASSERT_TRUE(a.obtida());
    EXPECT_FALSE(disco::Trava(d / L"trava").obtida());
  }
  EXPECT_TRUE(disco::Trava(d / L"trava").obtida());
  std::ofstream(d / L"a" / L"x.txt") << "x";
  std::ofstream(d / L"a" / L"ro.txt") << "y";
  SetFileAttributesW((d / L"a" / L"ro.txt").c_str(), FILE_ATTRIBUTE_READONLY);
  EXPECT_NO_THROW(disco::sincronizar_arvore(d));
  EXPECT_NO_THROW(disco::sincronizar_pasta(d));
  SetFileAttributesW((d / L"a" / L"ro.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
  fs::remove_all(d, ec);
}

// A confiança pelo Windows: o dono e a lista de acesso lidos do próprio handle. Uma pasta criada
// pelo teste é de quem roda; dar a Todos (S-1-1-0) o direito de modificá-la faz dela uma pasta em
// que outra conta troca o que está dentro, e a recusa diz quem.
TEST(Confianca, DonoEListaDeAcessoDoHandle) {
  Pasta d;
  const fs::path ok = (*d) / L"ok", aberta = (*d) / L"aberta";
  fs::create_directories(ok);
  fs::create_directories(aberta);
  const confianca::Inspecao i = confianca::sistema::inspecionar(ok);
  EXPECT_EQ(i.tipo, confianca::Inspecao::Tipo::Pasta);
  EXPECT_TRUE(i.dono_confiavel) << i.dono;
  EXPECT_EQ(confianca::sistema::inspecionar((*d) / L"nada").tipo,
            confianca::Inspecao::Tipo::Ausente);

  PSID todos = nullptr;
  SID_IDENTIFIER_AUTHORITY mundo = SECURITY_WORLD_SID_AUTHORITY;
  ASSERT_TRUE(AllocateAndInitializeSid(&mundo, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &todos));
  PACL atual = nullptr, nova = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(aberta.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, &atual, nullptr, &sd),
            ERROR_SUCCESS);
  EXPLICIT_ACCESS_W ea{};
  ea.grfAccessPermissions = FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE;
  ea.grfAccessMode = GRANT_ACCESS;
  ea.grfInheritance = NO_INHERITANCE;
  ea.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  ea.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  ea.Trustee.ptstrName = static_cast<LPWSTR>(todos);
  ASSERT_EQ(SetEntriesInAclW(1, &ea, atual, &nova), ERROR_SUCCESS);
  const DWORD mudou =
      SetNamedSecurityInfoW(const_cast<LPWSTR>(aberta.c_str()), SE_FILE_OBJECT,
                            DACL_SECURITY_INFORMATION, nullptr, nullptr, nova, nullptr);
  LocalFree(nova);
  LocalFree(sd);
  FreeSid(todos);
  ASSERT_EQ(mudou, ERROR_SUCCESS);

  const confianca::Inspecao j = confianca::sistema::inspecionar(aberta);
  EXPECT_EQ(j.gravacao, confianca::Gravacao::Outros) << j.modo;
  EXPECT_NE(j.modo.find("S-1-1-0"), std::string::npos) << j.modo;
  const auto r = confianca::primeira_recusa(aberta / L"python.exe");
  ASSERT_TRUE(r);
  // A primeira recusa pode estar acima (as pastas do wine não são as do Windows); a da pasta
  // aberta aparece quando o caminho até ela passa.
  if (r->caminho == aberta) {
    EXPECT_NE(r->modo.find("S-1-1-0"), std::string::npos) << r->modo;
  }
}

// O registro e a trava: uma pasta (e um link, onde o sistema os cria) no lugar do arquivo não é
// aberta, e o destino do link fica como estava.
TEST(Abertura, PastaNoLugarDoArquivo) {
  Pasta d;
  fs::create_directories((*d) / L"pasta");
  for (const auto& usar : std::vector<std::function<void(const fs::path&)>>{
           [](const fs::path& p) { acrescentar_so_dono(p, "x"); },
           [](const fs::path& p) { disco::Trava t(p); }}) {
    try {
      usar((*d) / L"pasta");
      ADD_FAILURE() << "abriu uma pasta";
    } catch (const fs::filesystem_error& e) {
      EXPECT_EQ(e.code(), abertura::nao_arquivo_comum());
    }
  }
  acrescentar_so_dono((*d) / L"registro.log", "um");
  acrescentar_so_dono((*d) / L"registro.log", "dois");
  EXPECT_EQ(ler((*d) / L"registro.log"), "umdois");
}

TEST(Abertura, LinkNoLugarDoArquivo) {
  Pasta d;
  gravar((*d) / L"alvo.txt", "do outro");
  if (!CreateSymbolicLinkW(((*d) / L"link.log").c_str(), ((*d) / L"alvo.txt").c_str(),
                           SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
      !op::eh_link((*d) / L"link.log"))
    GTEST_SKIP() << "este sistema não cria links (código " << GetLastError() << ")";
  try {
    acrescentar_so_dono((*d) / L"link.log", "x");
    ADD_FAILURE() << "gravou através do link";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), abertura::nao_arquivo_comum());
  }
  EXPECT_EQ(ler((*d) / L"alvo.txt"), "do outro");
}

TEST(Sondagem, PortaAbertaEFechada) {
  WSADATA w;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &w), 0);
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(s, INVALID_SOCKET);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(s, 4), 0);
  int tam = sizeof a;
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &tam), 0);
  long long porta = ntohs(a.sin_port);
  EXPECT_TRUE(porta_aberta("127.0.0.1", porta, 2.0));
  closesocket(s);
  EXPECT_FALSE(porta_aberta("127.0.0.1", porta, 2.0));
  EXPECT_FALSE(porta_aberta("127.0.0.1", 70000, 2.0));
  WSACleanup();
}

// O lado filho do teste do console.
int ler_entrada_e_mostrar() {
  Console& c = console_padrao();
  c.escrever(c.entrada_eh_terminal() ? "terminal=1\n" : "terminal=0\n");
  for (int i = 0; i < 2; ++i) {
    auto l = c.ler_linha();
    c.escrever(l ? "[" + *l + "]\n" : "nenhum\n");
  }
  auto oculta = ler_sem_eco_terminal([&] {
    c.escrever("Prompt: ");
    c.descarregar();
  });
  c.escrever(oculta ? "[" + *oculta + "]\n" : "nenhum\n");
  auto ultima = c.ler_linha();
  c.escrever(ultima ? "[" + *ultima + "]\n" : "nenhum\n");
  c.escrever(c.ler_linha() ? "sobrou\n" : "fim\n");
  c.descarregar();
  return 0;
}

}  // namespace
}  // namespace trelm

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--ler") return trelm::ler_entrada_e_mostrar();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
