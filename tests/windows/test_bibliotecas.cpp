// O que no Windows só as bibliotecas ligadas fazem: o download pela libcurl (Winsock, Schannel)
// contra um servidor em 127.0.0.1, a extração das skills pela libzip com um arquivo hostil, os
// nomes de skills pelo PCRE2 e as minúsculas Unicode das respostas pelo utf8proc.
#include <gtest/gtest.h>
#include <zip.h>

#include <set>

#include "core/console.h"
#include "core/formato.h"
#include "core/tabela.h"
#include "core/unicode.h"
#include "core/utilidades.h"
#include "install/pacote.h"
#include "install/transacao.h"
#include "tests/comum/console_roteiro.h"
#include "tests/windows/apoio.h"
#include "tests/windows/servidor_http.h"

namespace trelm {
namespace {

using teste::ConsoleRoteiro;
using teste::gravar;
using teste::ler;
using teste::Pasta;

std::size_t contar(const std::string& s, const std::string& p) {
  std::size_t n = 0;
  for (auto i = s.find(p); i != std::string::npos; i = s.find(p, i + 1)) ++n;
  return n;
}

// --- Download ------------------------------------------------------------------------------------

class Download : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { servidor_ = new teste::ServidorHttp; }
  static void TearDownTestSuite() {
    delete servidor_;
    servidor_ = nullptr;
  }
  void SetUp() override {
    estado() = Estado{};
    destino_ = *pasta_ / caminho_de(formatar_texto<tx::NOME_PACOTE>(so_atual()));
    parcial_ = destino_;
    parcial_ += caminho_de(texto_tabela(tx::SUFIXO_PARCIAL));
    gravar(destino_, "pacote antigo");
  }
  static std::string url(const std::string& caminho) { return servidor_->base() + caminho; }

  static inline teste::ServidorHttp* servidor_ = nullptr;
  Pasta pasta_;
  fs::path destino_, parcial_;
};

TEST_F(Download, CorpoCompletoComALinhaDeProgresso) {
  ConsoleRoteiro c;
  const std::size_t n = 3 * 1048576 + 1000;  // 12 blocos cheios de 256 KiB e um resto
  const std::string u = url("/normal?" + std::to_string(n));
  EXPECT_EQ(_baixar(destino_, u, 60), texto_caminho(destino_));
  EXPECT_TRUE(ler(destino_) == teste::corpo_http(n));
  EXPECT_FALSE(fs::exists(parcial_));
  // Uma linha reescrita com \r por bloco, terminada com 100% e a quebra.
  EXPECT_EQ(contar(c.saida, "\r"), 13u) << c.saida;
  EXPECT_NE(c.saida.find(formatar_texto<tx::PROGRESSO_DOWNLOAD>(8, 0, 3)), std::string::npos);
  EXPECT_NE(c.saida.find(formatar_texto<tx::PROGRESSO_DOWNLOAD>(100, 3, 3) + "\n"),
            std::string::npos)
      << c.saida;
  EXPECT_NE(c.saida.find(formatar_texto<tx::BAIXANDO_PACOTE>(u)), std::string::npos);
  EXPECT_NE(c.saida.find(formatar_texto<tx::DOWNLOAD_CONCLUIDO>(texto_caminho(destino_))),
            std::string::npos);
}

TEST_F(Download, NaoEncontradoEErroComumEOPacoteFicaIntacto) {
  ConsoleRoteiro c;
  gravar(parcial_, "de uma tentativa anterior");
  bool erro = false;
  try {
    _baixar(destino_, url("/naoexiste"), 60);
  } catch (const Abortar&) {
    ADD_FAILURE() << "um 404 não encerra o instalador";
  } catch (const std::exception& e) {
    erro = true;
    EXPECT_NE(std::string(e.what()).find("404"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(erro);
  EXPECT_EQ(ler(destino_), "pacote antigo");
  // A página de erro parou a transferência antes de o parcial ser aberto.
  EXPECT_EQ(ler(parcial_), "de uma tentativa anterior");
}

TEST_F(Download, CorpoCortadoAbortaEApagaOParcial) {
  ConsoleRoteiro c;
  try {
    _baixar(destino_, url("/curto?600000"), 60);
    ADD_FAILURE() << "deveria abortar";
  } catch (const Abortar& e) {
    EXPECT_EQ(e.what(), formatar_texto<tx::TAMANHO_DIFERENTE>(300000, 600000));
  }
  EXPECT_FALSE(fs::exists(parcial_));
  EXPECT_EQ(ler(destino_), "pacote antigo");
}

TEST_F(Download, ServidorAusenteEErroComum) {
  ConsoleRoteiro c;
  EXPECT_THROW(
      {
        try {
          _baixar(destino_, "http://127.0.0.1:1/pacote", 10);
        } catch (const Abortar&) {
          ADD_FAILURE() << "um erro de rede não é Abortar";
        }
      },
      std::runtime_error);
  EXPECT_EQ(ler(destino_), "pacote antigo");
}

// --- Skills --------------------------------------------------------------------------------------

using Entradas = std::vector<std::pair<std::string, std::string>>;  // nome -> conteúdo

// O arquivo é criado pela mesma libzip, com o caminho em UTF-8 (a pasta tem "ção" no nome).
void criar_zip(const fs::path& p, const Entradas& entradas) {
  fs::create_directories(p.parent_path());
  int erro = 0;
  zip_t* z = zip_open(texto_caminho(p).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &erro);
  ASSERT_NE(z, nullptr) << erro;
  for (const auto& [nome, dados] : entradas) {
    zip_source_t* s = zip_source_buffer(z, dados.data(), dados.size(), 0);
    ASSERT_GE(zip_file_add(z, nome.c_str(), s, ZIP_FL_ENC_UTF_8), 0) << nome;
  }
  ASSERT_EQ(zip_close(z), 0);
}

// Os caminhos relativos de tudo o que existe sob `raiz`.
std::set<std::string> arvore(const fs::path& raiz) {
  std::set<std::string> r;
  for (const auto& e : fs::recursive_directory_iterator(raiz))
    r.insert(texto_caminho(e.path().lexically_relative(raiz).generic_wstring()));
  return r;
}

std::string descritor(const std::string& nome) { return "---\nname: " + nome + "\n---\ncorpo\n"; }

TEST(Skills, EntradasHostisNaoSaemDaPastaDaSkill) {
  Pasta d;
  const fs::path pacote = *d / "pacote", raiz = *d / "raiz";
  const fs::path skills = raiz / caminho_de(texto_tabela(tx::PASTA_SKILLS));
  const fs::path zips = pacote / caminho_de(texto_tabela(tx::PASTA_SKILLS));
  fs::create_directories(*d / "fora");
  // Os dois caminhos fora da pasta temporária, limpos de uma execução que falhou.
  fs::remove_all("C:\\trelm_teste_fora");
  fs::remove_all("\\abs_trelm_teste");
  criar_zip(zips / "h.zip", {{"h/SKILL.md", descritor("Hóstil")},
                             {"h/../x", "sobe"},
                             {"h/a/../../y", "sobe"},
                             {"h/..\\..\\..\\fora\\v", "barras invertidas"},
                             {"h/C:\\trelm_teste_fora\\w", "unidade"},
                             {"h/C:z", "relativo a uma unidade"},
                             {"h//abs_trelm_teste", "raiz da unidade"},
                             {"h/ok ção.txt", "fica"}});
  ConsoleRoteiro c;
  int backups = 0;
  instalar_skills(pacote, raiz, [&] {
    ++backups;
    return *d / "bkp";
  });
  EXPECT_EQ(arvore(*d / "fora"), std::set<std::string>{});
  EXPECT_FALSE(fs::exists(*d / "x") || fs::exists(*d / "y") || fs::exists(raiz / "y"));
  EXPECT_FALSE(fs::exists("C:\\trelm_teste_fora") || fs::exists("\\abs_trelm_teste"));
  // "Hóstil": o ó vira hífen, a skill fica em h-stil; dentro dela, só o que é dela.
  const fs::path h = skills / "h-stil";
  EXPECT_EQ(ler(h / caminho_de("ok ção.txt")), "fica");
  EXPECT_EQ(ler(h / "SKILL.md"), descritor("Hóstil"));
  // "C:z" é relativo à pasta corrente da unidade C:, a da skill: cai dentro dela, como "z".
  for (const auto& n : arvore(h))
    EXPECT_TRUE(n == "SKILL.md" || n == "ok ção.txt" || n == "z") << n;
  EXPECT_EQ(backups, 0);
  EXPECT_NE(c.saida.find(formatar_texto<tx::SKILLS_INSTALADAS>(1, "h-stil")), std::string::npos)
      << c.saida;
}

TEST(Skills, ArquivoCorrompidoEhUmErro) {
  Pasta d;
  const fs::path zips = *d / "pacote" / caminho_de(texto_tabela(tx::PASTA_SKILLS));
  fs::create_directories(zips);
  gravar(zips / "ruim.zip", "PK\x03\x04 isto não é um zip");
  ConsoleRoteiro c;
  EXPECT_THROW(instalar_skills(*d / "pacote", *d / "raiz", [&] { return *d / "bkp"; }),
               std::runtime_error);
}

// --- PCRE2 e utf8proc ----------------------------------------------------------------------------

TEST(NomeSkill, DoCabecalhoOuDoPadrao) {
  const std::string a70(70, 'a');
  struct {
    std::string texto, padrao, esperado;
  } casos[] = {
      {"---\nname: \"Minha Skill\"\n---\n", "p", "minha-skill"},
      {"---\r\nNAME: 'ÁÉ Ok'\r\n---\r\n", "p", "ok"},
      {"---\ntitle: x\n---", "Pasta X", "pasta-x"},
      {"sem cabeçalho", "--Pasta_1--", "pasta_1"},
      {"x\n---\nname: a\n---", "fallback", "fallback"},
      {"---\nname: " + a70 + "\n---", "p", std::string(64, 'a')},
      {"---\nname: 'São Paulo'\n---", "p", "s-o-paulo"},
  };
  for (const auto& c : casos) EXPECT_EQ(_nome_skill(c.texto, c.padrao), c.esperado) << c.texto;
}

TEST(Unicode, RegexEmModoUtf8) {
  Regex r("^\\p{Lu}\\w+$");
  EXPECT_TRUE(r.casa_inteiro("Ção"));
  EXPECT_FALSE(r.casa_inteiro("ção"));
  EXPECT_EQ(Regex("(?i)ÇÃO").todos("ção CÃO ÇÃO"), (std::vector<std::string>{"ção", "ÇÃO"}));
  EXPECT_EQ(substituir_regex("[^a-z]+", "São Paulo", "-"), "-o-aulo");
  EXPECT_THROW(Regex("(sem fim"), std::exception);
}

TEST(Unicode, MinusculasDasRespostas) {
  EXPECT_EQ(minusculas("NÃO ÇÉ ÀÎÕÜ Ñ ΣΩ Ж"), "não çé àîõü ñ σω ж");
  // A resposta passa por aparar (espaços Unicode) e minúsculas antes de ser comparada.
  struct {
    std::string resposta;
    bool esperado;
  } casos[] = {{"NÃO", false}, {"\xc2\xa0Não\xe3\x80\x80", false}, {"SIM", true}, {"Sim", true}};
  for (const auto& k : casos) {
    ConsoleRoteiro c({k.resposta});
    EXPECT_EQ(sim_nao("Continuar?", !k.esperado), k.esperado) << k.resposta;
    EXPECT_EQ(c.saida.find(texto_tabela(tx::SIM_NAO_INVALIDO)), std::string::npos) << k.resposta;
  }
}

}  // namespace
}  // namespace trelm
