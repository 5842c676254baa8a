// O arquivo de segredos: conteúdo exato, cópia de uma geração, modos 0600, conferência antes da
// troca, uma falha em cada operação da gravação e leitura de volta.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <set>

#include "comum/console_roteiro.h"
#include "tests/connection/apoio.h"
#include "core/arquivos.h"
#include "core/tabela.h"
#include "core/formato.h"
#include "connection/conexao.h"

namespace trelm {
namespace {

using teste::gravar_arquivo;
using teste::ler_arquivo;
using teste::modo;

// Builds a record with fixed values, so a test varies only the password and the driver. testada is
// true, while the file has no place for that mark: a record read back has it false, and the two
// are comparable only through sem_marca.
Conexao registro(const std::string& senha, std::optional<std::string> driver = std::nullopt) {
  return {"db.local", "5433", "trelm", "app", senha, driver, true};
}

// Só os campos que o arquivo guarda.
Conexao sem_marca(Conexao c) {
  c.testada = false;
  return c;
}

class Secrets : public ::testing::Test {
 protected:
  fs::path pasta() const { return raiz_() / ".streamlit"; }
  fs::path arquivo() const { return pasta() / "secrets.toml"; }
  // The suffix of the copy is written out here, while SecretsFalhas takes it from the message
  // table; changing the table entry calls for a change here too.
  fs::path copia() const { return pasta() / "secrets.toml.anterior"; }
  teste::PastaTemp raiz_;
  teste::EstadoTemp estado_;
  teste::ConsoleRoteiro console_;
};

TEST_F(Secrets, SemPastaNemArquivo) {
  // The folder does not exist yet, so the write must create it. No provisional secrets.toml.novo
  // may remain at the end, and no copy appears because there was nothing to keep.
  gravar_secrets(raiz_(), registro("s3nha", "psycopg2"));
  EXPECT_EQ(ler_arquivo(arquivo()),
            "[connections.postgresql]\ndialect = \"postgresql\"\ndriver = \"psycopg2\"\n"
            "host = \"db.local\"\nport = \"5433\"\ndatabase = \"trelm\"\nusername = \"app\"\n"
            "password = \"s3nha\"\n");
  EXPECT_EQ(modo(arquivo()), 0600u);
  EXPECT_FALSE(fs::exists(copia()));
  EXPECT_FALSE(fs::exists(pasta() / "secrets.toml.novo"));
  std::string linha = "Conexão gravada em " + arquivo().string() + "\n";
  EXPECT_NE(console_.saida.find(linha), std::string::npos) << console_.saida;
  EXPECT_EQ(estado_.registro().find("s3nha"), std::string::npos);
  EXPECT_NE(estado_.registro().find(arquivo().string()), std::string::npos);
}

TEST_F(Secrets, OutrasTabelasFicamEACopiaGuardaOAnterior) {
  fs::create_directories(pasta());
  // The input has CRLF line ends, a comment, a key the product does not write (pool_size) and a
  // driver that the new record lacks. The rewrite puts the product's keys right under the header
  // in a fixed order, leaves the comment and pool_size after them, and turns the line ends into
  // LF.
  std::string antes =
      "# topo\r\ntitulo = \"x\"\r\n\r\n[connections.postgresql]\r\n# meu comentário\r\n"
      "host = \"velho\"\r\npassword = \"antiga\"\r\npool_size = 5\r\ndriver = \"pg8000\"\r\n"
      "[outra]\r\ny = 2\r\n";
  gravar_arquivo(arquivo(), antes);
  // Starts from 0644 so that the 0600 check below tests a real change.
  fs::permissions(arquivo(), fs::perms::owner_read | fs::perms::owner_write |
                                 fs::perms::group_read | fs::perms::others_read);
  gravar_secrets(raiz_(), registro("nova"));  // sem driver: a linha antiga some
  EXPECT_EQ(ler_arquivo(arquivo()),
            "# topo\ntitulo = \"x\"\n\n[connections.postgresql]\ndialect = \"postgresql\"\n"
            "host = \"db.local\"\nport = \"5433\"\ndatabase = \"trelm\"\nusername = \"app\"\n"
            "password = \"nova\"\n# meu comentário\npool_size = 5\n\n[outra]\ny = 2\n");
  // The copy holds the earlier bytes, CRLF included, and not a normalised version. That includes
  // the old password, which is why its mode must be 0600 too.
  EXPECT_EQ(ler_arquivo(copia()), antes);
  EXPECT_EQ(modo(arquivo()), 0600u);
  EXPECT_EQ(modo(copia()), 0600u);
  EXPECT_NE(console_.saida.find(texto_tabela(tx::SECRETS_COM_COPIA)), std::string::npos);

  // Uma segunda gravação troca a cópia pela versão que acabou de ser substituída.
  std::string primeira = ler_arquivo(arquivo());
  // Only one generation is kept: the copy now holds the result of the first write, and the CRLF
  // original is gone.
  gravar_secrets(raiz_(), registro("terceira"));
  EXPECT_EQ(ler_arquivo(copia()), primeira);
}

TEST_F(Secrets, SenhaDificilFazOCaminhoDeIdaEVolta) {
  // The quote, the backslash and the tab need escapes in a TOML basic string; the é does not. The
  // file must contain no raw tab, and reading must undo the escapes exactly.
  std::string senha = "a\"b\\c\td é";
  gravar_secrets(raiz_(), registro(senha));
  EXPECT_EQ(ler_conexao_secrets(raiz_()), sem_marca(registro(senha)));
  EXPECT_NE(ler_arquivo(arquivo()).find("dialect = \"postgresql\"\n"), std::string::npos);
  EXPECT_EQ(ler_arquivo(arquivo()).find('\t'), std::string::npos);
  gravar_secrets(raiz_(), registro(senha, "psycopg"));
  EXPECT_EQ(ler_conexao_secrets(raiz_()), sem_marca(registro(senha, "psycopg")));
}

TEST_F(Secrets, SenhaVaziaViraCadeiaVazia) {
  // An absent driver and an empty one must give the same file, with no driver line. The password
  // line is different: it stays, with an empty value.
  for (const auto& driver : {std::optional<std::string>(), std::optional<std::string>("")}) {
    gravar_secrets(raiz_(), registro("", driver));
    std::string texto = ler_arquivo(arquivo());
    EXPECT_NE(texto.find("password = \"\"\n"), std::string::npos);
    EXPECT_EQ(texto.find("driver"), std::string::npos) << "driver vazio não vai para o arquivo";
    EXPECT_EQ(ler_conexao_secrets(raiz_()).senha, "");
  }
}

TEST_F(Secrets, ArquivoVazioNaoTemCopiaMasACopiaAntigaFicaRestrita) {
  fs::create_directories(pasta());
  gravar_arquivo(arquivo(), "");
  gravar_arquivo(copia(), "password = \"de outra vez\"\n");
  // An empty file gives nothing to copy, so the older copy keeps its content. It can still hold a
  // password, so its mode must go from 0777 to 0600 even though this write does not replace it.
  fs::permissions(copia(), fs::perms::all);
  gravar_secrets(raiz_(), registro("s"));
  EXPECT_EQ(ler_arquivo(copia()), "password = \"de outra vez\"\n");
  EXPECT_EQ(modo(copia()), 0600u);
  EXPECT_EQ(console_.saida.find(texto_tabela(tx::SECRETS_COM_COPIA)), std::string::npos);
}

TEST_F(Secrets, ConferenciaQueFalhaNaoTocaNoArquivoAnterior) {
  // "postgresql" já é uma chave de [connections]: a tabela nova torna o TOML inválido.
  fs::create_directories(pasta());
  std::string antes = "[connections]\npostgresql = 1\n";
  gravar_arquivo(arquivo(), antes);
  const std::string backup_antigo = "a cópia de segurança da gravação anterior\n";
  gravar_arquivo(copia(), backup_antigo);
  try {
    gravar_secrets(raiz_(), registro("s"));
    FAIL() << "deveria abortar";
  } catch (const Abortar& e) {
    EXPECT_EQ(std::string(e.what()),
              formatar_texto<tx::SECRETS_NAO_GRAVADO>(formatar_texto<tx::SECRETS_MOTIVO_NA_LINHA>(
                  texto_tabela(tx::SECRETS_DEFINIDA_DUAS_VEZES), 4)));
  }
  EXPECT_EQ(ler_arquivo(arquivo()), antes);
  EXPECT_EQ(ler_arquivo(copia()), backup_antigo) << "a cópia só muda depois da conferência";
  EXPECT_FALSE(fs::exists(pasta() / "secrets.toml.novo"));
}

TEST_F(Secrets, TabelaQueNaoSeLeDeVoltaAborta) {
  // [[connections]] é uma lista de tabelas: o cabeçalho escrito é válido, mas o leitor não acha
  // connections -> postgresql como tabela.
  fs::create_directories(pasta());
  std::string antes = "[[connections]]\nnome = \"a\"\n";
  gravar_arquivo(arquivo(), antes);
  try {
    gravar_secrets(raiz_(), registro("s"));
    FAIL() << "deveria abortar";
  } catch (const Abortar& e) {
    // The new text is valid TOML here, so it is the comparison of the values read back with the
    // record that stops the write: this layout yields none of them.
    EXPECT_EQ(std::string(e.what()), formatar_texto<tx::SECRETS_NAO_GRAVADO>(
                                         texto_tabela(tx::SECRETS_VALORES_DIFERENTES)));
  }
  EXPECT_EQ(ler_arquivo(arquivo()), antes);
  EXPECT_FALSE(fs::exists(pasta() / "secrets.toml.novo"));
}

// Uma .streamlit que é um link (para uma pasta com um arquivo de segredos, ou vazia) não recebe
// nada: a gravação é recusada antes, e a pasta que ele aponta fica como estava.
TEST_F(Secrets, StreamlitQueEhLinkERecusada) {
  teste::PastaTemp fora;
  for (const bool com_arquivo : {true, false}) {
    fs::remove_all(fora());
    fs::create_directories(fora());
    if (com_arquivo) gravar_arquivo(fora() / "secrets.toml", "[outra]\nchave = \"x\"\n");
    // remove_all on a symlink removes the link and leaves its target, so the second round can put
    // a new link in place. In the first round the path does not exist, which is no error.
    fs::remove_all(pasta());
    fs::create_directory_symlink(fora(), pasta());
    try {
      gravar_secrets(raiz_(), registro("s"));
      FAIL() << "deveria recusar";
    } catch (const Abortar& e) {
      EXPECT_EQ(std::string(e.what()),
                formatar_texto<tx::PASTA_DE_TRABALHO_LINK>(texto_caminho(pasta())));
    }
    std::set<std::string> nomes;
    // Listing all the names, and not just looking for the expected file, also catches a
    // provisional file or a copy written through the link.
    for (const auto& e : fs::directory_iterator(fora())) nomes.insert(e.path().filename());
    EXPECT_EQ(nomes, com_arquivo ? std::set<std::string>{"secrets.toml"} : std::set<std::string>{});
    if (com_arquivo) {
      EXPECT_EQ(ler_arquivo(fora() / "secrets.toml"), "[outra]\nchave = \"x\"\n");
    }
  }
}

// Falhar a k-ésima operação de uma gravação, para cada k, com um erro do sistema e com Ctrl+C:
// depois de cada uma, ou o arquivo anterior está no lugar, intacto, ou o novo está completo; a
// cópia é a de antes ou a do arquivo anterior, e nenhum provisório fica para trás.
TEST(SecretsFalhas, FalhaEmCadaOperacaoDeixaOAnteriorOuONovo) {
  struct Caso {
    const char* nome;
    std::optional<std::string> anterior, copia;  // nenhum: o arquivo não existe
  } casos[] = {
      {"arquivo e cópia anteriores", "[outra]\nx = 1\n\n[connections.postgresql]\nhost = \"v\"\n",
       "a cópia da gravação de antes\n"},
      {"sem arquivo", std::nullopt, std::nullopt},
  };
  teste::EstadoTemp estado;
  teste::ConsoleRoteiro console;
  const std::string& sufixo_copia = texto_tabela(tx::SUFIXO_COPIA_SECRETS);
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nome);
    // Builds the same starting state in a fresh root for the counting run and for each failure
    // run, so that k points at the same operation in both. The 0644 mode lets the checks tell an
    // untouched file from a rewritten one, which is 0600.
    auto montar = [&](const fs::path& raiz) {
      const fs::path pasta = raiz / ".streamlit";
      fs::create_directories(pasta);
      if (caso.anterior) {
        gravar_arquivo(pasta / "secrets.toml", *caso.anterior);
        fs::permissions(pasta / "secrets.toml", fs::perms(0644));
      }
      if (caso.copia) gravar_arquivo(pasta / ("secrets.toml" + sufixo_copia), *caso.copia);
      return pasta;
    };
    // A missing file becomes nullopt, so the "sem arquivo" case is compared with the same == as a
    // file with content.
    auto ler = [](const fs::path& p) -> std::optional<std::string> {
      if (!fs::exists(p)) return std::nullopt;
      return ler_arquivo(p);
    };

    // Contagem: a mesma gravação, sem falhas.
    teste::PastaTemp base;
    const fs::path pasta_base = montar(base());
    // The counter must start from zero here, since n becomes the upper limit of the loop below.
    // The results of this run, novo and copia_nova, are the reference for a completed write.
    falhas::zerar();
    gravar_secrets(base(), registro("nova"));
    const long n = falhas::chamadas();
    const std::string novo = ler_arquivo(pasta_base / "secrets.toml");
    const auto copia_nova = ler(pasta_base / ("secrets.toml" + sufixo_copia));
    ASSERT_NE(novo.find("password = \"nova\""), std::string::npos);
    ASSERT_GE(n, 6);  // pasta, teste do arquivo, criar, escrever, fechar, renomear, ...

    int ficou_anterior = 0, ficou_novo = 0;
    for (long k = 1; k <= n; ++k) {
      // This variable hides the function modo, which is why the mode checks below are written
      // teste::modo.
      for (auto modo : {falhas::Falha::Sistema, falhas::Falha::Interrupcao}) {
        const bool interrupcao = modo == falhas::Falha::Interrupcao;
        SCOPED_TRACE("operação " + std::to_string(k) + (interrupcao ? ", Ctrl+C" : ", erro"));
        teste::PastaTemp t;
        const fs::path pasta = montar(t());
        enum { Normal, Abortou, Interrompeu, Outro } fim = Normal;
        // Armed just before the write and cleared right after the handlers, so that preparing the
        // folder stays outside the count and the checks run with no failure pending.
        falhas::armar(k, modo);
        try {
          gravar_secrets(t(), registro("nova"));
        } catch (const Abortar& e) {
          fim = Abortou;
          EXPECT_EQ(std::string(e.what()).rfind("Não foi possível gravar a conexão", 0), 0u)
              << e.what();
        } catch (const Interrupcao&) {
          fim = Interrompeu;
        } catch (...) {
          fim = Outro;
        }
        falhas::zerar();
        // A failure at any k up to n must surface, on whichever side of the swap it falls: a
        // system error as Abortar, Ctrl+C as Interrupcao. An exception therefore does not mean
        // that the old file is still in place.
        EXPECT_EQ(fim, interrupcao ? Interrompeu : Abortou);

        std::set<std::string> sobra;
        for (const auto& e : fs::directory_iterator(pasta)) sobra.insert(e.path().filename());
        sobra.erase("secrets.toml");
        sobra.erase("secrets.toml" + sufixo_copia);
        // The message after << is evaluated only when the assertion fails, so *sobra.begin() is
        // not reached with an empty set.
        EXPECT_TRUE(sobra.empty()) << "ficou para trás: " << *sobra.begin();

        const auto arquivo = ler(pasta / "secrets.toml");
        const auto copia = ler(pasta / ("secrets.toml" + sufixo_copia));
        if (arquivo == caso.anterior) {
          ++ficou_anterior;
          if (caso.anterior) {
            EXPECT_EQ(teste::modo(pasta / "secrets.toml"), 0644u);
          }
          // The copy is made before the swap, so a failure between the two leaves the old file in
          // place with the copy already equal to it. In the other branch the swap has happened, so
          // the copy must be finished.
          EXPECT_TRUE(copia == caso.copia || copia == caso.anterior) << copia.value_or("(nada)");
        } else {
          ++ficou_novo;
          EXPECT_EQ(arquivo, novo);
          EXPECT_EQ(teste::modo(pasta / "secrets.toml"), 0600u);
          EXPECT_EQ(copia, copia_nova);
        }
      }
    }
    // As falhas caíram dos dois lados da troca.
    EXPECT_GT(ficou_anterior, 0);
    EXPECT_GT(ficou_novo, 0);
  }
}

TEST_F(Secrets, LeitorDevolveVazioOuATabela) {
  Conexao vazia;
  Conexao numerica;  // a ordem das chaves não importa ao leitor
  numerica.host = "h";
  numerica.porta = "5432";
  Conexao outros_tipos;  // valores que não são texto, na forma de texto do JSON
  // A boolean comes back as "True", with a capital, while the list and the number take the compact
  // JSON form: [1, "a"] loses its space and becomes [1,"a"].
  outros_tipos.usuario = "True";
  outros_tipos.banco = "[1,\"a\"]";
  outros_tipos.driver = "2.5";
  struct Caso {
    const char* nome;
    std::string conteudo;
    Conexao esperado;
  } casos[] = {
      {"sem a tabela", "[outra]\nx = 1\n", vazia},
      {"externa sem a interna", "[connections]\nx = 1\n", vazia},
      {"interna que não é tabela", "[connections]\npostgresql = \"x\"\n", vazia},
      {"TOML inválido", "[connections.postgresql\nhost = \"a\"\n", vazia},
      {"UTF-8 inválido", "[connections.postgresql]\nhost = \"\xff\"\n", vazia},
      {"porta numérica", "[connections.postgresql]\nport = 5432\nhost = \"h\"\n", numerica},
      {"outros tipos",
       "[connections.postgresql]\nusername = true\ndatabase = [1, \"a\"]\ndriver = 2.5\n",
       outros_tipos},
  };
  fs::create_directories(pasta());
  for (const auto& c : casos) {
    gravar_arquivo(arquivo(), c.conteudo);
    // Invalid TOML and invalid UTF-8 give an empty record and no exception, so this reader alone
    // cannot tell a broken file from one without the table; conferir_secrets makes that
    // difference.
    EXPECT_EQ(ler_conexao_secrets(raiz_()), c.esperado) << c.nome;
  }
  fs::remove(arquivo());
  EXPECT_EQ(ler_conexao_secrets(raiz_()), vazia);
}

// A tabela inteira, com os tipos do TOML e as chaves na ordem do arquivo.
TEST_F(Secrets, TabelaInteiraComOsTiposDoToml) {
  struct Caso {
    const char* nome;
    std::string conteudo;
    Json esperado;
  } casos[] = {
      {"as chaves do produto e outras",
       "[connections.postgresql]\ndialect = \"postgresql\"\nhost = \"h\"\nport = 5432\n"
       "password = \"\"\nsslmode = \"require\"\n",
       Json{{"dialect", "postgresql"},
            {"host", "h"},
            {"port", 5432},
            {"password", ""},
            {"sslmode", "require"}}},
      {"tipos e tabela dentro",
       "[connections.postgresql]\nz = true\na = 2.5\nm = [1, \"x\"]\nquando = 2024-01-02\n"
       "opcoes = { b = 1 }\n",
       Json{{"z", true},
            {"a", 2.5},
            {"m", Json::array({1, "x"})},
            {"quando", "2024-01-02"},
            {"opcoes", Json{{"b", 1}}}}},
      {"sem a tabela", "[outra]\nx = 1\n", Json::object()},
      {"TOML inválido", "[connections.postgresql\n", Json::object()},
  };
  fs::create_directories(pasta());
  for (const auto& c : casos) {
    gravar_arquivo(arquivo(), c.conteudo);
    const Json t = ler_tabela_conexao(raiz_());
    EXPECT_EQ(t, c.esperado) << c.nome << ": " << t.dump();
    // dump() writes the keys in the order the object keeps them: the second case expects z before
    // a, as in the file and not as in the alphabet.
    EXPECT_EQ(t.dump(), c.esperado.dump()) << c.nome << ": a ordem do arquivo";
  }
  fs::remove(arquivo());
  EXPECT_EQ(ler_tabela_conexao(raiz_()), Json::object());
}

// Um arquivo que a reescrita não saberia tratar é recusado antes das perguntas da conexão, com o
// caminho, a linha e o que há de errado nela, em português; um arquivo bom passa. Também formas
// válidas do TOML que a reescrita por linhas não troca.
TEST_F(Secrets, ArquivoQueNaoSeReescreveERecusadoComALinha) {
  const std::string secao = "connections.postgresql", cab = "[connections.postgresql]";
  // The expected texts live in named strings because Caso.trecho only points at them through
  // c_str(), so they must outlive casos. This one stops at an opening quote, before the quoted
  // source line, so that it fits both cases with an unusual header.
  const std::string aspas =
      formatar_texto<tx::SECRETS_CABECALHO_DIFERENTE>(secao, cab) + " na linha 2, coluna 1 (\"";
  const std::string pontos =
      formatar_texto<tx::SECRETS_CHAVES_COM_PONTOS>(secao, cab) + " na linha 2";
  const std::string em_linha =
      formatar_texto<tx::SECRETS_TABELA_EM_LINHA>(secao, cab) + " na linha 2";
  const std::string externa_em_linha =
      formatar_texto<tx::SECRETS_TABELA_EM_LINHA>("connections", cab) + " na linha 1";
  // Column 15 is where the value starts: the key takes columns 1 to 11, then come a space, the
  // equals sign at 13 and another space.
  const std::string texto = formatar_texto<tx::SECRETS_NAO_E_TABELA>("connections", cab) +
                            " na linha 1, coluna 15 (\"connections = \"texto\"\")";
  const std::string interna = formatar_texto<tx::SECRETS_NAO_E_TABELA>(secao, cab) + " na linha 2";
  struct Caso {
    const char* nome;
    std::string conteudo;
    const char* trecho;  // nullptr: o arquivo é aceito
  } casos[] = {
      {"cabeçalho sem fim", "a = 1\n[connections.postgresql\nhost = \"h\"\n",
       "erro de sintaxe do TOML na linha 2"},
      {"tabela duas vezes", "[connections.postgresql]\nhost = \"a\"\n\n[connections.postgresql]\n",
       "definida duas vezes na linha 4"},
      {"senha em três aspas",
       "[connections.postgresql]\nhost = \"h\"\npassword = \"\"\"ab\ncd\"\"\"\n",
       "o valor de password ocupa mais de uma linha na linha 3"},
      {"não é UTF-8", "[connections.postgresql]\nhost = \"\xff\"\n", "não é texto utf-8"},
      {"marca de ordem de bytes", "\xEF\xBB\xBF[connections.postgresql]\nhost = \"h\"\n", nullptr},
      {"três aspas fora da conexão", "[outra]\nt = \"\"\"a\nb\"\"\"\n[connections.postgresql]\n",
       nullptr},
      {"cabeçalho com aspas", "a = 1\n[connections.\"postgresql\"]\nhost = \"h\"\n", aspas.c_str()},
      {"cabeçalho com espaços no ponto", "a = 1\n[connections . postgresql]\n", aspas.c_str()},
      {"chaves com pontos", "x = 1\nconnections.postgresql.host = \"h\"\n", pontos.c_str()},
      {"chaves com pontos em [connections]", "[connections]\npostgresql.host = \"h\"\n",
       pontos.c_str()},
      {"tabela entre chaves", "[connections]\npostgresql = { host = \"h\", port = 5432 }\n",
       em_linha.c_str()},
      {"connections entre chaves", "connections = { postgresql = { host = \"h\" } }\n",
       externa_em_linha.c_str()},
      {"connections é texto", "connections = \"texto\"\n", texto.c_str()},
      {"a conexão é texto", "[connections]\npostgresql = \"x\"\n", interna.c_str()},
      {"connections sem a conexão", "[connections]\nx = 1\n", nullptr},
      {"cabeçalho com espaços por dentro", "[ connections.postgresql ]\nhost = \"h\"\n", nullptr},
      {"chave com pontos dentro da conexão", "[connections.postgresql]\nopcoes.ssl = true\n",
       nullptr},
      {"chave entre aspas", "[connections.postgresql]\n\"host\" = \"h\"\n", nullptr},
  };
  for (const auto& c : casos) {
    fs::create_directories(pasta());
    gravar_arquivo(arquivo(), c.conteudo);
    if (!c.trecho) {
      EXPECT_NO_THROW(conferir_secrets(raiz_())) << c.nome;
      continue;
    }
    try {
      conferir_secrets(raiz_());
      ADD_FAILURE() << c.nome << ": aceito";
    } catch (const Abortar& e) {
      const std::string m = e.what();
      EXPECT_NE(m.find(arquivo().string()), std::string::npos) << m;
      EXPECT_NE(m.find(c.trecho), std::string::npos) << c.nome << ": " << m;
    }
  }
  // Na etapa da conexão a recusa vem antes de qualquer pergunta.
  gravar_arquivo(arquivo(), "[connections.postgresql\n");
  teste::ConsoleRoteiro con;
  // Passing true makes the step look at the saved file. The empty console output then shows that
  // the refusal came before the first prompt, and the script holds no answers either.
  EXPECT_THROW(etapa_conexao("/nao/existe/python", raiz_(), {}, Args{}, true), Abortar);
  EXPECT_EQ(con.saida, "");
}

// A marca de ordem de bytes do começo é lida e fica onde estava depois da reescrita.
TEST_F(Secrets, MarcaDeOrdemDeBytesLidaEMantida) {
  fs::create_directories(pasta());
  gravar_arquivo(arquivo(),
                 "\xEF\xBB\xBF[connections.postgresql]\nhost = \"velho\"\n\n[outra]\nx = 1\n");
  EXPECT_EQ(ler_conexao_secrets(raiz_()).host, "velho");
  gravar_secrets(raiz_(), registro("s3nha"));
  const std::string depois = ler_arquivo(arquivo());
  EXPECT_EQ(depois.rfind("\xEF\xBB\xBF[connections.postgresql]\n", 0), 0u) << depois;
  // First and last occurrence at the same place means a single header. A rewrite that failed to
  // recognise the header behind the three leading bytes would add a second section.
  EXPECT_EQ(depois.find("[connections.postgresql]"), depois.rfind("[connections.postgresql]"));
  EXPECT_NE(depois.find("[outra]\nx = 1\n"), std::string::npos);
  EXPECT_EQ(sem_marca(ler_conexao_secrets(raiz_())), sem_marca(registro("s3nha")));
}

// Rodado como root (como os comandos do README), o arquivo reescrito continua do dono do produto,
// e o novo fica com o dono da pasta; a cópia de segurança também.
TEST_F(Secrets, DonoEGrupoDoArquivoFicam) {
  if (::geteuid() != 0) GTEST_SKIP() << "só root pode dar o arquivo a outro usuário";
  fs::create_directories(pasta());
  ASSERT_EQ(::chown(pasta().c_str(), 4321, 4322), 0);
  gravar_secrets(raiz_(), registro("primeira"));
  struct stat st {};
  ASSERT_EQ(::stat(arquivo().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  // The file now has another owner than its folder, so the second write shows where the ids come
  // from: an existing file keeps 1111 and 1112, while the new one took the folder's 4321 and 4322.
  ASSERT_EQ(::chown(arquivo().c_str(), 1111, 1112), 0);
  gravar_secrets(raiz_(), registro("segunda"));
  for (const auto& p : {arquivo(), copia()}) {
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, 1111u) << p;
    EXPECT_EQ(st.st_gid, 1112u) << p;
    EXPECT_EQ(modo(p), 0600u) << p;
  }
}

// Um arquivo de segredos que é link: o alvo é reescrito (só do dono, a senha antiga não fica para
// ninguém ler) e o link continua link.
TEST_F(Secrets, LinkSeguidoAteOAlvo) {
  fs::create_directories(pasta());
  const fs::path fora = raiz_() / "compartilhado" / "segredos.toml";
  fs::create_directories(fora.parent_path());
  gravar_arquivo(fora, "[connections.postgresql]\npassword = \"antiga\"\n");
  fs::permissions(fora, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
  // The relative target is resolved from .streamlit, where the link is, and not from the working
  // directory.
  fs::create_symlink("../compartilhado/segredos.toml", arquivo());
  gravar_secrets(raiz_(), registro("nova"));
  ASSERT_TRUE(fs::is_symlink(arquivo()));
  EXPECT_EQ(fs::read_symlink(arquivo()), "../compartilhado/segredos.toml");
  EXPECT_NE(ler_arquivo(fora).find("password = \"nova\""), std::string::npos);
  EXPECT_EQ(ler_arquivo(fora).find("antiga"), std::string::npos);
  EXPECT_EQ(modo(fora), 0600u);
  const fs::path copia_fora = fora.string() + ".anterior";  // junto do arquivo de fato
  EXPECT_EQ(ler_arquivo(copia_fora), "[connections.postgresql]\npassword = \"antiga\"\n");
  EXPECT_EQ(modo(copia_fora), 0600u);
  EXPECT_FALSE(fs::exists(copia()));
  // A provisional file could be left beside the link or beside the target, so both folders are
  // searched.
  for (const auto& d : {pasta(), fora.parent_path()})
    for (const auto& e : fs::directory_iterator(d))
      EXPECT_EQ(e.path().filename().string().find(".novo"), std::string::npos) << e.path();
}

// Um link cujo caminho até o destino outra conta pode trocar não é seguido: nem lido (o conteúdo do
// destino não aparece em mensagem nenhuma), nem reescrito, nem copiado para o .anterior.
TEST_F(Secrets, LinkPorCaminhoAlheioRecusadoAntesDeLer) {
  if (::geteuid() != 0) GTEST_SKIP() << "dar entradas a outra conta pede root";
  constexpr uid_t ALHEIO = 4242;
  // This line is not valid TOML: code that followed the link and parsed it could quote it in a
  // syntax error. The marker inside it is therefore searched for in the exceptions, the console
  // and the log.
  const std::string conteudo = "root:$6$hashquenaopodesair:19000:0:99999:7:::\n";
  struct Caso {
    const char* nome;
    const char* recusada;  // relativa à raiz
    // Receives the target's folder and changes one thing in an arrangement that otherwise belongs
    // to root. An ASSERT that fails inside a lambda leaves only the lambda, and the test goes on.
    std::function<void(const fs::path& fora)> montar;
  };
  const std::vector<Caso> casos = {
      {"destino de outra conta", "fora/segredo",
       [&](const fs::path& f) { ASSERT_EQ(::chown((f / "segredo").c_str(), ALHEIO, 0), 0); }},
      {"pasta do destino gravável por todos", "fora",
       [&](const fs::path& f) { ASSERT_EQ(::chmod(f.c_str(), 0777), 0); }},
      {"link de outra conta", ".streamlit/secrets.toml",
       [&](const fs::path& f) {
         fs::remove(f.parent_path() / ".streamlit" / "secrets.toml");
         fs::create_symlink(f / "segredo", f.parent_path() / ".streamlit" / "secrets.toml");
         // lchown changes the link itself; chown would follow it and change the owner of the
         // target, repeating the first case.
         ASSERT_EQ(::lchown((f.parent_path() / ".streamlit" / "secrets.toml").c_str(), ALHEIO, 0),
                   0);
       }},
  };
  for (const Caso& c : casos) {
    teste::PastaTemp r;
    const fs::path fora = r() / "fora", alvo = fora / "segredo";
    fs::create_directories(r() / ".streamlit");
    fs::create_directories(fora);
    gravar_arquivo(alvo, conteudo);
    ::chmod(alvo.c_str(), 0600);
    fs::create_symlink(alvo, r() / ".streamlit" / "secrets.toml");
    // Runs after the folder, the target and the link exist and before the stat, so that antes
    // already includes what the case changed.
    c.montar(fora);
    struct stat antes {};
    ASSERT_EQ(::stat(alvo.c_str(), &antes), 0);

    const std::string esperado = (r() / c.recusada).string();
    for (const auto& [etapa, f] : std::vector<std::pair<const char*, std::function<void()>>>{
             {"conferir", [&] { conferir_secrets(r()); }},
             {"gravar", [&] { gravar_secrets(r(), registro("nova")); }}}) {
      try {
        f();
        ADD_FAILURE() << c.nome << ", " << etapa << ": seguiu o link";
      } catch (const Abortar& e) {
        const std::string m = e.what();
        // The message must give the path of the entry that was refused, followed by its owner: the
        // target, its folder or the link, depending on the case.
        EXPECT_NE(m.find(esperado + " (dono"), std::string::npos) << c.nome << ": " << m;
        EXPECT_EQ(m.find("hashquenaopodesair"), std::string::npos) << c.nome << ": " << m;
      }
    }
    // The reader does not throw here: it answers as if no password were saved, as it does for
    // invalid content.
    EXPECT_EQ(ler_conexao_secrets(r()).senha, "") << c.nome;
    EXPECT_EQ(ler_arquivo(alvo), conteudo) << c.nome;
    struct stat depois {};
    ASSERT_EQ(::stat(alvo.c_str(), &depois), 0);
    EXPECT_EQ(depois.st_mode, antes.st_mode) << c.nome;
    EXPECT_FALSE(fs::exists(fora / "segredo.anterior")) << c.nome;
    EXPECT_FALSE(fs::exists(fora / "segredo.novo")) << c.nome;
    EXPECT_EQ(console_.saida.find("hashquenaopodesair"), std::string::npos) << c.nome;
    EXPECT_EQ(estado_.registro().find("hashquenaopodesair"), std::string::npos) << c.nome;
  }
}

}  // namespace
}  // namespace trelm
