// A transação da raiz: casos da seleção, do backup e da limpeza; a injeção de falhas em cada
// operação de arquivo (erro do sistema e interrupção); e uma falha real por limite de tamanho
// de arquivo (RLIMIT_FSIZE). Em toda falha antes do fim da parte protegida a raiz volta igual,
// com conteúdo, bits e horas.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <iostream>
#include <mutex>

#include "core/utilidades.h"  // hora_local
#include "tests/install/raiz_exemplo.h"
#include "core/tabela.h"
#include "core/formato.h"
#include "core/processos.h"
#include "install/diario.h"

namespace trelm::teste {
namespace {

// Console que anota, para cada linha escrita, quantas operações de arquivo já tinham ocorrido.
class ConsoleContado : public ConsoleRoteiro {
 public:
  void escrever(std::string_view t) override {
    ConsoleRoteiro::escrever(t);
    if (t != "\n") linhas.emplace_back(falhas::chamadas(), std::string(t));
  }
  long contagem_de(const std::string& comeco, bool ultima) const {
    long n = -1;
    for (const auto& [k, l] : linhas)
      if (l.rfind(comeco, 0) == 0) {
        n = k;
        if (!ultima) break;
      }
    return n;
  }
  std::vector<std::pair<long, std::string>> linhas;
};

class Transacao : public TesteRaiz {};

TEST_F(Transacao, AtualizacaoCompletaDeixaARaizComoOPacote) {
  montar(tmp.p);
  const fs::path r = tmp / "raiz";
  auto app_antes = retrato(r / "app");
  app_antes.erase("__pycache__");
  app_antes.erase("__pycache__/main.pyc");
  // Os itens saem do estágio para a raiz: o que ele tinha fica retratado antes.
  const auto app_novo = retrato(tmp / "estagio/app");
  const auto novapasta = retrato(tmp / "estagio/novapasta");
  auto res = rodar(tmp.p);
  ASSERT_EQ(res.fim, Fim::Normal) << res.msg << con.saida;
  EXPECT_EQ(retrato(r / "app"), app_novo);  // __pycache__ antigo foi junto
  EXPECT_EQ(retrato(r / "novapasta"), novapasta);
  EXPECT_EQ(le(r / "config.py"), "X = 2\n");
  EXPECT_EQ(le(r / texto_tabela(tx::ARQUIVO_LAUNCHER)), "launcher da raiz\n");
  EXPECT_TRUE(fs::exists(r / (texto_tabela(tx::PREFIXO_INSTALADOR) + ".abi3.so")));
  EXPECT_FALSE(fs::exists(r / *constantes().IGNORAR.begin()));
  const fs::path st = r / texto_tabela(tx::PASTA_STREAMLIT);
  EXPECT_EQ(le(st / "secrets.toml"), "[connections]\nsenha = 'x'\n");
  EXPECT_EQ(le(st / "config.toml"), "do usuário");
  EXPECT_EQ(le(st / ("003" + texto_tabela(tx::SUFIXO_PENDENTE))), "novo 003, maior");
  EXPECT_FALSE(fs::exists(st / ("abc" + texto_tabela(tx::SUFIXO_PENDENTE))));
  EXPECT_FALSE(fs::exists(r / (constantes().PREFIXO_ANTIGO + "app")));
  const fs::path bkp = r / constantes().PASTA_BACKUP / "1.0";
  EXPECT_EQ(retrato(bkp / "app"), app_antes);
  EXPECT_EQ(le(bkp / "config.py"), "X = 1\n");
  EXPECT_EQ(le(bkp / texto_tabela(tx::PASTA_STREAMLIT) / "secrets.toml"),
            "[connections]\nsenha = 'x'\n");
  EXPECT_EQ(le(bkp / texto_tabela(tx::PASTA_SKILLS) / "velha/antigo.txt"), "da versão 1");
  EXPECT_FALSE(fs::exists(r / texto_tabela(tx::PASTA_SKILLS) / "velha/antigo.txt"));
  EXPECT_TRUE(fs::exists(r / texto_tabela(tx::PASTA_SKILLS) / "nova/n.txt"));
  // Onze antigos mais o novo: os dois mais velhos saem.
  EXPECT_FALSE(fs::exists(r / constantes().PASTA_BACKUP / "0.0") ||
               fs::exists(r / constantes().PASTA_BACKUP / "0.1"));
  EXPECT_TRUE(fs::exists(r / constantes().PASTA_BACKUP / "0.2"));
  EXPECT_NE(con.saida.find(formatar_texto<tx::BACKUP_CONFERIDO>(8)), std::string::npos)
      << con.saida;
}

// Os atalhos da atualização: o backup por links físicos e os itens renomeados do estágio para a
// raiz. Sem eles (outro sistema de arquivos: EXDEV em cada um), tudo vai pelas cópias de reserva.
bool sem_atalho(std::string_view op, const fs::path& p) {
  if (op != "ligar" && op != "mover") return false;
  throw fs::filesystem_error(std::string(op), p,
                             std::make_error_code(std::errc::cross_device_link));
}

// O laço das falhas roda com os atalhos e sem eles; cada operação, dos atalhos e das cópias de
// reserva, falha uma vez.
class TransacaoFalhas : public TesteRaiz, public ::testing::WithParamInterface<bool> {};

TEST_P(TransacaoFalhas, FalhaEmCadaOperacaoDeixaARaizComoEstavaOuAtualizada) {
  const bool sem_atalhos = GetParam();
  // Contagem: uma atualização sem falhas, anotando a operação de cada chamada.
  std::vector<std::string> operacoes(1);
  std::vector<fs::path> caminhos(1);
  ConsoleContado contado;
  PastaTemp base;
  montar(base.p);
  falhas::zerar();
  std::mutex m;  // as cópias em paralelo chamam o observador de várias threads
  falhas::definir_observador([&](long, std::string_view op, const fs::path& p) {
    std::lock_guard l(m);
    operacoes.emplace_back(op);
    caminhos.push_back(p);
    if (sem_atalhos) sem_atalho(op, p);
  });
  ASSERT_EQ(rodar(base.p).fim, Fim::Normal) << contado.saida;
  falhas::definir_observador({});
  const long N = falhas::chamadas();
  // O backup termina com a pasta de backups descarregada depois da renomeação do nome
  // provisório; a parte protegida, com o diário da fase Limpeza no disco (a primeira pasta
  // descarregada depois de descarregada a raiz inteira).
  long fim_backup = 0, fim_protegido = 0, raiz_descarregada = 0;
  for (long k = 1; k < static_cast<long>(operacoes.size()); ++k) {
    const auto i = static_cast<std::size_t>(k);
    if (operacoes[i] == "sincronizar_pasta" &&
        caminhos[i].filename() == constantes().PASTA_BACKUP && fim_backup == 0)
      fim_backup = k;
    if (operacoes[i] == "sincronizar_arvore" && caminhos[i] == base / "raiz") raiz_descarregada = k;
    if (operacoes[i] == "sincronizar_pasta" && raiz_descarregada && !fim_protegido)
      fim_protegido = k;
  }
  ASSERT_GT(contado.contagem_de(inicio(tx::BACKUP_CONFERIDO), false), 0);
  ASSERT_LT(contado.contagem_de(inicio(tx::BACKUP_CONFERIDO), false), fim_backup);
  ASSERT_GT(fim_protegido, std::max(contado.contagem_de(inicio(tx::STREAMLIT_COPIADO), true),
                                    contado.contagem_de(inicio(tx::STREAMLIT_MANTIDO), true)));
  ASSERT_GT(fim_backup, 0);
  ASSERT_GT(fim_protegido, fim_backup);
  const auto sucesso = sem_hora_skills(retrato(base / "raiz", fora()));

  long passou = 0, casos = 0;
  for (long k = 1; k <= N; ++k) {
    for (auto modo : {falhas::Falha::Sistema, falhas::Falha::Interrupcao}) {
      ++casos;
      PastaTemp t;
      montar(t.p);
      const auto antes = retrato(t / "raiz", fora());
      ConsoleRoteiro c;
      // A operação que falhou, vista nesta execução: nas cópias em paralelo a ordem das
      // operações de arquivos diferentes muda de uma execução para outra.
      std::string op = operacoes[static_cast<std::size_t>(k)];
      fs::path caminho = caminhos[static_cast<std::size_t>(k)];
      falhas::definir_observador([&](long n, std::string_view o, const fs::path& p) {
        if (n == k) {
          op = o;
          caminho = p;
        } else if (sem_atalhos)  // a k-ésima falha do modo armado, não com EXDEV
          sem_atalho(o, p);
      });
      falhas::armar(k, modo);
      Resultado res = rodar(t.p);
      falhas::zerar();
      falhas::definir_observador({});
      const auto depois = retrato(t / "raiz", fora());
      const auto atualizada = sem_hora_skills(depois);
      const bool interrupcao = modo == falhas::Falha::Interrupcao;
      const bool logou188 = c.saida.find(inicio(tx::FALHA_ATUALIZACAO)) != std::string::npos;
      // Uma falha que o próprio caminho absorve: a renomeação ou o link físico que falha e
      // dá lugar à cópia.
      const bool reserva = op == "ligar" || op == "mover";
      std::string erro;  // vazio: o caso passou
      auto exigir = [&](bool ok, const char* o_que) {
        if (!ok && erro.empty()) erro = o_que;
      };
      if (k <= fim_protegido) {
        if (res.fim == Fim::Normal) {
          // Só uma falha que a própria regra absorve: nova tentativa ou pasta ilegível na listagem.
          exigir(!interrupcao, "interrupção engolida");
          exigir(op == "listar" || reserva ||
                     c.saida.find(inicio(tx::AVISO_NOVA_TENTATIVA)) != std::string::npos,
                 "erro engolido sem nova tentativa");
          exigir(atualizada == sucesso, "terminou normalmente mas a raiz não está atualizada");
        } else {
          exigir(depois == antes, "a raiz não voltou ao que era");
          if (interrupcao) exigir(res.fim == Fim::Interrupcao, "a interrupção não saiu como tal");
          if (k <= fim_backup) {
            exigir(!logou188, "desfez antes da parte protegida");
            // Um erro da seleção sai sem mudança; um do espaço ou do backup, como Abortar que
            // diz o caminho e a causa.
            if (!interrupcao)
              exigir(res.fim == Fim::Sistema ||
                         (res.fim == Fim::Abortar &&
                          (res.msg.rfind(inicio(tx::BACKUP_NAO_CONFERE), 0) == 0 ||
                           (res.msg.rfind(inicio(tx::FALHA_ANTES_DA_ATUALIZACAO), 0) == 0 &&
                            res.msg.find("(erro 5): '") != std::string::npos))),
                     "antes da parte protegida o erro devia sair sem mudança ou como Abortar");
          } else {
            exigir(logou188, "falha na parte protegida sem tx::FALHA_ATUALIZACAO");
            if (!interrupcao)
              exigir(res.fim == Fim::Abortar &&
                         res.msg.rfind(inicio(tx::ATUALIZACAO_DESFEITA), 0) == 0,
                     "na parte protegida o erro devia virar Abortar (tx::ATUALIZACAO_DESFEITA)");
          }
        }
      } else {
        exigir(sem_pos_sucesso(atualizada) == sem_pos_sucesso(sucesso),
               "depois do sucesso os itens deviam estar atualizados");
        if (interrupcao) {
          exigir(res.fim == Fim::Interrupcao, "a interrupção não saiu como tal");
          exigir(c.saida.find("Os arquivos já estão atualizados") != std::string::npos &&
                     c.saida.find("Ficou para a próxima execução") != std::string::npos,
                 "a interrupção depois do ponto sem volta não disse que a atualização valeu");
        } else if (res.fim == Fim::Sistema)
          exigir(caminho.native().find(constantes().PASTA_BACKUP) != std::string::npos,
                 "só a poda deixa um erro sair depois do sucesso");
        else
          exigir(res.fim == Fim::Normal, "falha tolerada depois do sucesso não foi tolerada");
        if (!interrupcao && res.fim == Fim::Normal && atualizada != sucesso)
          exigir(c.saida.find(inicio(tx::SKILLS_FALHARAM)) != std::string::npos ||
                     c.saida.find(inicio(tx::ANTIGO_NAO_REMOVIDO)) != std::string::npos,
                 "raiz diferente do sucesso sem aviso");
      }
      // A próxima execução não deixa sobras: antes do ponto sem volta, ela não muda a raiz que
      // ficou; depois dele, só apaga as cópias antigas que a interrupção deixou.
      // Um backup que falhou sai na hora, sem esperar a próxima execução.
      exigir(sobras(t / "raiz").find("backup incompleto") == std::string::npos,
             "o backup incompleto ficou depois da falha");
      if (erro.empty()) {
        ConsoleRoteiro c2;
        try {
          recuperar_transacao(t / "raiz");
          exigir(sobras(t / "raiz").empty(), "a recuperação deixou sobras");
          exigir(compartilhados(t / "raiz").empty(),
                 "a raiz ficou dividindo arquivos com o backup");
          const auto recuperada = retrato(t / "raiz", fora());
          if (k <= fim_protegido)
            exigir(recuperada == depois, "a recuperação mudou a raiz");
          else
            exigir(recuperada == sem_prefixo_antigo(depois),
                   "a recuperação não deixou a raiz nova sem as cópias antigas");
        } catch (...) {
          exigir(false, "a recuperação falhou");
        }
        if (!erro.empty()) erro += "\n" + c2.saida;
      }
      if (erro.empty())
        ++passou;
      else
        ADD_FAILURE() << "falha na operação " << k << " (" << op << " " << caminho << ", "
                      << (interrupcao ? "interrupção" : "erro do sistema") << "): " << erro
                      << "\nresultado: " << res.msg << "\n"
                      << c.saida << diferenca(antes, depois);
    }
  }
  std::cout << "[ transação" << (sem_atalhos ? ", sem links nem renomeações" : "")
            << " ] operações N = " << N << "; casos " << casos << " (N x 2), passaram " << passou
            << "\n";
  RecordProperty("operacoes", static_cast<int>(N));
  RecordProperty("passaram", static_cast<int>(passou));
  EXPECT_EQ(passou, casos);
}

INSTANTIATE_TEST_SUITE_P(Atalhos, TransacaoFalhas, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "SemAtalhos" : "ComAtalhos"; });

// A morte do processo (SIGKILL, queda de energia) antes de cada operação de arquivo, gravações
// do diário inclusive: a recuperação da execução seguinte deixa a raiz como era ou como o pacote,
// sem sobras; e nunca a nova antes de uma morte mais cedo ter dado a antiga.
TEST_F(Transacao, MorteEmCadaOperacaoERecuperacaoDeixamAAntigaOuANova) {
  PastaTemp base;
  montar(base.p);
  falhas::zerar();
  {
    ConsoleRoteiro c;
    ASSERT_EQ(rodar(base.p).fim, Fim::Normal) << c.saida;
  }
  const long N = falhas::chamadas();
  const auto nova = sem_pos_sucesso(sem_hora_skills(retrato(base / "raiz", fora())));
  std::string resultados;  // 'a' antiga, 'n' nova, por k
  for (long k = 1; k <= N; ++k) {
    PastaTemp t;
    montar(t.p);
    const auto antiga = retrato(t / "raiz", fora());
    std::cout.flush();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ConsoleRoteiro c;
      falhas::zerar();
      falhas::definir_observador([k](long n, std::string_view, const fs::path&) {
        if (n == k) ::_exit(9);
      });
      rodar(t.p);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "k = " << k;
    ConsoleRoteiro c;
    try {
      recuperar_transacao(t / "raiz");
    } catch (const std::exception& e) {
      ADD_FAILURE() << "k = " << k << ": a recuperação falhou: " << e.what() << "\n" << c.saida;
      continue;
    }
    const auto depois = retrato(t / "raiz", fora());
    EXPECT_EQ(sobras(t / "raiz"), "") << "k = " << k << "\n" << c.saida;
    EXPECT_EQ(compartilhados(t / "raiz"), std::vector<std::string>{}) << "k = " << k;
    if (depois == antiga) {
      resultados += 'a';
    } else if (sem_pos_sucesso(sem_hora_skills(depois)) == nova) {
      resultados += 'n';
    } else {
      resultados += '?';
      ADD_FAILURE() << "k = " << k << ": raiz misturada\n" << c.saida << diferenca(antiga, depois);
    }
  }
  std::cout << "[ morte ] operações N = " << N << ": " << resultados << "\n";
  EXPECT_EQ(resultados.find('?'), std::string::npos);
  // Antigas primeiro, depois só novas; as duas aparecem.
  EXPECT_EQ(resultados.find('a', resultados.find('n')), std::string::npos) << resultados;
  EXPECT_NE(resultados.find('a'), std::string::npos);
  EXPECT_NE(resultados.find('n'), std::string::npos);
}

TEST_F(Transacao, LimiteDeTamanhoDeArquivoNaCopiaDesfazByteAByte) {
  montar(tmp.p);
  g(tmp / "raiz/grande.bin", std::string(10000, 'r'));
  g(tmp / "estagio/grande.bin", std::string(300000, 'e'));
  const auto antes = retrato(tmp / "raiz", fora());
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {};
    ::getrlimit(RLIMIT_FSIZE, &lim);
    lim.rlim_cur = 100000;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    // O estágio noutro sistema de arquivos: os itens vêm por cópia, que o limite faz falhar.
    falhas::definir_observador([](long, std::string_view op, const fs::path& p) {
      if (op == "mover")
        throw fs::filesystem_error("mover", p, std::make_error_code(std::errc::cross_device_link));
    });
    Resultado r = rodar(tmp.p);
    bool efbig = con.saida.find("arquivo grande demais (erro 27)") != std::string::npos;
    ::_exit(r.fim == Fim::Abortar && r.msg.rfind(inicio(tx::ATUALIZACAO_DESFEITA), 0) == 0 && efbig
                ? 0
                : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "a cópia devia falhar com EFBIG e virar Abortar (tx::ATUALIZACAO_DESFEITA)";
  EXPECT_EQ(retrato(tmp / "raiz", fora()), antes);
}

}  // namespace
}  // namespace trelm::teste

namespace trelm::teste {
namespace {

class TransacaoCasos : public TesteRaiz {
 protected:
  fs::path r() const { return tmp / "raiz"; }
  fs::path e() const { return tmp / "estagio"; }
};

TEST_F(TransacaoCasos, RaizVaziaNaoFazBackupEProcessaEmOrdemDeCodigo) {
  for (const char* n : {"a", "_x", "B"}) g(e() / n, n);
  ASSERT_EQ(rodar(tmp.p).fim, Fim::Normal) << con.saida;
  EXPECT_FALSE(fs::exists(r() / constantes().PASTA_BACKUP));
  EXPECT_EQ(contar(con.saida, inicio(tx::BACKUP_INICIO)) +
                contar(con.saida, inicio(tx::BACKUP_CONFERIDO)),
            0u);
  auto pB = con.saida.find(formatar_texto<tx::ITEM_NOVO>("B")),
       px = con.saida.find(formatar_texto<tx::ITEM_NOVO>("_x")),
       pa = con.saida.find(formatar_texto<tx::ITEM_NOVO>("a"));
  EXPECT_TRUE(pB < px && px < pa && pa != std::string::npos) << con.saida;
}

// O manifesto sai da ordem de código e vai por último: enquanto ele é o antigo, a raiz não se
// diz da versão nova.
TEST_F(TransacaoCasos, ManifestoPorUltimo) {
  for (const char* n : {"a", "z"}) g(e() / n, n);
  g(e() / constantes().ARQUIVO_MANIFEST, "{}");
  g(r() / constantes().ARQUIVO_MANIFEST, "{\"versao\": \"1.0\"}");
  ASSERT_EQ(rodar(tmp.p).fim, Fim::Normal) << con.saida;
  const auto pa = con.saida.find(formatar_texto<tx::ITEM_NOVO>("a")),
             pz = con.saida.find(formatar_texto<tx::ITEM_NOVO>("z")),
             pm = con.saida.find(
                 formatar_texto<tx::ITEM_SUBSTITUIDO>(constantes().ARQUIVO_MANIFEST));
  EXPECT_TRUE(pa < pz && pz < pm && pm != std::string::npos) << con.saida;
}

TEST_F(TransacaoCasos, NomesDaPastaDeBackup) {
  // Cada atualização leva o item do estágio: ele é posto de novo antes de cada uma.
  g(e() / "f", "novo");
  g(r() / "f", "velho");
  ASSERT_EQ(rodar(tmp.p, std::nullopt).fim, Fim::Normal);
  EXPECT_TRUE(
      fs::exists(r() / constantes().PASTA_BACKUP / texto_tabela(tx::BACKUP_SEM_VERSAO) / "f"));
  g(e() / "f", "novo");
  ASSERT_EQ(rodar(tmp.p, "2.0 beta/1").fim, Fim::Normal);
  EXPECT_TRUE(fs::exists(r() / constantes().PASTA_BACKUP / "2.0_beta_1" / "f"));
  // Segunda do mesmo nome: carimbo; terceira no mesmo segundo: erro antes de tocar a raiz.
  g(e() / "f", "novo");
  ASSERT_EQ(rodar(tmp.p, "2.0 beta/1").fim, Fim::Normal);
  std::size_t com_carimbo = 0;
  for (const auto& d : fs::directory_iterator(r() / constantes().PASTA_BACKUP))
    com_carimbo += d.path().filename().string().starts_with("2.0_beta_1_");
  EXPECT_EQ(com_carimbo, 1u);
  // O nome com o carimbo de cada um dos próximos segundos já existe: a pasta não pode ser criada.
  const std::time_t agora = std::time(nullptr);
  for (std::time_t t = agora; t < agora + 30; ++t) {
    const std::tm tm = hora_local(t);
    char buf[64];
    std::size_t n =
        std::strftime(buf, sizeof buf, texto_tabela(tx::FORMATO_CARIMBO_BACKUP).c_str(), &tm);
    fs::create_directories(r() / constantes().PASTA_BACKUP / ("2.0_beta_1_" + std::string(buf, n)));
  }
  g(e() / "f", "mais novo");
  auto antes = retrato(r(), fora());
  auto res = rodar(tmp.p, "2.0 beta/1");
  EXPECT_EQ(res.fim, Fim::Abortar);
  EXPECT_EQ(res.msg.rfind(inicio(tx::FALHA_ANTES_DA_ATUALIZACAO), 0), 0u) << res.msg;
  EXPECT_NE(res.msg.find("já existe (erro 17)"), std::string::npos) << res.msg;
  EXPECT_EQ(retrato(r(), fora()), antes);
}

// A conferência não aceita duas listagens vazias: um estágio que a troca levou embora (o pacote
// trazia a pasta de trabalho, onde o estágio está) ou um estágio sem nenhum arquivo.
TEST_F(TransacaoCasos, ConferenciaFalhaComEstagioSumidoOuSemArquivos) {
  const fs::path est = r() / constantes().PASTA_UPDATE / constantes().PASTA_ESTAGIO;
  g(r() / "app.py", "velho");
  g(r() / "nucleo/m.py", "velho");
  g(est / "app.py", "novo");
  g(est / "nucleo/m.py", "novo");
  g(est / constantes().PASTA_UPDATE / "x", "do pacote");
  auto antes = retrato(r(), fora());
  Resultado res;
  try {
    copiar_para_raiz(est, r(), "1.0");
  } catch (const Abortar& x) {
    res = {Fim::Abortar, x.what()};
  }
  EXPECT_EQ(res.fim, Fim::Abortar) << con.saida;
  EXPECT_NE(res.msg.find("sumiu"), std::string::npos) << res.msg;
  EXPECT_EQ(retrato(r(), fora()), antes);
  EXPECT_EQ(le(r() / "app.py"), "velho");

  fs::create_directories(e() / "vazia/sub");
  g(r() / "vazia/antes.txt", "do usuário");
  antes = retrato(r(), fora());
  res = rodar(tmp.p);
  EXPECT_EQ(res.fim, Fim::Abortar) << con.saida;
  EXPECT_NE(res.msg.find("nenhum arquivo"), std::string::npos) << res.msg;
  EXPECT_EQ(retrato(r(), fora()), antes);
}

TEST_F(TransacaoCasos, BackupMenorQueARaizAbortaSemMudarNada) {
  g(e() / "f", "novo");
  g(r() / "f", "velho e grande");
  bool feito = false;
  // Só uma cópia (onde o link físico não dá) pode sair diferente do original.
  falhas::definir_observador([&](long, std::string_view op, const fs::path& p) {
    if (op == "ligar")
      throw fs::filesystem_error("ligar", p, std::make_error_code(std::errc::cross_device_link));
    if (!feito && op == "eh_arquivo" &&
        p.parent_path().filename() == std::string(PREFIXO_BACKUP_INCOMPLETO) + "1.0") {
      feito = true;
      fs::resize_file(p, 1);
    }
  });
  auto antes = retrato(r(), fora());
  auto res = rodar(tmp.p);
  EXPECT_EQ(res.fim, Fim::Abortar);
  EXPECT_EQ(res.msg, formatar_texto<tx::BACKUP_NAO_CONFERE>(std::vector<std::string>{},
                                                            std::vector<std::string>{"f"}));
  EXPECT_EQ(retrato(r(), fora()), antes);
}

TEST_F(TransacaoCasos, CopiaAntigaVelhaSaiAntesECopiaQueNaoSaiDepoisFica) {
  g(e() / "app/x", "novo");
  g(r() / "app/x", "velho");
  g(r() / (constantes().PREFIXO_ANTIGO + "app") / "resto", "de uma limpeza que falhou");
  falhas::definir_observador([&](long, std::string_view op, const fs::path& p) {
    if (op == "apagar" && con.saida.find(inicio(tx::RAIZ_CONFERIDA)) != std::string::npos &&
        p.native().find(constantes().PREFIXO_ANTIGO) != std::string::npos)
      throw fs::filesystem_error("apagar", p,
                                 std::make_error_code(std::errc::device_or_resource_busy));
  });
  ASSERT_EQ(rodar(tmp.p).fim, Fim::Normal) << con.saida;
  EXPECT_EQ(le(r() / "app/x"), "novo");
  EXPECT_EQ(le(r() / (constantes().PREFIXO_ANTIGO + "app") / "x"), "velho");  // a antiga desta vez
  EXPECT_FALSE(fs::exists(r() / (constantes().PREFIXO_ANTIGO + "app") / "resto"));
  EXPECT_EQ(contar(con.saida, inicio(tx::AVISO_NOVA_TENTATIVA)), 2u);
  EXPECT_EQ(contar(con.saida, inicio(tx::ANTIGO_NAO_REMOVIDO)), 1u);
}

// Um nome de item com quebra de linha ou outro controle aparece escrito, numa linha só: não abre
// uma linha falsa no console nem no registro.
TEST_F(TransacaoCasos, NomeComControleFicaNumaLinhaDoRegistro) {
  g(e() / "novo\nFalso: sucesso", "x");
  g(e() / "velho\r\x1b[2K", "novo");
  g(r() / "velho\r\x1b[2K", "velho");
  ASSERT_EQ(rodar(tmp.p).fim, Fim::Normal) << con.saida;
  EXPECT_EQ(le(r() / "novo\nFalso: sucesso"), "x");
  EXPECT_NE(con.saida.find(formatar_texto<tx::ITEM_NOVO>("novo\\nFalso: sucesso") + "\n"),
            std::string::npos)
      << con.saida;
  EXPECT_NE(con.saida.find(formatar_texto<tx::ITEM_SUBSTITUIDO>("velho\\r\\x1b[2K") + "\n"),
            std::string::npos)
      << con.saida;
  EXPECT_EQ(con.saida.find("\nFalso: sucesso"), std::string::npos) << con.saida;
  EXPECT_EQ(con.saida.find('\x1b'), std::string::npos) << con.saida;
}

// Os bytes escritos uma vez: o backup de um item substituído é o mesmo arquivo (link físico) e o
// da .streamlit, que a mescla grava, uma cópia; o item novo é o do estágio, renomeado, e o
// estágio fica sem ele.
TEST_F(TransacaoCasos, BackupDivideOsBytesEOItemNovoVemRenomeado) {
  const std::string st = texto_tabela(tx::PASTA_STREAMLIT);
  g(r() / "app/m.py", "velho");
  g(r() / "app/sub/d.txt", "dado velho", fs::perms(0600));
  g(r() / st / "config.toml", "do usuário");
  g(e() / "app/m.py", "novo");
  g(e() / "app/sub/d.txt", "dado novo");
  g(e() / "outro.txt", "outro");
  struct stat antes_m {
  }, antes_st{}, novo_m{}, novo_outro{};
  ASSERT_EQ(::stat((r() / "app/m.py").c_str(), &antes_m), 0);
  ASSERT_EQ(::stat((r() / st / "config.toml").c_str(), &antes_st), 0);
  ASSERT_EQ(::stat((e() / "app/m.py").c_str(), &novo_m), 0);
  ASSERT_EQ(::stat((e() / "outro.txt").c_str(), &novo_outro), 0);
  ASSERT_EQ(rodar(tmp.p).fim, Fim::Normal) << con.saida;
  const fs::path bkp = r() / constantes().PASTA_BACKUP / "1.0";
  struct stat b_m {
  }, b_st{}, r_m{}, r_outro{};
  ASSERT_EQ(::stat((bkp / "app/m.py").c_str(), &b_m), 0);
  ASSERT_EQ(::stat((bkp / st / "config.toml").c_str(), &b_st), 0);
  ASSERT_EQ(::stat((r() / "app/m.py").c_str(), &r_m), 0);
  ASSERT_EQ(::stat((r() / "outro.txt").c_str(), &r_outro), 0);
  EXPECT_EQ(b_m.st_ino, antes_m.st_ino);
  EXPECT_EQ(b_m.st_nlink, 1u);  // a cópia antiga saiu: o backup é o único nome
  EXPECT_NE(b_st.st_ino, antes_st.st_ino);
  EXPECT_EQ(r_m.st_ino, novo_m.st_ino);
  EXPECT_EQ(r_outro.st_ino, novo_outro.st_ino);
  EXPECT_EQ(le(bkp / "app/sub/d.txt"), "dado velho");
  EXPECT_EQ(fs::status(bkp / "app/sub/d.txt").permissions(), fs::perms(0600));
  EXPECT_FALSE(fs::exists(e() / "app") || fs::exists(e() / "outro.txt"));
}

// Uma atualização desfeita: a raiz volta com os próprios arquivos de antes (renomeados de volta),
// que o backup desta atualização dividia; ele sai, e nada da raiz divide bytes com outro nome.
// Um backup de uma atualização anterior, que conferiu, fica.
TEST_F(TransacaoCasos, DesfeitaApagaOBackupQueDividiaOsArquivos) {
  g(r() / "app/m.py", "velho");
  g(r() / "app/n.py", "velho n");
  g(r() / constantes().PASTA_BACKUP / "0.9/app/m.py", "mais velho");
  g(e() / "app/m.py", "novo");
  g(e() / "app/n.py", "novo n");
  const auto antes = retrato(r(), fora());
  struct stat antes_m {};
  ASSERT_EQ(::stat((r() / "app/m.py").c_str(), &antes_m), 0);
  // O arquivo instalado sai com outro tamanho: a conferência da raiz falha e desfaz.
  falhas::definir_observador([&](long, std::string_view op, const fs::path& p) {
    if (op == "listar" && p == r() / "app" &&
        fs::exists(r() / (constantes().PREFIXO_ANTIGO + "app")))
      grava(r() / "app/n.py", "corrompido no caminho");
  });
  auto res = rodar(tmp.p);
  falhas::definir_observador({});
  ASSERT_EQ(res.fim, Fim::Abortar) << con.saida;
  EXPECT_EQ(retrato(r(), fora()), antes);
  struct stat depois_m {};
  ASSERT_EQ(::stat((r() / "app/m.py").c_str(), &depois_m), 0);
  EXPECT_EQ(depois_m.st_ino, antes_m.st_ino);
  EXPECT_EQ(compartilhados(r()), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(r() / constantes().PASTA_BACKUP / "1.0"));
  EXPECT_EQ(sobras(r()), "");
  EXPECT_EQ(le(r() / constantes().PASTA_BACKUP / "0.9/app/m.py"), "mais velho");
}

}  // namespace
}  // namespace trelm::teste
