// Desfazer: as quatro fases em ordem, o primeiro erro comum encerra com o tx::DESFAZER_FALHOU, e a
// conferência final com o backup (tx::DESFAZER_DIFERE e tx::DESFAZER_OK).
#include "tests/install/transacao_util.h"
#include "core/tabela.h"
#include "core/formato.h"
#include "core/utilidades.h"

namespace trelm::teste {
namespace {

// Builds by hand what an update stopped halfway leaves behind, then calls desfazer directly. Its
// arguments are the root, the backup, the names of created items, pairs of a replaced item and its
// old copy, and the merged files, each with a flag saying whether it existed before.
class Desfazer : public TesteRaiz {
 protected:
  fs::path raiz() const { return tmp / "raiz"; }
  fs::path bkp() const { return tmp / "bkp"; }
  // The old copy lies beside the item in the root, so it can be put back with a rename.
  fs::path antigo(const std::string& item) const {
    return raiz() / (constantes().PREFIXO_ANTIGO + item);
  }
  fs::path st(const std::string& n) const { return raiz() / texto_tabela(tx::PASTA_STREAMLIT) / n; }
  // Um item substituído pela metade: a versão antiga sob o nome de cópia antiga (e no backup),
  // a nova no lugar.
  void substituido(const std::string& item, bool com_antigo = true) {
    // With com_antigo false the old version exists only in the backup, so the undo has to fetch it
    // from there.
    grava(bkp() / item / "a.txt", "antigo");
    if (com_antigo) grava(antigo(item) / "a.txt", "antigo");
    grava(raiz() / item / "a.txt", "novo, parcial");
  }
};

TEST_F(Desfazer, DiariosVaziosSoAvisam) {
  grava(raiz() / "x", "1");
  auto antes = retrato(tmp.p);
  // The test creates no backup folder: with empty lists there is nothing to take from it, and the
  // undo still ends with the success text.
  desfazer(raiz(), bkp(), {}, {}, {});
  EXPECT_EQ(retrato(tmp.p), antes);
  EXPECT_EQ(con.saida, texto_tabela(tx::DESFAZENDO) + "\n" + texto_tabela(tx::DESFAZER_OK) + "\n");
}

TEST_F(Desfazer, RestauraTudoNaOrdemDosDiarios) {
  grava(raiz() / "criado/f", "novo");
  grava(raiz() / "criado_arq", "novo");
  substituido("renomeia");
  // A time five hours back tells a rename, which keeps it, from a copy written now. The snapshot
  // below is taken before the undo because the old copy is gone afterwards.
  fs::last_write_time(antigo("renomeia") / "a.txt",
                      fs::file_time_type::clock::now() - std::chrono::hours(5));
  auto esperado_renomeia = retrato(antigo("renomeia"));
  substituido("do_backup", false);
  grava(st("novo.sql"), "criado pela mescla");
  grava(bkp() / texto_tabela(tx::PASTA_STREAMLIT) / "velho.sql", "versão anterior",
        fs::perms(0600));
  grava(st("velho.sql"), "sobrescrito");
  grava(st("sem_copia.sql"), "do pacote");  // existia, mas o backup não o tem como arquivo
  fs::create_directories(bkp() / texto_tabela(tx::PASTA_STREAMLIT) / "sem_copia.sql");

  // nunca_copiado and nunca_escrito.sql are listed but do not exist on disk, and the undo must
  // accept that without an error. In the last list, false means the merge created the file, so it
  // is deleted; true means it existed, so it comes back from the backup.
  desfazer(raiz(), bkp(), {"criado", "criado_arq", "nunca_copiado"},
           {{"renomeia", antigo("renomeia")}, {"do_backup", antigo("do_backup")}},
           {{st("novo.sql"), false},
            {st("velho.sql"), true},
            {st("sem_copia.sql"), true},
            {st("nunca_escrito.sql"), false}});

  EXPECT_FALSE(fs::exists(raiz() / "criado") || fs::exists(raiz() / "criado_arq"));
  EXPECT_FALSE(fs::exists(antigo("renomeia")));
  EXPECT_EQ(retrato(raiz() / "renomeia"), esperado_renomeia);  // renomeado: a hora antiga fica
  EXPECT_EQ(le(raiz() / "do_backup/a.txt"), "antigo");
  EXPECT_FALSE(fs::exists(st("novo.sql")));
  EXPECT_EQ(retrato(raiz() / texto_tabela(tx::PASTA_STREAMLIT)).at("velho.sql"),
            retrato(bkp() / texto_tabela(tx::PASTA_STREAMLIT)).at("velho.sql"));
  EXPECT_EQ(le(st("sem_copia.sql")), "do pacote");
  // The file left as the package wrote it does not spoil the final check, which still reports
  // success.
  EXPECT_EQ(contar(con.saida, texto_tabela(tx::DESFAZER_OK)), 1u);
  EXPECT_EQ(contar(con.saida, inicio(tx::DESFAZER_FALHOU)), 0u);
}

TEST_F(Desfazer, FalhaNaFaseUmParaTudoComTexto175) {
  grava(st("novo.sql"), "x");
  grava(raiz() / "criado", "fica");
  substituido("item");
  // Every delete fails, so the undo stops at the first one it tries. The created item, the old
  // copy and the partial new version must all still be there.
  falhas::definir_observador([](long, std::string_view op, const fs::path&) {
    if (op == "apagar")
      throw fs::filesystem_error("apagar", std::make_error_code(std::errc::permission_denied));
  });
  desfazer(raiz(), bkp(), {"criado"}, {{"item", antigo("item")}}, {{st("novo.sql"), false}});
  EXPECT_TRUE(fs::exists(raiz() / "criado") && fs::exists(antigo("item")));
  EXPECT_EQ(le(raiz() / "item/a.txt"), "novo, parcial");
  EXPECT_NE(con.saida.find(formatar_texto<tx::DESFAZER_FALHOU>("permissão negada (erro 13)",
                                                               texto_caminho(bkp()))),
            std::string::npos)
      << con.saida;
  // After a failure the final check must not report at all, neither a match nor a difference.
  EXPECT_EQ(contar(con.saida, texto_tabela(tx::DESFAZER_OK)) +
                contar(con.saida, inicio(tx::DESFAZER_DIFERE)),
            0u);
}

// A .streamlit da raiz que virou um link (para uma pasta de outro lugar) não recebe os arquivos
// que voltam do backup nem perde os que a mescla criou: o desfazer para com o aviso, e a pasta que
// o link aponta fica como estava.
TEST_F(Desfazer, StreamlitQueVirouLinkNaoRecebeNada) {
  PastaTemp fora;
  grava(fora / "config.toml", "de fora");
  grava(fora / "novo.sql", "de fora também");
  grava(bkp() / texto_tabela(tx::PASTA_STREAMLIT) / "config.toml", "do backup");
  fs::create_directories(raiz());
  fs::create_directory_symlink(fora.p, raiz() / texto_tabela(tx::PASTA_STREAMLIT));
  const auto antes = retrato(fora.p);
  // Both entries pass through the link: following it would overwrite config.toml outside the root
  // and delete novo.sql there. Each has a file in the target folder, so either mistake changes the
  // snapshot.
  EXPECT_EQ(desfazer(raiz(), bkp(), {}, {}, {{st("config.toml"), true}, {st("novo.sql"), false}}),
            Desfeito::Falhou);
  EXPECT_EQ(retrato(fora.p), antes);
  EXPECT_NE(con.saida.find(formatar_texto<tx::PASTA_DE_TRABALHO_LINK>(
                texto_caminho(raiz() / texto_tabela(tx::PASTA_STREAMLIT)))),
            std::string::npos)
      << con.saida;
}

TEST_F(Desfazer, RenomearDeVoltaQueFalhaDezVezesParaOsSeguintes) {
  substituido("a");
  substituido("b");
  // Only the rename of a's old copy fails, and it fails on every try, so the retries run out while
  // b could still be restored.
  falhas::definir_observador([&](long, std::string_view op, const fs::path& p) {
    if (op == "renomear" && p == antigo("a"))
      throw fs::filesystem_error("renomear", p,
                                 std::make_error_code(std::errc::device_or_resource_busy));
  });
  desfazer(raiz(), bkp(), {}, {{"a", antigo("a")}, {"b", antigo("b")}}, {});
  // Ten attempts give nine retry notices, because the tenth failure ends the undo instead of
  // announcing another try.
  EXPECT_EQ(contar(con.saida, inicio(tx::AVISO_NOVA_TENTATIVA)), 9u);
  EXPECT_NE(con.saida.find(inicio(tx::DESFAZER_FALHOU) + inicio(tx::ERRO_RENOMEAR)),
            std::string::npos)
      << con.saida;
  EXPECT_TRUE(fs::exists(antigo("b")));  // o par seguinte não foi restaurado
}

TEST_F(Desfazer, ConferenciaComOBackup) {
  substituido("item");
  // The old copy gains a file that the backup lacks. Renaming it back brings that file into the
  // item, so the root holds two files where the backup holds one, and the difference is reported.
  grava(antigo("item") / "depois_do_backup", "apareceu");
  desfazer(raiz(), bkp(), {}, {{"item", antigo("item")}}, {});
  EXPECT_NE(con.saida.find(formatar_texto<tx::DESFAZER_DIFERE>(texto_caminho(bkp()))),
            std::string::npos);

  // Sem substituídos nada é listado.
  con.saida.clear();
  // The console was cleared and the observer is set only now, so output and listings from the
  // first undo are not counted. The comparison adds 1 for each listing and 0 for other operations.
  long listagens = 0;
  falhas::definir_observador(
      [&](long, std::string_view op, const fs::path&) { listagens += op == "listar"; });
  desfazer(raiz(), bkp(), {}, {}, {});
  EXPECT_EQ(listagens, 0);
  EXPECT_EQ(contar(con.saida, texto_tabela(tx::DESFAZER_OK)), 1u);
}

TEST_F(Desfazer, InterrupcaoEncerraEPropaga) {
  grava(raiz() / "c1", "1");
  grava(raiz() / "c2", "2");
  falhas::armar(1, falhas::Falha::Interrupcao);
  // An interruption is not handled as an ordinary error: it leaves desfazer for the caller, no
  // failure text is printed, and c2, later in the list, is not touched.
  EXPECT_THROW(desfazer(raiz(), bkp(), {"c1", "c2"}, {}, {}), Interrupcao);
  EXPECT_TRUE(fs::exists(raiz() / "c2"));
  EXPECT_EQ(contar(con.saida, inicio(tx::DESFAZER_FALHOU)), 0u);
}

}  // namespace
}  // namespace trelm::teste
