// Uma raiz cujo caminho não é UTF-8: o pacote informado ou digitado é achado pelos seus bytes, o
// diário grava e relê os caminhos com os mesmos bytes, e uma morte em qualquer operação da
// atualização se recupera na raiz certa, sem pastas ao lado.
#include <sys/wait.h>

#include <iostream>

#include "core/bytes_caminho.h"  // legivel, nas mensagens dos testes
#include "core/utilidades.h"
#include "install/diario.h"
#include "install/pacote.h"  // _localizar_pacote
#include "tests/install/transacao_util.h"

namespace trelm::teste {
namespace {

const std::string RAIZ = "raiz \xFF\xC3(";  // um byte inválido e uma sequência cortada
const fs::file_time_type HORA_FIXA = fs::file_time_type::clock::now() - std::chrono::hours(24);

class RaizEmBytes : public TesteRaiz {
 protected:
  fs::path raiz() const { return tmp.p / caminho_de(RAIZ); }
  // Uma raiz com dois itens e um estágio que troca um e traz outro, com horas fixas: os retratos
  // de montagens diferentes comparam iguais.
  void montar() {
    const auto g = [](const fs::path& p, const std::string& c) {
      grava(p, c);
      fs::last_write_time(p, HORA_FIXA);
    };
    g(raiz() / "app.py", "print('v1')\n");
    g(raiz() / caminho_de("dados \xFE") / "a.txt", "velho");
    g(tmp.p / "estagio" / "app.py", "print('v2')\n");
    g(tmp.p / "estagio" / "novo.txt", "novo");
  }
  // O retrato do produto: a pasta de trabalho e os backups ficam de fora.
  std::map<std::string, std::string> produto() const {
    return retrato(raiz(), {constantes().PASTA_UPDATE, constantes().PASTA_BACKUP});
  }
  // Os nomes ao lado da raiz, fora o estágio.
  std::vector<std::string> ao_lado() const {
    std::vector<std::string> r;
    for (const auto& e : fs::directory_iterator(tmp.p))
      if (e.path().filename() != "estagio")
        r.push_back(legivel(texto_caminho(e.path().filename())));
    return r;
  }
};

TEST_F(RaizEmBytes, PacoteInformadoOuDigitadoEAchadoPelosBytes) {
  fs::create_directories(raiz() / constantes().PASTA_UPDATE);
  const fs::path pacote = tmp.p / caminho_de("pacotes \xFE") / caminho_de("p\xFF.pacote");
  grava(pacote, "x");
  const auto sem_download = [](const fs::path&) -> std::string {
    ADD_FAILURE() << "nenhum download era esperado";
    return {};
  };
  EXPECT_EQ(_localizar_pacote(raiz(), texto_caminho(pacote), sem_download), texto_caminho(pacote));
  // Sem candidato: o menu, opção 2 e o caminho digitado com os bytes dele.
  ConsoleRoteiro c({"2", "  \"" + texto_caminho(pacote) + "\" "});
  EXPECT_EQ(_localizar_pacote(raiz(), std::nullopt, sem_download), texto_caminho(pacote));
  EXPECT_EQ(c.restantes(), 0u);
}

TEST_F(RaizEmBytes, DiarioReleOsMesmosBytes) {
  Diario d;
  d.fase = Fase::Substituicao;
  d.backup = raiz() / constantes().PASTA_BACKUP / caminho_de(".incompleto_1.0 \xFF");
  d.criados = {"novo.txt"};
  d.substituidos = {
      {"app.py", raiz() / caminho_de(constantes().PREFIXO_ANTIGO + "app.py")},
      {"dados \xFE", raiz() / caminho_de(constantes().PREFIXO_ANTIGO + "dados \xFE")}};
  const fs::path st = raiz() / texto_tabela(tx::PASTA_STREAMLIT);
  d.copiados_st = {{st / caminho_de("st \xED\xA0\x80.toml"), true}, {st / "comum.toml", false}};
  gravar_diario(raiz(), d);
  const auto lido = ler_diario(raiz());
  ASSERT_TRUE(lido.has_value());
  EXPECT_EQ(lido->fase, d.fase);
  EXPECT_EQ(lido->backup, d.backup);
  EXPECT_EQ(lido->criados, d.criados);
  EXPECT_EQ(lido->substituidos, d.substituidos);
  EXPECT_EQ(lido->copiados_st, d.copiados_st);
  EXPECT_EQ(ao_lado(), std::vector<std::string>{legivel(RAIZ)});
}

TEST_F(RaizEmBytes, AtualizacaoTerminaNaMesmaRaiz) {
  montar();
  ASSERT_NO_THROW(copiar_para_raiz(tmp.p / "estagio", raiz(), "1.0")) << con.saida;
  EXPECT_EQ(le(raiz() / "app.py"), "print('v2')\n");
  EXPECT_EQ(le(raiz() / "novo.txt"), "novo");
  EXPECT_EQ(le(raiz() / constantes().PASTA_BACKUP / "1.0" / "app.py"), "print('v1')\n");
  EXPECT_FALSE(fs::exists(arquivo_diario(raiz())));
  EXPECT_EQ(ao_lado(), std::vector<std::string>{legivel(RAIZ)});
}

// A morte antes de cada operação de arquivo (o diário inclusive) e a recuperação seguinte: a raiz
// fica a antiga ou a nova, sem diário, e nada é criado ao lado dela.
TEST_F(RaizEmBytes, MorteEmCadaOperacaoSeRecuperaNaMesmaRaiz) {
  montar();
  const auto antiga = produto();
  falhas::zerar();
  ASSERT_NO_THROW(copiar_para_raiz(tmp.p / "estagio", raiz(), "1.0")) << con.saida;
  const long N = falhas::chamadas();
  const auto nova = produto();
  ASSERT_GT(N, 10);
  std::string resultados;
  for (long k = 1; k <= N; ++k) {
    fs::remove_all(raiz());
    montar();
    std::cout.flush();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ConsoleRoteiro c;
      falhas::zerar();
      falhas::definir_observador([k](long n, std::string_view, const fs::path&) {
        if (n == k) ::_exit(9);
      });
      try {
        copiar_para_raiz(tmp.p / "estagio", raiz(), "1.0");
      } catch (...) {
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "k = " << k;
    try {
      recuperar_transacao(raiz());
    } catch (const std::exception& e) {
      ADD_FAILURE() << "k = " << k << ": a recuperação falhou: " << e.what() << "\n" << con.saida;
      continue;
    }
    EXPECT_FALSE(fs::exists(arquivo_diario(raiz()))) << "k = " << k;
    EXPECT_EQ(ao_lado(), std::vector<std::string>{legivel(RAIZ)}) << "k = " << k;
    const auto depois = produto();
    if (depois == antiga)
      resultados += 'a';
    else if (depois == nova)
      resultados += 'n';
    else
      resultados += '?';
  }
  std::cout << "[ raiz em bytes ] operações N = " << N << ": " << resultados << "\n";
  EXPECT_EQ(resultados.find('?'), std::string::npos) << resultados;
  EXPECT_NE(resultados.find('a'), std::string::npos) << resultados;
  EXPECT_NE(resultados.find('n'), std::string::npos) << resultados;
}

}  // namespace
}  // namespace trelm::teste
