// Escolha do interpretador, cryptography e dependências com interpretadores e ambientes virtuais
// de verdade: o Python do sistema (referência), os do pyenv e venvs criados aqui.
#include <gtest/gtest.h>

#include <functional>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "comum/apoio.h"
#include "comum/console_roteiro.h"
#include "install/pacote.h"
#include "core/tabela.h"
#include "core/formato.h"
#include "core/console.h"
#include "core/processos.h"
#include "core/utilidades.h"

namespace trelm {
namespace {

std::string pyenv(const std::string& versao) {
  const char* r = std::getenv("PYENV_ROOT");
  const fs::path p = fs::path(r ? r : "/root/.pyenv") / "versions" / versao / "bin" / "python3";
  return fs::exists(p) ? p.string() : std::string();
}

class Interpretadores : public ::testing::Test {
 protected:
  static inline fs::path base;
  static inline std::string venv_sistema, venv_310;  // pastas dos venvs compartilhados

  static void SetUpTestSuite() {
    base = fs::temp_directory_path() / ("trelm-py-" + std::to_string(getpid()));
    fs::create_directories(base);
    venv_sistema = (base / "v-sistema").string();
    ASSERT_EQ(executar({TRELM_PYTHON, "-m", "venv", "--system-site-packages", venv_sistema}), 0);
    if (const std::string p = pyenv("3.10.13"); !p.empty()) {
      venv_310 = (base / "v310").string();
      ASSERT_EQ(executar({p, "-m", "venv", venv_310}), 0);
    }
  }
  static void TearDownTestSuite() { fs::remove_all(base); }

  void SetUp() override {
    definir_interpretador_atual({TRELM_PYTHON, maior(), menor()});
    raiz_ = base / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(raiz_);
    estado() = Estado{};
    // pip nunca vai à rede nos testes.
    setenv("PIP_NO_INDEX", "1", 1);
    setenv("PIP_FIND_LINKS", (base / "sem-pacotes").c_str(), 1);
    fs::create_directories(base / "sem-pacotes");
  }
  void TearDown() override {
    estado() = Estado{};
    fs::remove_all(raiz_);
  }
  static int maior() { return std::stoi(versao_python(TRELM_PYTHON).substr(0, 1)); }
  static int menor() {
    const std::string v = versao_python(TRELM_PYTHON);
    return std::stoi(v.substr(v.find('.') + 1));
  }
  static std::string esperado() { return std::to_string(maior()) + "." + std::to_string(menor()); }
  // <raiz>/venv aponta para um dos venvs compartilhados.
  void venv_na_raiz(const std::string& pasta) {
    fs::create_directory_symlink(pasta, raiz_ / texto_tabela(tx::PASTA_VENV));
  }
  std::string vpy() const { return python_do_venv(raiz_ / texto_tabela(tx::PASTA_VENV)); }

  fs::path raiz_;
};

TEST_F(Interpretadores, VersaoEConferencia) {
  EXPECT_EQ(python_do_venv("/r/venv"), "/r/venv/bin/python");
  EXPECT_EQ(versao_python(TRELM_PYTHON), esperado());
  EXPECT_EQ(versao_python("/nao/existe/python3"), "");
  EXPECT_NO_THROW(conferir_python(TRELM_PYTHON));
  EXPECT_NO_THROW(conferir_python(python_do_venv(venv_sistema)));
  try {
    conferir_python("/nao/existe/python3");
    ADD_FAILURE();
  } catch (const Abortar& e) {
    EXPECT_EQ(e.what(), formatar_texto<tx::PYTHON_SEM_VERSAO>("/nao/existe/python3"));
  }
  for (const std::string v : {"3.10.13", "3.12.1", "3.13.0"}) {
    const std::string py = pyenv(v);
    if (py.empty() || v.starts_with(esperado() + ".")) continue;
    SCOPED_TRACE(py);
    const std::string curta = v.substr(0, v.rfind('.'));
    EXPECT_EQ(versao_python(py), curta);
    try {
      conferir_python(py);
      ADD_FAILURE();
    } catch (const Abortar& e) {
      EXPECT_EQ(e.what(), formatar_texto<tx::PYTHON_VERSAO_ERRADA>(py, curta, esperado()));
    }
  }
}

TEST_F(Interpretadores, ModuloDisponivel) {
  EXPECT_TRUE(modulo_disponivel(TRELM_PYTHON, "json"));
  EXPECT_TRUE(modulo_disponivel(TRELM_PYTHON, texto_tabela(tx::PACOTE_CRYPTOGRAPHY)));
  EXPECT_FALSE(modulo_disponivel(TRELM_PYTHON, "modulo_que_nao_existe_trelm"));
  EXPECT_FALSE(modulo_disponivel("/nao/existe/python3", "json"));
  if (!venv_310.empty()) {
    EXPECT_FALSE(
        modulo_disponivel(python_do_venv(venv_310), texto_tabela(tx::PACOTE_CRYPTOGRAPHY)));
  }
}

TEST_F(Interpretadores, InformadoNaLinhaDeComando) {
  teste::ConsoleRoteiro c;
  venv_na_raiz(venv_sistema);
  const fs::path antes = fs::current_path();
  fs::current_path(raiz_);
  const std::string py = escolher_python(raiz_, std::string("venv/bin/python"));
  fs::current_path(antes);
  EXPECT_EQ(py, vpy());  // absoluto; nenhuma pergunta sobre o venv
  EXPECT_NE(c.saida.find(formatar_texto<tx::PYTHON_INFORMADO>(vpy())), std::string::npos);
  EXPECT_EQ(c.saida.find(texto_tabela(tx::USAR_VENV).substr(0, 10)), std::string::npos);
  EXPECT_THROW(escolher_python(raiz_, std::string("/nao/existe/python3")), Abortar);
  if (const std::string p = pyenv("3.12.1"); !p.empty() && esperado() != "3.12") {
    EXPECT_THROW(escolher_python(raiz_, p), Abortar);
  }
}

TEST_F(Interpretadores, VenvExistente) {
  venv_na_raiz(venv_sistema);
  {
    teste::ConsoleRoteiro c({"s"});
    EXPECT_EQ(escolher_python(raiz_, std::nullopt), vpy());
    EXPECT_NE(c.saida.find(formatar_texto<tx::PYTHON_DO_VENV>(vpy())), std::string::npos);
  }
  {
    // Recusado: o interpretador do instalador, sem a pergunta de usá-lo.
    teste::ConsoleRoteiro c({"n"});
    EXPECT_EQ(escolher_python(raiz_, std::nullopt), TRELM_PYTHON);
    EXPECT_EQ(c.restantes(), 0u);
    EXPECT_EQ(c.saida.find(formatar_texto<tx::USAR_PYTHON_ATUAL>(TRELM_PYTHON)), std::string::npos);
    EXPECT_NE(c.saida.find(formatar_texto<tx::PYTHON_ATUAL>(TRELM_PYTHON)), std::string::npos);
  }
  {
    estado().nao_interativo = true;
    teste::ConsoleRoteiro c;
    EXPECT_EQ(escolher_python(raiz_, std::nullopt), vpy());
  }
}

// Um venv (com o pyvenv.cfg) de outra versão ou quebrado (o link do interpretador aponta para um
// Python removido): o motivo é dito e apagá-lo para recriar é oferecido, com o padrão não;
// recusado, com Enter ou sem ninguém para perguntar, a execução para com o comando que o recria e
// nada é apagado; aceito, o venv novo é do interpretador do instalador.
TEST_F(Interpretadores, VenvDeOutraVersaoOuQuebradoERecriado) {
  const fs::path venv = raiz_ / texto_tabela(tx::PASTA_VENV);
  const std::string comando = "rm -rf \"" + venv.string() + "\" && \"" + std::string(TRELM_PYTHON) +
                              "\" -m venv \"" + venv.string() + "\"";
  struct Caso {
    const char* nome;
    std::function<void()> montar;
    std::vector<std::string> respostas;  // vazio: não interativo
    const char* motivo;
  };
  auto quebrado = [&] {
    fs::remove_all(venv);
    fs::create_directories(venv / "bin");
    // Como num venv de verdade: python -> python3 -> o Python do sistema, que sumiu.
    fs::create_symlink("/usr/bin/python-que-foi-removido", venv / "bin" / "python3");
    fs::create_symlink("python3", venv / "bin" / "python");
    std::ofstream(venv / texto_tabela(tx::ARQUIVO_PYVENV)) << "home = /usr/bin\n";
  };
  const std::string motivo_quebrado = formatar_texto<tx::VENV_LINK_QUEBRADO>(
      venv.string(), vpy(), "/usr/bin/python-que-foi-removido");
  std::vector<Caso> casos = {
      {"quebrado, não interativo", quebrado, {}, motivo_quebrado.c_str()},
      {"quebrado, recusado", quebrado, {"n"}, motivo_quebrado.c_str()},
      {"quebrado, Enter", quebrado, {""}, motivo_quebrado.c_str()},
      {"quebrado, recriado", quebrado, {"s"}, ""},
  };
  if (!venv_310.empty() && esperado() != "3.10") {
    auto outro = [&] {
      fs::remove_all(venv);
      venv_na_raiz(venv_310);
    };
    casos.push_back({"outra versão, não interativo", outro, {}, "é do Python 3.10"});
    casos.push_back({"outra versão, recusado", outro, {"s", "n"}, "é do Python 3.10"});
    casos.push_back({"outra versão, recriado", outro, {"s", "s"}, ""});
  }
  setenv("PIP_NO_INDEX", "1", 1);  // a atualização do pip do venv novo não vai à rede
  for (const Caso& k : casos) {
    SCOPED_TRACE(k.nome);
    k.montar();
    estado().nao_interativo = k.respostas.empty();
    teste::ConsoleRoteiro c(k.respostas);
    if (*k.motivo) {
      try {
        escolher_python(raiz_, std::nullopt);
        ADD_FAILURE() << "deveria parar";
      } catch (const Abortar& e) {
        const std::string m = e.what();
        EXPECT_NE(m.find(k.motivo), std::string::npos) << m;
        EXPECT_NE(m.find(comando), std::string::npos) << m;
      }
      EXPECT_TRUE(fs::exists(fs::symlink_status(venv)));  // nada apagado sem concordância
      EXPECT_TRUE(fs::exists(fs::symlink_status(vpy())));
    } else {
      EXPECT_EQ(escolher_python(raiz_, std::nullopt), vpy());
      EXPECT_EQ(versao_python(vpy()), esperado());
      EXPECT_FALSE(fs::is_symlink(venv));
      if (!venv_310.empty()) {  // o venv compartilhado, alvo do link, ficou intacto
        EXPECT_EQ(versao_python(python_do_venv(venv_310)), "3.10");
      }
    }
    EXPECT_EQ(c.restantes(), 0u);
  }
  unsetenv("PIP_NO_INDEX");
}

// Uma pasta do ambiente sem o interpretador (só arquivos do usuário, ou um venv a que falta a
// pasta bin) conta como ausente: a pergunta de criar, com o padrão sim, e o ambiente feito sobre a
// pasta, com o que mais ela tem intacto.
TEST_F(Interpretadores, PastaSemInterpretadorContaComoAusente) {
  const fs::path venv = raiz_ / texto_tabela(tx::PASTA_VENV);
  struct Caso {
    const char* nome;
    bool com_cfg;
    std::vector<std::string> respostas;  // vazio: não interativo
  } casos[] = {{"pasta do usuário, não interativo", false, {}},
               {"pasta do usuário, Enter", false, {""}},
               {"venv sem bin, não interativo", true, {}}};
  for (const Caso& k : casos) {
    SCOPED_TRACE(k.nome);
    fs::remove_all(venv);
    fs::create_directories(venv);
    std::ofstream(venv / "notas.txt") << "anotações do usuário";
    if (k.com_cfg) std::ofstream(venv / texto_tabela(tx::ARQUIVO_PYVENV)) << "home = /x\n";
    estado().nao_interativo = k.respostas.empty();
    teste::ConsoleRoteiro c(k.respostas);
    EXPECT_EQ(escolher_python(raiz_, std::nullopt), vpy());
    EXPECT_EQ(versao_python(vpy()), esperado());
    EXPECT_EQ(teste::ler_arquivo(venv / "notas.txt"), "anotações do usuário");
    EXPECT_NE(c.saida.find(formatar_texto<tx::CRIAR_VENV>(venv.string())), std::string::npos)
        << c.saida;
    EXPECT_NE(c.saida.find(formatar_texto<tx::CRIANDO_VENV>(venv.string())), std::string::npos);
    EXPECT_EQ(c.restantes(), 0u);
  }
}

TEST_F(Interpretadores, VenvNovoCriadoPeloInterpretadorDoInstalador) {
  // Um pip "mais novo" que é um arquivo estragado: a atualização falha de verdade, só um aviso.
  const fs::path links = raiz_.parent_path() / "pip-estragado";
  fs::create_directories(links);
  std::ofstream(links / "pip-99.0-py3-none-any.whl") << "não é um wheel";
  setenv("PIP_FIND_LINKS", links.c_str(), 1);
  estado().nao_interativo = true;
  teste::ConsoleRoteiro c;
  EXPECT_EQ(escolher_python(raiz_, std::nullopt), vpy());
  EXPECT_TRUE(fs::is_regular_file(vpy()));
  EXPECT_EQ(versao_python(vpy()), esperado());
  EXPECT_NE(c.saida.find(formatar_texto<tx::CRIANDO_VENV>((raiz_ / "venv").string())),
            std::string::npos);
  EXPECT_NE(c.saida.find(texto_tabela(tx::PIP_NAO_ATUALIZADO)), std::string::npos);
  EXPECT_NE(c.saida.find(formatar_texto<tx::PYTHON_DO_VENV>(vpy())), std::string::npos);
}

TEST_F(Interpretadores, CriacaoQueFalha) {
  // Um arquivo no lugar da pasta do venv: o módulo venv falha com código 1.
  std::ofstream(raiz_ / "venv") << "não sou uma pasta";
  {
    teste::ConsoleRoteiro c({"s", "n"});
    try {
      escolher_python(raiz_, std::nullopt);
      ADD_FAILURE();
    } catch (const Abortar& e) {
      EXPECT_EQ(e.what(), texto_tabela(tx::SEM_INTERPRETADOR));
    }
    EXPECT_NE(c.saida.find(formatar_texto<tx::VENV_FALHOU>(1)), std::string::npos);
    EXPECT_NE(c.saida.find(formatar_texto<tx::DICA_VENV>(maior(), menor())), std::string::npos);
  }
  {
    teste::ConsoleRoteiro c({"", "s"});
    EXPECT_EQ(escolher_python(raiz_, std::nullopt), TRELM_PYTHON);
  }
  {
    estado().nao_interativo = true;
    teste::ConsoleRoteiro c;
    EXPECT_THROW(escolher_python(raiz_, std::nullopt), Abortar);
  }
  {
    // Criação recusada: o interpretador do instalador, sem mais perguntas.
    estado().nao_interativo = false;
    teste::ConsoleRoteiro c({"n"});
    EXPECT_EQ(escolher_python(raiz_, std::nullopt), TRELM_PYTHON);
    EXPECT_EQ(c.saida.find(formatar_texto<tx::VENV_FALHOU>(1)), std::string::npos);
  }
}

TEST_F(Interpretadores, GarantirCryptography) {
  {
    teste::ConsoleRoteiro c;
    garantir_cryptography(python_do_venv(venv_sistema));
    EXPECT_EQ(c.saida, "");  // já importável: nenhum instalador, nada registrado
  }
  // No ambiente virtual (o recomendado) a mensagem dá a causa e o comando, não o conselho de usar
  // um; o registro fica com o código e o fim do que o pip disse.
  const std::string sem_pip = (base / "v-sem-pip").string();
  if (!fs::exists(sem_pip)) {
    ASSERT_EQ(executar({TRELM_PYTHON, "-m", "venv", "--without-pip", sem_pip}), 0);
  }
  struct Caso {
    std::string venv;
    bool sem_indice;    // o índice de pacotes numa porta fechada, em vez de nenhum índice
    std::string causa;  // a causa, ou o começo dela quando é a última linha do pip
    std::string no_registro;
  };
  std::vector<Caso> casos{{sem_pip, false, texto_tabela(tx::CAUSA_SEM_PIP), "No module named pip"}};
  if (!venv_310.empty()) {
    casos.push_back({venv_310, false, formatar_texto<tx::CAUSA_PIP_LINHA>(1, ""), "ERROR: "});
    casos.push_back({venv_310, true, texto_tabela(tx::CAUSA_SEM_INDICE), "Connection refused"});
  }
  estado().log = (raiz_ / "registro.log").string();
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.venv + (caso.sem_indice ? " sem índice" : ""));
    std::optional<teste::VariavelTemp> nenhum, indice, tentativas;
    if (caso.sem_indice) {
      nenhum.emplace("PIP_NO_INDEX", std::nullopt);
      indice.emplace("PIP_INDEX_URL", "http://127.0.0.1:9/simple");
      tentativas.emplace("PIP_RETRIES", "1");  // com 0 o pip nem diz que a conexão falhou
    }
    teste::ConsoleRoteiro c;
    const std::string py = python_do_venv(caso.venv);
    const Comando cmd{py, "-m", "pip", "install", texto_tabela(tx::PACOTE_CRYPTOGRAPHY)};
    try {
      garantir_cryptography(py);
      ADD_FAILURE();
    } catch (const Abortar& e) {
      const std::string msg = e.what();
      EXPECT_NE(msg.find(" " + caso.venv + ": " + caso.causa), std::string::npos) << msg;
      EXPECT_NE(msg.find(comando_para_mostrar(cmd)), std::string::npos) << msg;
      EXPECT_EQ(msg.find("Use um venv"), std::string::npos) << msg;
      // Sem o índice, também o cryptography do sistema e o comando que recria o ambiente com ele.
      EXPECT_EQ(msg.find("--system-site-packages " + caso.venv) != std::string::npos,
                caso.sem_indice)
          << msg;
    }
    EXPECT_NE(c.saida.find(texto_tabela(tx::INSTALANDO_CRYPTOGRAPHY)), std::string::npos);
    const std::string reg = teste::ler_arquivo(raiz_ / "registro.log");
    const std::size_t fim =
        reg.rfind(formatar_texto<tx::FILHO_ULTIMAS_LINHAS>(comando_para_mostrar(cmd), 1));
    ASSERT_NE(fim, std::string::npos) << reg;
    EXPECT_NE(reg.find(caso.no_registro, fim), std::string::npos) << reg;
  }
}

TEST_F(Interpretadores, Requirements) {
  const std::string py = python_do_venv(venv_sistema);
  const fs::path ok = raiz_ / "ok.txt", ruim = raiz_ / "ruim.txt";
  std::ofstream(ok) << texto_tabela(tx::PACOTE_CRYPTOGRAPHY) << "\n";  // já satisfeito pelo sistema
  std::ofstream(ruim) << "pacote-que-nao-existe-trelm\n";
  {
    teste::ConsoleRoteiro c;
    instalar_requirements(py, ok);
    EXPECT_NE(c.saida.find(formatar_texto<tx::INSTALANDO_REQUIREMENTS>(ok.string())),
              std::string::npos);
    EXPECT_NE(c.saida.find(texto_tabela(tx::REQUIREMENTS_INSTALADOS)), std::string::npos);
    EXPECT_EQ(c.saida.find(texto_tabela(tx::CONTINUAR_SEM_REQUIREMENTS)), std::string::npos);
  }
  {
    // O console vê o pip inteiro; o registro fica com o código e o fim do que ele disse.
    estado().log = (raiz_ / "registro.log").string();
    teste::ConsoleRoteiro c({"s"});
    instalar_requirements(py, ruim);
    EXPECT_NE(c.saida.find(formatar_texto<tx::REQUIREMENTS_FALHARAM>(1)), std::string::npos);
    EXPECT_NE(c.saida.find("pacote-que-nao-existe-trelm"), std::string::npos);
    const std::string reg = teste::ler_arquivo(raiz_ / "registro.log");
    const std::size_t fim = reg.find(formatar_texto<tx::FILHO_ULTIMAS_LINHAS>(
        comando_para_mostrar({py, "-m", "pip", "install", "-r", ruim.string()}), 1));
    ASSERT_NE(fim, std::string::npos) << reg;
    EXPECT_NE(reg.find("No matching distribution found for pacote-que-nao-existe-trelm", fim),
              std::string::npos)
        << reg;
    EXPECT_LT(fim, reg.find(formatar_texto<tx::REQUIREMENTS_FALHARAM>(1)));
    estado().log.reset();
  }
  {
    teste::ConsoleRoteiro c({"n"});
    try {
      instalar_requirements(py, ruim);
      ADD_FAILURE();
    } catch (const Abortar& e) {
      EXPECT_NE(std::string(e.what()).find("\"" + texto_tabela(tx::OPCAO_SO_CONFIGURAR) + "\""),
                std::string::npos);
    }
  }
  {
    estado().nao_interativo = true;
    teste::ConsoleRoteiro c;
    EXPECT_THROW(instalar_requirements("/nao/existe/python3", ok), Abortar);
    EXPECT_NE(c.saida.find(formatar_texto<tx::REQUIREMENTS_FALHARAM>(127)), std::string::npos);
  }
}

}  // namespace
}  // namespace trelm
