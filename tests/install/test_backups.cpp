// Poda dos backups: as dez pastas mais novas ficam, pela hora da própria pasta; erros de
// remoção ficam calados.
#include "tests/install/transacao_util.h"
#include "core/tabela.h"
#include "core/formato.h"
#include "core/utilidades.h"
#include "install/diario.h"  // PREFIXO_BACKUP_INCOMPLETO

namespace trelm::teste {
namespace {

class Backups : public TesteRaiz {
 protected:
  // Pastas p00..p(n-1), p00 a mais antiga.
  void criar(int n) {
    for (int i = 0; i < n; ++i) {
      fs::path d = tmp / ("p" + std::string(i < 10 ? "0" : "") + std::to_string(i));
      grava(d / "dado", "x");
      fs::last_write_time(d, fs::file_time_type::clock::now() - std::chrono::hours(100 - i));
    }
  }
};

TEST_F(Backups, SemPastaOuComDezNadaAcontece) {
  podar_backups(tmp / "nao_existe");
  criar(10);
  auto antes = retrato(tmp.p);
  podar_backups(tmp.p);
  EXPECT_EQ(retrato(tmp.p), antes);
  EXPECT_EQ(con.saida, "");
}

// Um backup incompleto (nome provisório) não conta entre os dez nem sai pela poda: dez
// completos e dois incompletos, um mais velho e um mais novo que todos, ficam como estão.
TEST_F(Backups, IncompletoNaoConta) {
  criar(10);
  for (const auto& [nome, horas] : {std::pair{"velho", 200}, std::pair{"novo", 0}}) {
    const fs::path d = tmp / (std::string(PREFIXO_BACKUP_INCOMPLETO) + nome);
    grava(d / "dado", "parcial");
    fs::last_write_time(d, fs::file_time_type::clock::now() - std::chrono::hours(horas));
  }
  auto antes = retrato(tmp.p);
  podar_backups(tmp.p);
  EXPECT_EQ(retrato(tmp.p), antes);
  EXPECT_EQ(con.saida, "");
}

TEST_F(Backups, DozeFicamDezOsMaisVelhosSaemDoMaisNovoParaOMaisVelho) {
  criar(12);
  grava(tmp / "solto.txt", "arquivos não contam");
  // p00 é a mais velha pela criação, mas uma entrada nova dentro dela renova a hora da pasta.
  fs::create_directory(tmp / "p00/renovada");
  podar_backups(tmp.p);
  EXPECT_EQ(con.saida, formatar_texto<tx::BACKUP_REMOVIDO>(texto_caminho(tmp / "p02")) + "\n" +
                           formatar_texto<tx::BACKUP_REMOVIDO>(texto_caminho(tmp / "p01")) + "\n");
  EXPECT_FALSE(fs::exists(tmp / "p01") || fs::exists(tmp / "p02"));
  EXPECT_TRUE(fs::exists(tmp / "p00") && fs::exists(tmp / "p03") && fs::exists(tmp / "solto.txt"));
}

TEST_F(Backups, RemocaoQueFalhaNaoParaAsOutras) {
  criar(13);
  falhas::definir_observador([&](long, std::string_view op, const fs::path& p) {
    if (op == "apagar" && p == tmp / "p01" / "dado")
      throw fs::filesystem_error("apagar", p,
                                 std::make_error_code(std::errc::device_or_resource_busy));
  });
  podar_backups(tmp.p);
  EXPECT_EQ(contar(con.saida, inicio(tx::BACKUP_REMOVIDO)), 3u);
  EXPECT_TRUE(fs::exists(tmp / "p01/dado"));
  EXPECT_FALSE(fs::exists(tmp / "p00") || fs::exists(tmp / "p02"));
}

// Só uma pasta de verdade com um nome que o backup dá é podada: um link para uma pasta (que pode
// ser qualquer pasta do usuário, mais velha que todos os backups), uma pasta de outro nome e um
// backup incompleto não contam e ficam como estão, com o que o link aponta.
TEST_F(Backups, SoPastaComNomeDeBackupSai) {
  PastaTemp fora;
  grava(fora / "do_usuario.txt", "importante");
  fs::last_write_time(fora.p, fs::file_time_type::clock::now() - std::chrono::hours(500));
  criar(11);
  fs::create_directory_symlink(fora.p, tmp / "ligado");
  for (const char* nome : {"lost+found", "com espaço", ".oculta", "1.0."}) {
    grava(tmp / nome / "dado", "do usuário");
    fs::last_write_time(tmp / nome, fs::file_time_type::clock::now() - std::chrono::hours(400));
  }
  const auto fora_antes = retrato(fora.p);
  podar_backups(tmp.p);
  EXPECT_EQ(con.saida, formatar_texto<tx::BACKUP_REMOVIDO>(texto_caminho(tmp / "p00")) + "\n");
  EXPECT_TRUE(fs::is_symlink(tmp / "ligado"));
  EXPECT_EQ(retrato(fora.p), fora_antes);
  for (const char* nome : {"lost+found", "com espaço", ".oculta", "1.0."})
    EXPECT_EQ(le(tmp / nome / "dado"), "do usuário") << nome;
  EXPECT_TRUE(fs::exists(tmp / "p01"));
}

// Uma pasta de backups que é um link não é podada: nada do que ela aponta sai.
TEST_F(Backups, PastaDeBackupsQueEhLinkNaoEPodada) {
  PastaTemp fora;
  for (int i = 0; i < 15; ++i) {
    grava(fora / ("2024010" + std::to_string(i)) / "dado", "x");
    fs::last_write_time(fora / ("2024010" + std::to_string(i)),
                        fs::file_time_type::clock::now() - std::chrono::hours(100 - i));
  }
  fs::create_directory_symlink(fora.p, tmp / "_backups");
  const auto antes = retrato(fora.p);
  podar_backups(tmp / "_backups");
  EXPECT_EQ(retrato(fora.p), antes);
  EXPECT_EQ(con.saida, "");
}

}  // namespace
}  // namespace trelm::teste
