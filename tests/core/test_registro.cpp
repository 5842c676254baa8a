// O registro: o console recebe toda mensagem como veio; o arquivo, só as que têm conteúdo,
// aparadas e com data e hora, e uma falha do arquivo nunca chega a quem chamou.
#include <gtest/gtest.h>

#include <sys/stat.h>  // umask

#include <ctime>
#include <fstream>
#include <sstream>

#include "comum/apoio.h"
#include "comum/console_roteiro.h"
#include "core/tabela.h"
#include "core/formato.h"
#include "core/console.h"
#include "core/registro.h"

namespace trelm {
namespace {

using teste::ler_arquivo;

std::string agora() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char b[64];
  return std::string(b, std::strftime(b, sizeof b, texto_tabela(tx::FORMATO_DATA).c_str(), &tm));
}

class Registro : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("trelm-registro-" +
           std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    arquivo = dir / "instalador.log";
    antes = estado();
  }
  void TearDown() override {
    estado() = antes;
    fs::remove_all(dir);
  }
  // Uma entrada do arquivo: o relógio pode virar o segundo durante a chamada.
  void esperar_entrada(const std::string& conteudo, const std::string& antes_do_log,
                       const std::string& t0, const std::string& t1, const std::string& msg) {
    EXPECT_TRUE(conteudo == antes_do_log + formatar_texto<tx::LINHA_LOG>(t0, msg) ||
                conteudo == antes_do_log + formatar_texto<tx::LINHA_LOG>(t1, msg))
        << conteudo;
  }
  fs::path dir, arquivo;
  Estado antes;
};

TEST_F(Registro, ConsoleEArquivo) {
  struct Caso {
    const char* nome;
    std::string msg;
    std::optional<std::string> entrada;  // nenhum: o arquivo fica como estava
  } casos[] = {
      {"vazia", "", std::nullopt},
      {"so_espacos", "  \t\n \r\n", std::nullopt},
      {"espacos_em_volta", "  \n Olá, mundo \t\n", "Olá, mundo"},
      {"quebras_dentro", "linha 1\nlinha 2\n", "linha 1\nlinha 2"},
      {"espaco_unicode", "\xC2\xA0pronto\xE3\x80\x80", "pronto"},
      // Um caminho que não é UTF-8: no arquivo, os bytes escapados (o console os escapa também).
      {"bytes_de_caminho", "em /tmp/r\xFF\xC3(/x", "em /tmp/r\\xff\\xc3(/x"},
  };
  estado().log = arquivo.string();
  const std::string anterior = "entrada de uma execução anterior\n";
  for (const auto& c : casos) {
    std::ofstream(arquivo, std::ios::binary) << anterior;
    teste::ConsoleRoteiro con;
    std::string t0 = agora();
    log(c.msg);
    std::string t1 = agora();
    EXPECT_EQ(con.saida, c.msg + "\n") << c.nome;
    EXPECT_GE(con.descargas, 1) << c.nome;
    if (c.entrada)
      esperar_entrada(ler_arquivo(arquivo), anterior, t0, t1, *c.entrada);
    else
      EXPECT_EQ(ler_arquivo(arquivo), anterior) << c.nome;
  }
}

TEST_F(Registro, RegistrarVaiSoAoArquivo) {
  estado().log = arquivo.string();
  teste::ConsoleRoteiro con;
  const std::string t0 = agora();
  registrar("detalhe: Connection refused");
  const std::string t1 = agora();
  EXPECT_EQ(con.saida, "");
  esperar_entrada(ler_arquivo(arquivo), "", t0, t1, "detalhe: Connection refused");
}

TEST_F(Registro, SemCaminhoSoConsole) {
  estado().log.reset();
  teste::ConsoleRoteiro con;
  log("mensagem");
  estado().log = "";
  log("outra");
  EXPECT_EQ(con.saida, "mensagem\noutra\n");
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(Registro, FalhaDoArquivoEhEngolida) {
  teste::ConsoleRoteiro con;
  fs::path sumida = dir / "sumiu" / "instalador.log";
  estado().log = sumida.string();
  EXPECT_NO_THROW(log("a pasta não existe"));
  EXPECT_FALSE(fs::exists(sumida.parent_path()));  // a pasta não é criada

  estado().log = dir.string();  // o caminho é uma pasta
  EXPECT_NO_THROW(log("o registro é uma pasta"));
  EXPECT_EQ(con.saida, "a pasta não existe\no registro é uma pasta\n");
}

TEST_F(Registro, EtapaLinhaVaziaEBanner) {
  estado().log = arquivo.string();
  teste::ConsoleRoteiro con;
  std::string t0 = agora();
  etapa(3, "Arquivos do produto");
  std::string t1 = agora();
  std::string banner = formatar_texto<tx::BANNER_ETAPA>(3, "Arquivos do produto");
  EXPECT_EQ(con.saida, "\n" + banner + "\n");
  esperar_entrada(ler_arquivo(arquivo), "", t0, t1, banner);
}

// O registro conta caminhos, usuários e servidores: só o dono o lê, mesmo com a umask comum, e um
// registro antigo com mais permissões passa a ser só dele na próxima entrada.
TEST_F(Registro, ArquivoSoDoDono) {
  estado().log = arquivo.string();
  teste::ConsoleRoteiro con;
  const mode_t umask_antes = ::umask(022);
  log("novo");
  EXPECT_EQ(fs::status(arquivo).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(arquivo, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                               fs::perms::others_read);
  log("antigo");
  EXPECT_EQ(fs::status(arquivo).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  ::umask(umask_antes);
  EXPECT_NE(ler_arquivo(arquivo).find("] antigo\n"), std::string::npos);
}

TEST_F(Registro, DuasExecucoesAcrescentam) {
  estado().log = arquivo.string();
  teste::ConsoleRoteiro con;
  log("primeira");
  log("segunda");
  std::string c = ler_arquivo(arquivo);
  auto p1 = c.find("] primeira\n");
  auto p2 = c.find("] segunda\n");
  ASSERT_NE(p1, std::string::npos);
  ASSERT_NE(p2, std::string::npos);
  EXPECT_LT(p1, p2);
  EXPECT_EQ(std::count(c.begin(), c.end(), '\n'), 2);
}

}  // namespace
}  // namespace trelm
