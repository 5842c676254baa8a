// Links na raiz, no backup e no estágio: copiados, listados, conferidos e apagados como links,
// nunca seguidos; e os bits de permissão (0444) que a cópia mantém. Os casos que numa regressão
// copiariam sem fim rodam num tmpfs pequeno, só deles.
#include <sys/mount.h>
#include <sys/wait.h>

#include <functional>

#include "core/formato.h"
#include "core/tabela.h"
#include "tests/install/transacao_util.h"

namespace trelm::teste {
namespace {

// Um tmpfs de poucos MiB e poucas entradas (pastas não gastam blocos) montado dentro da pasta do
// teste: uma cópia que segue um laço enche só ele.
class Links : public TesteRaiz {
 protected:
  void SetUp() override {
    TesteRaiz::SetUp();
    fs::create_directories(base());
    if (::mount("tmpfs", base().c_str(), "tmpfs", 0, "size=4m,nr_inodes=4000") != 0)
      GTEST_SKIP() << "sem permissão para montar um tmpfs (os testes rodam como root)";
    montado_ = true;
  }
  void TearDown() override {
    if (montado_) ::umount2(base().c_str(), MNT_DETACH);
    TesteRaiz::TearDown();
  }
  fs::path base() const { return tmp / "fs"; }
  fs::path raiz() const { return base() / "raiz"; }
  fs::path bkp() const { return base() / "bkp"; }
  fs::path estagio() const { return base() / "estagio"; }
  // Fora do tmpfs: se fosse seguido, o conteúdo dela apareceria na cópia.
  fs::path fora() const { return tmp / "fora"; }

  // A raiz com os quatro tipos de link dentro de uma pasta e dois como itens.
  std::vector<std::string> montar_raiz() {
    grava(raiz() / "dados/a.txt", "conteúdo de a");
    grava(fora() / "alheio.bin", std::string(200000, 'f'));
    fs::create_directory_symlink("..", raiz() / "dados/laco");
    fs::create_directory_symlink(fora(), raiz() / "dados/fora");
    fs::create_symlink("/nao/existe", raiz() / "dados/quebrado");
    fs::create_symlink("a.txt", raiz() / "dados/para_arquivo");
    fs::create_directory_symlink("dados", raiz() / "item_link");
    fs::create_symlink("/nao/existe", raiz() / "item_quebrado");
    return {"dados", "item_link", "item_quebrado"};
  }

 private:
  bool montado_ = false;
};

TEST_F(Links, CopiaListagemERemocaoTratamOLinkComoUmaEntrada) {
  const auto itens = montar_raiz();
  const auto antes = retrato(raiz());
  const auto alheio = retrato(fora());
  for (const auto& item : itens) copiar_item(raiz(), bkp(), item);

  EXPECT_EQ(retrato(bkp()), antes);  // cada link é um link com o mesmo destino
  EXPECT_TRUE(fs::is_symlink(bkp() / "dados/laco") && fs::is_symlink(bkp() / "dados/fora"));
  // O tamanho de um link é o comprimento do texto do destino.
  const Listagem esperada = {{"dados/a.txt", std::string("conteúdo de a").size()},
                             {"dados/laco", 2},
                             {"dados/fora", fora().native().size()},
                             {"dados/quebrado", 11},
                             {"dados/para_arquivo", 5},
                             {"item_link", 5},
                             {"item_quebrado", 11}};
  EXPECT_EQ(listar_arquivos(raiz(), itens), esperada);
  EXPECT_EQ(listar_arquivos(bkp(), itens), esperada);

  // Apagar a cópia apaga os links, não o que eles apontam.
  for (const auto& item : itens) remover(bkp() / item);
  EXPECT_TRUE(fs::is_empty(bkp()));
  apagar_arvore(raiz() / "dados", true);
  EXPECT_FALSE(fs::exists(raiz() / "dados"));
  EXPECT_EQ(retrato(fora()), alheio);
  EXPECT_TRUE(fs::is_symlink(raiz() / "item_link"));
}

TEST_F(Links, CopiaSobreUmLinkTrocaOLinkSemGravarNoQueEleAponta) {
  grava(fora() / "alvo.txt", "não pode mudar");
  grava(raiz() / "origem.txt", "novo", fs::perms(0444));
  fs::create_symlink(fora() / "alvo.txt", raiz() / "destino.txt");
  op::copiar_arquivo(raiz() / "origem.txt", raiz() / "destino.txt");
  EXPECT_FALSE(fs::is_symlink(raiz() / "destino.txt"));
  EXPECT_EQ(le(raiz() / "destino.txt"), "novo");
  EXPECT_EQ(fs::status(raiz() / "destino.txt").permissions(), fs::perms(0444));
  EXPECT_EQ(le(fora() / "alvo.txt"), "não pode mudar");

  // E um link copiado por cima de um arquivo ou de outro link o substitui.
  fs::create_symlink("primeiro", raiz() / "l1");
  fs::create_symlink("segundo-alvo", raiz() / "l2");
  op::copiar_link(raiz() / "l2", raiz() / "l1");
  op::copiar_link(raiz() / "l2", raiz() / "origem.txt");
  EXPECT_EQ(fs::read_symlink(raiz() / "l1"), "segundo-alvo");
  EXPECT_EQ(fs::read_symlink(raiz() / "origem.txt"), "segundo-alvo");
  EXPECT_THROW(op::copiar_link(raiz() / "destino.txt", raiz() / "x"), fs::filesystem_error);
}

// Uma atualização numa raiz com um laço, um link para fora e um link quebrado, com um pacote
// cujo estágio também tem links: tudo vai e volta como link.
TEST_F(Links, AtualizacaoComLinksNaRaizENoEstagio) {
  montar_raiz();
  grava(raiz() / "nucleo/m.py", "v1");
  fs::create_symlink("/nao/existe", raiz() / "nucleo/x");
  grava(estagio() / "nucleo/m.py", "versão 2");
  fs::create_symlink("m.py", estagio() / "nucleo/atalho");
  fs::create_symlink("/nao/existe/nunca", estagio() / "nucleo/quebrado");
  grava(estagio() / "dados/a.txt", "novo a");
  fs::create_directory_symlink("../nucleo", estagio() / "dados/para_nucleo");
  fs::create_symlink("nucleo", estagio() / "ligado");
  const auto raiz_antes = retrato(raiz());
  const auto alheio = retrato(fora());
  const auto estagio_antes = retrato(estagio());  // os itens saem dele para a raiz

  copiar_para_raiz(estagio(), raiz(), "1.0");

  for (const char* item : {"nucleo", "dados", "ligado"}) {
    auto e = estagio_antes, r = retrato(raiz());
    std::erase_if(e, [&](const auto& kv) { return !kv.first.starts_with(item); });
    std::erase_if(r, [&](const auto& kv) { return !kv.first.starts_with(item); });
    EXPECT_EQ(r, e) << item;
  }
  EXPECT_FALSE(fs::exists(raiz() / (constantes().PREFIXO_ANTIGO + "dados")));
  EXPECT_FALSE(fs::exists(raiz() / (constantes().PREFIXO_ANTIGO + "nucleo")));
  // O backup tem os itens antigos tais como eram, links inclusive, e nada de fora.
  auto b = retrato(raiz() / constantes().PASTA_BACKUP / "1.0");
  auto esperado = raiz_antes;
  std::erase_if(esperado, [](const auto& kv) {
    return !kv.first.starts_with("nucleo") && !kv.first.starts_with("dados");
  });
  EXPECT_EQ(b, esperado);
  EXPECT_EQ(retrato(fora()), alheio);
  EXPECT_TRUE(fs::is_symlink(raiz() / "item_quebrado"));  // fora do pacote: intocado
}

// As conferências do backup e da raiz veem um link cujo destino mudou.
TEST_F(Links, ConferenciasVeemODestinoDeUmLinkMudado) {
  grava(raiz() / "lnk-alvo", "x");
  grava(estagio() / "lnk-alvo", "y");
  fs::create_symlink("lnk-alvo", raiz() / "lnk");
  fs::create_symlink("lnk-alvo", estagio() / "lnk");
  const auto antes = retrato(raiz());
  // A cópia do link no backup, qualquer que seja o nome da pasta enquanto ele é conferido (um
  // backup só ganha o nome final depois da conferência).
  auto no_backup = [&](const fs::path& p) {
    return p.filename() == "lnk" &&
           p.parent_path().parent_path() == raiz() / constantes().PASTA_BACKUP;
  };

  struct Caso {
    const char* nome;
    bool no_backup;  // o link trocado logo antes de lido: o do backup, ou o da raiz depois dele
    int texto;
  } casos[] = {{"backup", true, tx::BACKUP_NAO_CONFERE}, {"raiz", false, tx::ATUALIZACAO_DESFEITA}};
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    fs::remove_all(raiz() / constantes().PASTA_BACKUP);
    con.saida.clear();
    bool feito = false;
    falhas::definir_observador([&](long, std::string_view op, const fs::path& p) {
      if (feito || op != "ler_link") return;
      if (c.no_backup ? !no_backup(p)
                      : p != raiz() / "lnk" ||
                            con.saida.find(inicio(tx::BACKUP_CONFERIDO)) == std::string::npos)
        return;
      feito = true;
      fs::remove(p);
      fs::create_symlink("outro-destino-mais-longo", p);
    });
    try {
      copiar_para_raiz(estagio(), raiz(), "1.0");
      ADD_FAILURE() << "a conferência devia ver o link trocado\n" << con.saida;
    } catch (const Abortar& e) {
      EXPECT_EQ(std::string(e.what()).rfind(inicio(c.texto), 0), 0u) << e.what();
    }
    falhas::definir_observador({});
    EXPECT_TRUE(feito);
    auto agora = retrato(raiz(), {constantes().PASTA_BACKUP, constantes().PASTA_UPDATE});
    EXPECT_EQ(agora, antes);
  }
}

// A mescla da .streamlit e o desfazer dela: um link da raiz é trocado, não seguido, e volta do
// backup como link; um link do pacote entra como link.
TEST_F(Links, MesclaEDesfazerDaStreamlitComLinks) {
  const std::string st = texto_tabela(tx::PASTA_STREAMLIT);
  const std::string sql = "001" + texto_tabela(tx::SUFIXO_PENDENTE);
  grava(fora() / "banco.sql", "do usuário, fora da raiz");
  grava(estagio() / st / sql, "create 1");
  fs::create_symlink("config.toml", estagio() / st / "atalho.toml");
  fs::create_directories(raiz() / st);
  fs::create_symlink(fora() / "banco.sql", raiz() / st / sql);
  fs::create_directories(bkp() / st);
  op::copiar_link(raiz() / st / sql, bkp() / st / sql);

  CopiadosSt copiados;
  mesclar_streamlit(estagio() / st, raiz(), copiados);
  EXPECT_EQ(le(raiz() / st / sql), "create 1");
  EXPECT_FALSE(fs::is_symlink(raiz() / st / sql));
  EXPECT_EQ(fs::read_symlink(raiz() / st / "atalho.toml"), "config.toml");
  EXPECT_EQ(le(fora() / "banco.sql"), "do usuário, fora da raiz");
  ASSERT_EQ(copiados.size(), 2u);

  desfazer(raiz(), bkp(), {}, {}, copiados);
  EXPECT_EQ(fs::read_symlink(raiz() / st / sql), fora() / "banco.sql");
  EXPECT_FALSE(fs::exists(fs::symlink_status(raiz() / st / "atalho.toml")));
  EXPECT_EQ(contar(con.saida, texto_tabela(tx::DESFAZER_OK)), 1u) << con.saida;
}

// Uma sub-pasta trocada por um link para fora depois de a pasta de cima ser listada (no ponto
// em que a operação vai entrar nela): a remoção apaga o link, a cópia e a listagem não trazem
// nada de fora, e o que o link aponta fica intacto. O que estava na sub-pasta foi posto de lado
// por quem trocou.
TEST_F(Links, SubPastaTrocadaPorLinkNoMeioDoPercurso) {
  struct Caso {
    const char* nome;
    const char* ponto;  // a operação da costura em que a troca acontece
    fs::path gatilho;
    std::function<void()> rodar;
    bool apaga = false;
  };
  Listagem listada;
  const Caso casos[] = {
      {"remoção, com a sub-pasta já aberta", "listar", raiz() / "dados/sub",
       [&] { apagar_arvore(raiz() / "dados", false); }, true},
      {"remoção da árvore inteira pelo remover", "listar", raiz() / "dados/sub",
       [&] {
         try {
           remover(raiz() / "dados", 1);
         } catch (const std::system_error&) {
           // a pasta posta de lado não estava na listagem: "dados" não fica vazia
         }
       },
       true},
      {"cópia, antes de abrir a sub-pasta", "criar_pasta", bkp() / "dados/sub",
       [&] {
         try {
           copiar_item(raiz(), bkp(), "dados");
         } catch (const std::system_error&) {
           // a sub-pasta que virou link não se abre: a cópia falha
         }
       }},
      {"backup por links, antes de abrir a sub-pasta", "criar_pasta", bkp() / "dados/sub",
       [&] {
         try {
           ligar_item(raiz(), bkp(), "dados");
         } catch (const std::system_error&) {
         }
       }},
      {"listagem, com a sub-pasta já aberta", "listar", raiz() / "dados/sub",
       [&] { listada = listar_arquivos(raiz(), {"dados"}); }},
  };
  grava(fora() / "alheio.bin", "de fora");
  grava(fora() / "funda/alheio.txt", "de fora também");
  const auto alheio = retrato(fora());
  for (const auto& c : casos) {
    fs::remove_all(raiz());
    fs::remove_all(bkp());
    grava(raiz() / "dados/a.txt", "a");
    grava(raiz() / "dados/sub/alheio.bin", "da raiz");
    bool trocou = false;
    falhas::definir_observador([&](long, std::string_view op, const fs::path& p) {
      if (trocou || op != c.ponto || p != c.gatilho) return;
      trocou = true;
      fs::rename(raiz() / "dados/sub", raiz() / "dados/.de_lado");
      fs::create_directory_symlink(fora(), raiz() / "dados/sub");
    });
    listada.clear();
    c.rodar();
    falhas::definir_observador({});
    EXPECT_TRUE(trocou) << c.nome;
    EXPECT_EQ(retrato(fora()), alheio) << c.nome;
    EXPECT_FALSE(fs::exists(bkp() / "dados/sub/alheio.bin") ||
                 fs::exists(bkp() / "dados/sub/funda"))
        << c.nome;
    EXPECT_FALSE(listada.count("dados/sub/funda/alheio.txt")) << c.nome;
    // A remoção tira o link, e o que a sub-pasta aberta antes da troca tinha.
    if (c.apaga) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(raiz() / "dados/sub")) ||
                   fs::exists(raiz() / "dados/.de_lado/alheio.bin"))
          << c.nome;
    }
  }
  // A listagem, com a sub-pasta aberta antes da troca, é a do que ela tinha.
  EXPECT_EQ(listada, (Listagem{{"dados/a.txt", 1}, {"dados/sub/alheio.bin", 7}}));
}

// Uma cópia (a de uma árvore, a do backup por links, a de um arquivo só) nunca leva setuid nem
// setgid: um programa de outra conta copiado por root seria um programa que roda como root. O
// backup por links copia um arquivo desses em vez de dar a ele um segundo nome.
TEST_F(Links, CopiaNuncaLevaSetuidNemSetgid) {
  grava(raiz() / "item/suid", "#!/bin/sh\n", fs::perms(0755));
  grava(raiz() / "item/comum", "x", fs::perms(0644));
  grava(raiz() / "solto", "#!/bin/sh\n", fs::perms(0755));
  ASSERT_EQ(::chmod((raiz() / "item/suid").c_str(), 06755), 0);
  ASSERT_EQ(::chmod((raiz() / "solto").c_str(), 04711), 0);
  ASSERT_EQ(::chmod((raiz() / "item").c_str(), 02775), 0);
  struct stat st {};
  for (const bool por_links : {false, true}) {
    fs::remove_all(bkp());
    for (const char* item : {"item", "solto"})
      (por_links ? ligar_item : copiar_item)(raiz(), bkp(), item);
    for (const auto& [rel, modo] : {std::pair{"item/suid", 0755}, std::pair{"solto", 0711},
                                    std::pair{"item", 0775}, std::pair{"item/comum", 0644}}) {
      ASSERT_EQ(::lstat((bkp() / rel).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, static_cast<unsigned>(modo)) << rel << " " << por_links;
    }
    ASSERT_EQ(::lstat((bkp() / "item/comum").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, por_links ? 2u : 1u);  // o comum, sim, vai por link físico
  }
  op::copiar_arquivo(raiz() / "solto", bkp() / "copiado");
  ASSERT_EQ(::lstat((bkp() / "copiado").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
}

// Um arquivo 0444 é copiado 0444, e uma cópia nova passa por cima dele mesmo para quem não é
// root (o dono sem permissão de escrita): a entrada é trocada.
TEST_F(Links, SomenteLeituraFicaESeSubstitui) {
  grava(estagio() / "ro.txt", "novo", fs::perms(0444));
  grava(estagio() / "exe", "#!/bin/sh\n", fs::perms(0555));
  copiar_item(estagio(), raiz(), "ro.txt");
  copiar_item(estagio(), raiz(), "exe");
  EXPECT_EQ(fs::status(raiz() / "ro.txt").permissions(), fs::perms(0444));
  EXPECT_EQ(fs::status(raiz() / "exe").permissions(), fs::perms(0555));

  const uid_t ninguem = 65534;
  grava(raiz() / "u/velho.txt", "velho, somente leitura", fs::perms(0444));
  ASSERT_EQ(::chown((raiz() / "u").c_str(), ninguem, ninguem), 0);
  ASSERT_EQ(::chown((raiz() / "u/velho.txt").c_str(), ninguem, ninguem), 0);
  ASSERT_EQ(::chmod(raiz().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(estagio().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(base().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(tmp.p.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((estagio() / "ro.txt").c_str(), 0444), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(ninguem) != 0 || ::setuid(ninguem) != 0) ::_exit(2);
    try {
      op::copiar_arquivo(estagio() / "ro.txt", raiz() / "u/velho.txt");
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(le(raiz() / "u/velho.txt"), "novo");
  EXPECT_EQ(fs::status(raiz() / "u/velho.txt").permissions(), fs::perms(0444));
}

}  // namespace
}  // namespace trelm::teste
