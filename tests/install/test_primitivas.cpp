// Primitivas de arquivo: listagem, cópia de itens, remoção e renomeação com novas tentativas,
// testes de nome e os curingas de IGNORAR.
#include <sys/resource.h>
#include <sys/wait.h>

#include "tests/install/transacao_util.h"
#include "core/tabela.h"
#include "core/unicode.h"

namespace trelm::teste {
namespace {

class Arquivos : public TesteRaiz {};

TEST_F(Arquivos, ListagemPodaSoPastasDeNomeIgualAIgnorarELinksComoEntradas) {
  const fs::path b = tmp.p;
  grava(b / "f10", "0123456789");
  fs::create_directories(b / "vazia/a/b");
  grava(b / "app/x/y.txt", "abc");
  grava(b / "app/__pycache__/z.pyc", "zz");
  grava(b / "app/fundo/__pycache__/w", "w");
  grava(b / "app2/__pycache__", "arqu");  // arquivo com o nome: listado
  grava(b / "__pycache__/k", "k");        // o próprio item: percorrido
  grava(b / "outro/n", "nn");
  fs::create_directory_symlink(b / "outro", b / "app/lnk");
  fs::create_symlink(b / "f10", b / "ligado");

  struct Caso {
    std::vector<std::string> itens;
    Listagem esperado;
  } casos[] = {
      {{"f10"}, {{"f10", 10}}},
      {{"falta"}, {}},
      {{"vazia"}, {}},
      // Um link é uma entrada; o tamanho é o comprimento do texto do destino.
      {{"app"}, {{"app/x/y.txt", 3}, {"app/lnk", (b / "outro").native().size()}}},
      {{"app2", "__pycache__"}, {{"app2/__pycache__", 4}, {"__pycache__/k", 1}}},
      {{"ligado", "f10"}, {{"ligado", (b / "f10").native().size()}, {"f10", 10}}},
  };
  for (const auto& c : casos) EXPECT_EQ(listar_arquivos(b, c.itens), c.esperado) << c.itens[0];
}

TEST_F(Arquivos, CopiaDeArvoreLevaBitsHorasLinksComoLinksEPulaIgnorar) {
  const fs::path o = tmp / "o", d = tmp / "d";
  grava(o / "app/run.sh", "#!/bin/sh\n", fs::perms(0750));
  grava(o / "app/sub/dado", "segredo", fs::perms(0600));
  grava(o / "app/sub/ro", "somente leitura", fs::perms(0444));
  grava(o / "app/sub/__pycache__/c.pyc", "x");
  grava(o / "app/__pycache__", "arquivo com o nome");
  fs::last_write_time(o / "app/sub/dado", fs::file_time_type(std::chrono::seconds(1000000000)));
  grava(tmp / "fora.txt", "alvo do link");
  fs::create_symlink(tmp / "fora.txt", o / "app/ligado");
  fs::permissions(o / "app/sub", fs::perms(0700));

  copiar_item(o, d, "app");
  auto esperado = retrato(o / "app");
  esperado.erase("sub/__pycache__");
  esperado.erase("sub/__pycache__/c.pyc");
  esperado.erase("__pycache__");
  EXPECT_EQ(retrato(d / "app"), esperado);  // o link é um link com o mesmo destino; 0444 fica
  EXPECT_EQ(fs::read_symlink(d / "app/ligado"), tmp / "fora.txt");
  // A listagem da origem tem o arquivo de nome ignorado; a da cópia não.
  EXPECT_TRUE(listar_arquivos(o, {"app"}).count("app/__pycache__"));
  EXPECT_FALSE(listar_arquivos(d, {"app"}).count("app/__pycache__"));
}

TEST_F(Arquivos, CopiaDeItemCasosDeDestino) {
  const fs::path o = tmp / "o", d = tmp / "d";
  grava(o / "pasta/a", "novo");
  grava(d / "pasta/b", "antigo");
  EXPECT_THROW(copiar_item(o, d, "pasta"), std::system_error);
  EXPECT_EQ(retrato(d / "pasta").size(), 1u);  // nada copiado
  EXPECT_FALSE(fs::exists(d / "pasta/a"));

  grava(o / "arq", "versao nova", fs::perms(0755));
  grava(d / "arq", "velha", fs::perms(0600));
  copiar_item(o, d, "arq");
  EXPECT_EQ(retrato(d, {"pasta"}), retrato(o, {"pasta"}));  // conteúdo, bits e hora

  copiar_item(o, tmp / "novo_destino", "arq");  // a base de destino é criada
  EXPECT_EQ(le(tmp / "novo_destino/arq"), "versao nova");

  auto antes = retrato(d);
  copiar_item(o, d, "nao_existe");
  EXPECT_EQ(retrato(d), antes);
}

TEST_F(Arquivos, FalhasDeUmaArvoreSaemJuntasDepoisDeCopiarORestante) {
  const fs::path o = tmp / "o";
  grava(o / "app/bom", "ok");
  // Um pipe com nome não se copia (um link quebrado, sim: vai como link).
  ASSERT_EQ(::mkfifo((o / "app/quebrado1").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((o / "app/quebrado2").c_str(), 0644), 0);
  fs::create_symlink(tmp / "nada", o / "app/link_quebrado");
  try {
    copiar_item(o, tmp / "d", "app");
    FAIL() << "a cópia devia falhar";
  } catch (const std::system_error& e) {
    std::string m = e.what();
    EXPECT_NE(m.find("quebrado1"), std::string::npos) << m;
    EXPECT_NE(m.find("quebrado2"), std::string::npos) << m;
  }
  EXPECT_EQ(le(tmp / "d/app/bom"), "ok");
  EXPECT_EQ(fs::read_symlink(tmp / "d/app/link_quebrado"), tmp / "nada");
}

TEST_F(Arquivos, RemoverApagaArvoresELinksSemSeguirONadaAFazer) {
  grava(tmp / "arvore/a/b/c", "1");
  grava(tmp / "alvo/fica", "2");
  fs::create_directory_symlink(tmp / "alvo", tmp / "link");
  remover(tmp / "arvore");
  remover(tmp / "link");
  remover(tmp / "nao_existe");
  EXPECT_FALSE(fs::exists(tmp / "arvore"));
  EXPECT_FALSE(fs::is_symlink(tmp / "link"));
  EXPECT_EQ(le(tmp / "alvo/fica"), "2");
  // Uma raiz dada por um link (o caminho até a árvore passa por ele): a árvore de dentro dela é
  // copiada e apagada como qualquer outra.
  grava(tmp / "real/arvore/x/y", "3");
  fs::create_directory_symlink(tmp / "real", tmp / "raiz_por_link");
  copiar_item(tmp / "raiz_por_link", tmp / "copia", "arvore");
  EXPECT_EQ(le(tmp / "copia/arvore/x/y"), "3");
  remover(tmp / "raiz_por_link/arvore");
  EXPECT_FALSE(fs::exists(tmp / "real/arvore"));
  remover(tmp / "alvo/fica", 0);  // nenhuma tentativa
  EXPECT_TRUE(fs::exists(tmp / "alvo/fica"));
  EXPECT_EQ(con.saida, "");
}

// As árvores vão por pastas abertas, mas não todas ao mesmo tempo: com mil pastas e um limite de
// 200 descritores no processo, a cópia, a listagem e a remoção passam (num processo filho, que
// leva o limite).
TEST_F(Arquivos, ArvoreDeMilPastasComPoucosDescritores) {
  for (int i = 0; i < 1000; ++i) grava(tmp / "o/item" / ("p" + std::to_string(i)) / "f", "x");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const rlimit limite{200, 200};
    if (::setrlimit(RLIMIT_NOFILE, &limite) != 0) ::_exit(2);
    try {
      copiar_item(tmp / "o", tmp / "d", "item");
      if (listar_arquivos(tmp / "d", {"item"}).size() != 1000) ::_exit(3);
      remover(tmp / "d/item", 1);
    } catch (...) {
      ::_exit(4);
    }
    ::_exit(fs::exists(tmp / "d/item") ? 5 : 0);
  }
  int estado = 0;
  ASSERT_EQ(::waitpid(pid, &estado, 0), pid);
  EXPECT_TRUE(WIFEXITED(estado) && WEXITSTATUS(estado) == 0) << estado;
}

TEST_F(Arquivos, RemoverDesisteNaUltimaTentativaComOErroDela) {
  grava(tmp / "preso/x", "1");
  int n = 0;
  falhas::definir_observador([&](long, std::string_view op, const fs::path&) {
    if (op == "apagar")
      throw fs::filesystem_error("apagar", std::to_string(++n),
                                 std::make_error_code(std::errc::device_or_resource_busy));
  });
  try {
    remover(tmp / "preso", 3);
    FAIL();
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.path1(), "3");  // o erro da terceira tentativa, sem mudança
  }
  EXPECT_EQ(contar(con.saida, inicio(tx::AVISO_NOVA_TENTATIVA)), 2u);
}

TEST_F(Arquivos, RenomearTentaDezVezesEDesisteComOTexto143) {
  try {
    renomear(tmp / "nao_existe", tmp / "destino");
    FAIL();
  } catch (const std::system_error&) {
    FAIL() << "devia ser um erro de execução, não do sistema";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind(inicio(tx::ERRO_RENOMEAR), 0), 0u) << e.what();
  }
  EXPECT_EQ(contar(con.saida, inicio(tx::AVISO_NOVA_TENTATIVA)), 9u);

  // Uma interrupção não é tentada de novo.
  con.saida.clear();
  grava(tmp / "a", "1");
  falhas::definir_observador([](long, std::string_view op, const fs::path&) {
    if (op == "renomear") throw Interrupcao{};
  });
  EXPECT_THROW(renomear(tmp / "a", tmp / "b"), Interrupcao);
  EXPECT_EQ(con.saida, "");
  falhas::definir_observador({});
  renomear(tmp / "a", tmp / "b");
  EXPECT_EQ(le(tmp / "b"), "1");
}

TEST_F(Arquivos, NomesDoInstaladorEPastaStreamlitDoPacote) {
  const std::string lanc = texto_tabela(tx::ARQUIVO_LAUNCHER),
                    pref = texto_tabela(tx::PREFIXO_INSTALADOR);
  struct {
    std::string nome;
    bool esperado;
  } nomes[] = {{lanc, true},
               {minusculas(lanc) == lanc ? "INSTALAR.PY" : lanc, false},
               {pref + ".abi3.so", true},
               {pref, true},
               {"x" + pref, false},
               {"outro.py", false}};
  for (const auto& c : nomes) EXPECT_EQ(eh_do_instalador(c.nome), c.esperado) << c.nome;

  const auto& ps = constantes().PASTAS_STREAMLIT;
  fs::create_directories(tmp / "dois" / ps[0]);
  fs::create_directories(tmp / "dois" / ps[1]);
  grava(tmp / "arq" / ps[0], "não é pasta");
  fs::create_directories(tmp / "arq" / ps[2]);
  fs::create_directories(tmp / "nenhum");
  EXPECT_EQ(localizar_streamlit(tmp / "dois"), tmp / "dois" / ps[0]);
  EXPECT_EQ(localizar_streamlit(tmp / "arq"), tmp / "arq" / ps[2]);
  EXPECT_EQ(localizar_streamlit(tmp / "nenhum"), std::nullopt);
}

TEST(Curingas, ComoFnmatch) {
  struct {
    const char* padrao;
    const char* nome;
    bool caixa, esperado;
  } casos[] = {
      {"__pycache__", "__pycache__", false, true},
      {"__pycache__", "__PYCACHE__", false, false},
      {"__pycache__", "__PYCACHE__", true, true},
      {"*.pyc", "a.pyc", false, true},
      {"*.pyc", ".pyc", false, true},
      {"*.pyc", "a.pyco", false, false},
      {"a?c", "abc", false, true},
      {"a?c", "ac", false, false},
      {"a?c", "açc", false, true},
      {"[ab]x", "bx", false, true},
      {"[!ab]x", "bx", false, false},
      {"[!ab]x", "cx", false, true},
      {"[a-c]", "b", false, true},
      {"[a-c]", "d", false, false},
      {"[]]", "]", false, true},
      {"[a", "[a", false, true},
      {"a\\b", "a\\b", false, true},
      {"*", "", false, true},
      {"Ção*", "çãoX", true, true},
  };
  for (const auto& c : casos)
    EXPECT_EQ(casa_curinga(c.nome, c.padrao, c.caixa), c.esperado) << c.padrao << " " << c.nome;
}

}  // namespace
}  // namespace trelm::teste
