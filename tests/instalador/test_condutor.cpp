// O condutor com as etapas trocadas por dublês que anotam cada chamada e seus argumentos: cada
// linha da tabela de modos, os saltos das etapas 6 e 7, e o que vai para o registro.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "comum/console_roteiro.h"
#include "core/tabela.h"
#include "core/formato.h"
#include "core/unicode.h"
#include "core/console.h"
#include "core/processos.h"
#include "core/utilidades.h"
#include "install/pacote.h"
#include "instalador/instalador.h"

namespace trelm {
namespace {

std::string banner(int n, int titulo) {
  return formatar_texto<tx::BANNER_ETAPA>(n, texto_tabela(titulo));
}

// Os registros que passam de uma etapa a outra, por extenso nas chamadas anotadas.
std::string texto(const ResultadoPostgres& pg) {
  std::string r = pg.rodando ? "{rodando" : "{parado";
  if (pg.credenciais) r += " " + pg.credenciais->usuario + ":" + pg.credenciais->senha;
  return r + "}";
}
std::string texto(const Conexao& c) {
  return "{" + c.host + " " + c.porta + " " + c.banco + " " + c.usuario + ":" + c.senha + " " +
         c.driver.value_or("-") + (c.testada ? " testada}" : " nao_testada}");
}

const ResultadoPostgres PG_PADRAO{true, CredenciaisPostgres{"postgres", "pw"}};
const Conexao CONEXAO_TESTADA{"localhost", "5432", "trelm", "app", "s", "psycopg2", true};

struct Cenario {
  std::optional<std::string> manifesto{};  // conteúdo do manifesto na raiz
  bool requirements = true;
  std::optional<ResultadoPostgres> pg = PG_PADRAO;
  std::optional<Conexao> c = CONEXAO_TESTADA;
  std::vector<std::string> respostas{};
  bool nao_interativo = false;
};

struct Execucao {
  std::optional<int> codigo;
  std::optional<std::string> abortou;
  std::vector<std::string> chamadas;
  std::vector<std::string> registro;  // mensagens do arquivo de registro, sem a data
  std::string console;
};

class Condutor : public ::testing::Test {
 protected:
  void SetUp() override {
    raiz = fs::temp_directory_path() /
           ("trelm-condutor-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(raiz);
    fs::create_directories(raiz / "_log");
    antes = estado();
    definir_interpretador_atual({"/usr/bin/python3.12", 3, 12});
  }
  void TearDown() override {
    estado() = antes;
    definir_interpretador_atual({});
    fs::remove_all(raiz);
  }

  std::string r() const { return texto_caminho(raiz); }
  std::string req() const { return texto_caminho(raiz / texto_tabela(tx::ARQUIVO_REQUIREMENTS)); }

  Execucao rodar(const Cenario& s) {
    fs::remove(raiz / constantes().ARQUIVO_MANIFEST);
    fs::remove(raiz / texto_tabela(tx::ARQUIVO_REQUIREMENTS));
    fs::path arquivo_log = raiz / "_log" / "instalador.log";
    fs::remove(arquivo_log);
    if (s.manifesto) std::ofstream(raiz / constantes().ARQUIVO_MANIFEST) << *s.manifesto;
    if (s.requirements)
      std::ofstream(raiz / texto_tabela(tx::ARQUIVO_REQUIREMENTS)) << "pacote==1.0\n";
    estado().log = arquivo_log.string();
    estado().nao_interativo = s.nao_interativo;

    Execucao x;
    auto& ch = x.chamadas;
    Etapas e;
    e.localizar_pacote = [&](const fs::path& rz, const std::optional<std::string>& p) {
      ch.push_back("localizar_pacote " + texto_caminho(rz) + " " + p.value_or("-"));
      return std::string("/pacote.kpf");
    };
    e.escolher_python = [&](const fs::path& rz, const std::optional<std::string>& p) {
      ch.push_back("escolher_python " + texto_caminho(rz) + " " + p.value_or("-"));
      return std::string("/venv/python");
    };
    e.garantir_cryptography = [&](const std::string& py) {
      ch.push_back("garantir_cryptography " + py);
    };
    e.instalar_arquivos = [&](const std::string& py, const std::string& p, const fs::path& rz,
                              const Json& man) {
      ch.push_back("instalar_arquivos " + py + " " + p + " " + texto_caminho(rz) + " " +
                   man.dump());
      return Json::object();
    };
    e.instalar_requirements = [&](const std::string& py, const fs::path& rq) {
      ch.push_back("instalar_requirements " + py + " " + texto_caminho(rq));
    };
    e.etapa_postgres = [&] {
      ch.push_back("etapa_postgres");
      return s.pg;
    };
    e.etapa_conexao = [&](const std::string& py, const fs::path& rz, const ResultadoPostgres& pg,
                          const Args& a, bool oferecer) {
      ch.push_back("etapa_conexao " + py + " " + texto_caminho(rz) + " " + texto(pg) + " " +
                   a.pg_host.value_or("-") + " " + (oferecer ? "oferecer" : "nao_oferecer"));
      return s.c;
    };
    e.gravar_secrets = [&](const fs::path& rz, const Conexao& c) {
      ch.push_back("gravar_secrets " + texto_caminho(rz) + " " + texto(c));
    };
    e.etapa_banco = [&](const std::string& py, const fs::path& rz, const Conexao& c) {
      ch.push_back("etapa_banco " + py + " " + texto_caminho(rz) + " " + texto(c));
    };
    e.etapa_final = [&](const std::string& py, const fs::path& rz) {
      ch.push_back("etapa_final " + py + " " + texto_caminho(rz));
    };

    Args a;
    a.pacote = "meu.kpf";
    a.python = "/outro/python";
    a.pg_host = "db";
    teste::ConsoleRoteiro con(s.respostas);
    try {
      x.codigo = _instalar(raiz, a, e);
    } catch (const Abortar& ab) {
      x.abortou = ab.what();
    }
    x.console = con.saida;
    std::ifstream f(arquivo_log, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string todo = ss.str();
    // Cada entrada começa com "[data hora] "; uma mensagem pode ter várias linhas.
    for (const auto& linha : dividir_linhas(todo)) {
      auto p = linha.find("] ");
      if (!linha.empty() && linha[0] == '[' && p != std::string::npos)
        x.registro.push_back(linha.substr(p + 2));
      else
        x.registro.push_back(linha);
    }
    EXPECT_EQ(con.restantes(), 0u) << "respostas que sobraram no roteiro";
    return x;
  }

  std::vector<std::string> abertura() const {
    return {formatar_texto<tx::INICIO_RAIZ>(r(), texto_tabela(tx::ROTULO_LINUX)),
            formatar_texto<tx::INICIO_PYTHON>("/usr/bin/python3.12", 3, 12)};
  }
  // A abertura seguida dos banners das oito etapas, numa execução que passa por todas.
  std::vector<std::string> abertura_e_oito_banners() const {
    std::vector<std::string> r = abertura();
    for (auto [n, t] : {std::pair{1, tx::TITULO_MODO},
                        {2, tx::TITULO_PYTHON},
                        {3, tx::TITULO_ARQUIVOS},
                        {4, tx::TITULO_REQUIREMENTS},
                        {5, tx::NOME_POSTGRES},
                        {6, tx::TITULO_CONEXAO},
                        {7, tx::TITULO_BANCO},
                        {8, tx::TITULO_FINAL}})
      r.push_back(banner(n, t));
    return r;
  }

  fs::path raiz;
  Estado antes;
};

using L = std::vector<std::string>;

// Um link no lugar da trava: a execução para antes de qualquer etapa, e o destino do link não é
// criado (um arquivo vazio do root em qualquer lugar, como um /etc/nologin, bloquearia logins).
TEST_F(Condutor, TravaQueEhLinkParaAntesDeTudo) {
  const fs::path trava = raiz / constantes().PASTA_UPDATE / "instalador.trava";
  fs::create_directories(trava.parent_path());
  fs::create_symlink(raiz / "nologin", trava);
  estado().log = (raiz / "_log" / "instalador.log").string();
  teste::ConsoleRoteiro con;
  try {
    _instalar(raiz, Args{}, Etapas{});
    ADD_FAILURE() << "começou com a trava ligada a outro arquivo";
  } catch (const Abortar& e) {
    EXPECT_EQ(std::string(e.what()), formatar_texto<tx::TRAVA_RECUSADA>(texto_caminho(trava)));
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(raiz / "nologin")));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(trava)));
}

TEST_F(Condutor, PrimeiraInstalacaoRodaTudo) {
  Execucao x = rodar({.respostas = {""}});  // Enter na pergunta das dependências: sim
  EXPECT_EQ(x.codigo, 0);
  const std::string c = texto(CONEXAO_TESTADA);
  EXPECT_EQ(x.chamadas,
            (L{"localizar_pacote " + r() + " meu.kpf", "escolher_python " + r() + " /outro/python",
               "garantir_cryptography /venv/python",
               "instalar_arquivos /venv/python /pacote.kpf " + r() + " null",
               "instalar_requirements /venv/python " + req(), "etapa_postgres",
               "etapa_conexao /venv/python " + r() + " {rodando postgres:pw} db " + "nao_oferecer",
               "gravar_secrets " + r() + " " + c, "etapa_banco /venv/python " + r() + " " + c,
               "etapa_final /venv/python " + r()}));
  const L esperado = abertura_e_oito_banners();
  EXPECT_EQ(x.registro, esperado);  // o diálogo não está no registro
  EXPECT_NE(x.console.find(formatar_texto<tx::PROMPT_SIM_NAO>(
                texto_tabela(tx::PERGUNTA_REQUIREMENTS), texto_tabela(tx::SUFIXO_SIM))),
            std::string::npos);
  EXPECT_EQ(x.console.find(texto_tabela(tx::PERGUNTA_O_QUE_FAZER)), std::string::npos);  // sem menu
}

TEST_F(Condutor, InstaladoSemPerguntasSoConfigura) {
  Execucao x = rodar({.manifesto = R"({"versao": "2.1"})", .nao_interativo = true});
  EXPECT_EQ(x.codigo, 0);
  EXPECT_EQ(x.chamadas,
            (L{"escolher_python " + r() + " /outro/python", "etapa_postgres",
               "etapa_conexao /venv/python " + r() + " {rodando postgres:pw} db oferecer",
               "gravar_secrets " + r() + " " + texto(CONEXAO_TESTADA),
               "etapa_banco /venv/python " + r() + " " + texto(CONEXAO_TESTADA),
               "etapa_final /venv/python " + r()}));
  L esperado = abertura();
  esperado.push_back(banner(1, tx::TITULO_MODO));
  esperado.push_back(formatar_texto<tx::PRODUTO_INSTALADO>("2.1"));
  // O pacote dado na linha de comando fica sem uso: a execução diz qual e como usá-lo.
  esperado.push_back(formatar_texto<tx::PACOTE_NAO_USADO>("meu.kpf"));
  for (auto [n, t] : {std::pair{2, tx::TITULO_PYTHON},
                      {4, tx::TITULO_REQUIREMENTS},
                      {5, tx::NOME_POSTGRES},
                      {6, tx::TITULO_CONEXAO},
                      {7, tx::TITULO_BANCO},
                      {8, tx::TITULO_FINAL}})
    esperado.push_back(banner(n, t));
  EXPECT_EQ(x.registro, esperado);
  EXPECT_NE(x.console.find(formatar_texto<tx::MENU_AUTOMATICO>(1)), std::string::npos);
  EXPECT_NE(x.console.find(formatar_texto<tx::OPCAO_MENU>(
                2, formatar_texto<tx::OPCAO_ATUALIZACAO_COMPLETA>(constantes().PASTA_BACKUP))),
            std::string::npos);
  // A pergunta das dependências toma o padrão "não" no modo de só configurar.
  EXPECT_NE(x.console.find(formatar_texto<tx::SIM_NAO_AUTOMATICO>(
                texto_tabela(tx::PERGUNTA_REQUIREMENTS), texto_tabela(tx::SUFIXO_NAO), "n")),
            std::string::npos);
}

TEST_F(Condutor, AtualizacaoCompletaConfirmada) {
  Execucao x = rodar({.manifesto = R"({"versao": "2.1", "x": 1})", .respostas = {"2", "s", ""}});
  EXPECT_EQ(x.codigo, 0);
  ASSERT_GE(x.chamadas.size(), 5u);
  EXPECT_EQ(x.chamadas[0], "localizar_pacote " + r() + " meu.kpf");
  EXPECT_EQ(x.chamadas[3], "instalar_arquivos /venv/python /pacote.kpf " + r() + " " +
                               R"({"versao":"2.1","x":1})");
  EXPECT_EQ(x.chamadas[4], "instalar_requirements /venv/python " + req());  // padrão sim
  ASSERT_GE(x.registro.size(), 6u);
  EXPECT_EQ(x.registro[4], texto_tabela(tx::AVISO_ATUALIZACAO));
  EXPECT_EQ(x.registro[5], banner(2, tx::TITULO_PYTHON));
  EXPECT_NE(std::find(x.registro.begin(), x.registro.end(), banner(3, tx::TITULO_ARQUIVOS)),
            x.registro.end());
}

TEST_F(Condutor, AtualizacaoRecusadaOuSair) {
  Execucao nao = rodar({.manifesto = R"({"versao": "2.1"})", .respostas = {"2", "n"}});
  EXPECT_EQ(nao.abortou, texto_tabela(tx::ATUALIZACAO_CANCELADA));
  EXPECT_TRUE(nao.chamadas.empty());
  EXPECT_EQ(nao.registro.back(), texto_tabela(tx::AVISO_ATUALIZACAO));

  Execucao sair = rodar({.manifesto = R"({"versao": "2.1"})", .respostas = {"3"}});
  EXPECT_EQ(sair.codigo, 0);
  EXPECT_TRUE(sair.chamadas.empty());
  L esperado = abertura();
  esperado.push_back(banner(1, tx::TITULO_MODO));
  esperado.push_back(formatar_texto<tx::PRODUTO_INSTALADO>("2.1"));
  EXPECT_EQ(sair.registro, esperado);
}

TEST_F(Condutor, ManifestoQueNaoDizVersao) {
  struct Caso {
    std::string manifesto;
    bool menu;
    std::string versao, man_passado, oferecer;
  } casos[] = {
      {R"({"nome": "trelm"})", true, "?", "", "oferecer"},
      {R"({"versao": ""})", true, "?", "", "oferecer"},
      {R"({"versao": 3})", true, "3", "", "oferecer"},
      {"{}", false, "", "{}", "nao_oferecer"},        // vazio: nenhum produto instalado
      {"[1, 2]", false, "", "null", "nao_oferecer"},  // não é objeto: idem
      {"{quebrado", false, "", "null", "nao_oferecer"},
  };
  for (const auto& c : casos) {
    Execucao x = rodar(
        {.manifesto = c.manifesto, .requirements = false, .respostas = c.menu ? L{"1"} : L{}});
    EXPECT_EQ(x.codigo, 0) << c.manifesto;
    bool mostrou = std::find(x.registro.begin(), x.registro.end(),
                             formatar_texto<tx::PRODUTO_INSTALADO>(c.versao)) != x.registro.end();
    EXPECT_EQ(mostrou, c.menu) << c.manifesto;
    if (!c.menu) {
      EXPECT_EQ(x.chamadas[3],
                "instalar_arquivos /venv/python /pacote.kpf " + r() + " " + c.man_passado)
          << c.manifesto;
    }
    auto con = std::find_if(x.chamadas.begin(), x.chamadas.end(),
                            [](const std::string& s) { return s.starts_with("etapa_conexao"); });
    ASSERT_NE(con, x.chamadas.end());
    EXPECT_TRUE(con->ends_with(c.oferecer)) << c.manifesto;
  }
}

TEST_F(Condutor, Requirements) {
  Execucao ausente = rodar({.requirements = false});
  EXPECT_NE(std::find(ausente.registro.begin(), ausente.registro.end(),
                      texto_tabela(tx::SEM_REQUIREMENTS)),
            ausente.registro.end());
  EXPECT_EQ(ausente.console.find(texto_tabela(tx::PERGUNTA_REQUIREMENTS)), std::string::npos);

  Execucao recusado = rodar({.respostas = {"n"}});
  for (const auto& ch : recusado.chamadas) EXPECT_FALSE(ch.starts_with("instalar_requirements"));
  const L esperado = abertura_e_oito_banners();
  EXPECT_EQ(recusado.registro, esperado);  // o "não" pula sem mensagem
}

TEST_F(Condutor, SaltosDasEtapas6e7) {
  Conexao nao_testada{"x", "1", "b", "u", "s", std::nullopt, false};
  Conexao com_driver_sem_teste = nao_testada;  // o driver sozinho não marca a conexão testada
  com_driver_sem_teste.driver = "psycopg2";
  struct Caso {
    const char* nome;
    std::optional<ResultadoPostgres> pg;
    std::optional<Conexao> c;
    L depois_do_5;      // registro depois do banner 5
    L chamadas_depois;  // chamadas depois de etapa_postgres
  } casos[] = {
      {"sem_postgres",
       std::nullopt,
       {},
       {texto_tabela(tx::SEM_POSTGRES), banner(8, tx::TITULO_FINAL)},
       {"etapa_final /venv/python " + r()}},
      {"sem_conexao",
       ResultadoPostgres{false, std::nullopt},  // seguir sem servidor ainda é um resultado
       std::nullopt,
       {banner(6, tx::TITULO_CONEXAO), texto_tabela(tx::CONEXAO_NAO_CONFIGURADA),
        banner(7, tx::TITULO_BANCO), texto_tabela(tx::BANCO_IGNORADO), banner(8, tx::TITULO_FINAL)},
       {"etapa_conexao /venv/python " + r() + " {parado} db nao_oferecer",
        "etapa_final /venv/python " + r()}},
      {"sem_conexao_com_servidor_rodando",
       PG_PADRAO,
       std::nullopt,
       {banner(6, tx::TITULO_CONEXAO), texto_tabela(tx::CONEXAO_NAO_CONFIGURADA),
        banner(7, tx::TITULO_BANCO), texto_tabela(tx::BANCO_IGNORADO), banner(8, tx::TITULO_FINAL)},
       {"etapa_conexao /venv/python " + r() + " {rodando postgres:pw} db nao_oferecer",
        "etapa_final /venv/python " + r()}},
      {"nao_testada",
       PG_PADRAO,
       nao_testada,
       {banner(6, tx::TITULO_CONEXAO), banner(7, tx::TITULO_BANCO),
        texto_tabela(tx::BANCO_IGNORADO), banner(8, tx::TITULO_FINAL)},
       {"etapa_conexao /venv/python " + r() + " {rodando postgres:pw} db nao_oferecer",
        "gravar_secrets " + r() + " {x 1 b u:s - nao_testada}", "etapa_final /venv/python " + r()}},
      {"driver_sem_marca_de_testada",
       PG_PADRAO,
       com_driver_sem_teste,
       {banner(6, tx::TITULO_CONEXAO), banner(7, tx::TITULO_BANCO),
        texto_tabela(tx::BANCO_IGNORADO), banner(8, tx::TITULO_FINAL)},
       {"etapa_conexao /venv/python " + r() + " {rodando postgres:pw} db nao_oferecer",
        "gravar_secrets " + r() + " {x 1 b u:s psycopg2 nao_testada}",
        "etapa_final /venv/python " + r()}},
  };
  for (const auto& c : casos) {
    Execucao x = rodar({.requirements = false, .pg = c.pg, .c = c.c});
    EXPECT_EQ(x.codigo, 0) << c.nome;
    auto b5 = std::find(x.registro.begin(), x.registro.end(), banner(5, tx::NOME_POSTGRES));
    ASSERT_NE(b5, x.registro.end()) << c.nome;
    EXPECT_EQ(L(b5 + 1, x.registro.end()), c.depois_do_5) << c.nome;
    auto pg = std::find(x.chamadas.begin(), x.chamadas.end(), "etapa_postgres");
    ASSERT_NE(pg, x.chamadas.end()) << c.nome;
    EXPECT_EQ(L(pg + 1, x.chamadas.end()), c.chamadas_depois) << c.nome;
  }
}

TEST_F(Condutor, EtapaQueAbortaParaTudo) {
  Etapas e = etapas_reais();
  teste::ConsoleRoteiro con;
  estado().log.reset();
  bool chamou_final = false;
  e.escolher_python = [](const fs::path&, const std::optional<std::string>&) -> std::string {
    throw Abortar("sem python");
  };
  e.localizar_pacote = [](const fs::path&, const std::optional<std::string>&) {
    return std::string("/p");
  };
  e.etapa_final = [&](const std::string&, const fs::path&) { chamou_final = true; };
  try {
    _instalar(raiz, Args{}, e);
    ADD_FAILURE() << "sem Abortar";
  } catch (const Abortar& a) {
    EXPECT_STREQ(a.what(), "sem python");
  }
  EXPECT_FALSE(chamou_final);
  EXPECT_EQ(con.saida.find(banner(3, tx::TITULO_ARQUIVOS)), std::string::npos);
}

}  // namespace
}  // namespace trelm
