// O diário da atualização depois de uma morte no meio da troca: só nomes (a raiz movida ou
// copiada se recupera onde está), a forma anterior lida só dentro desta raiz, cada dano que para
// tudo sem apagar nada, as descargas vistas pela costura e os estados que uma queda de energia
// pode deixar em cada descarga.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <mutex>

#include "core/formato.h"
#include "core/resumo.h"
#include "core/utilidades.h"
#include "tests/install/raiz_exemplo.h"

namespace trelm::teste {
namespace {

using Quando = std::function<bool(std::string_view, const fs::path&)>;

bool sob(const fs::path& p, const fs::path& base) {
  const std::string a = p.string(), b = base.string();
  return a == b || a.starts_with(b + "/");
}

// Roda a atualização de `base` num processo filho que morre (como num SIGKILL) antes da primeira
// operação de arquivo em que `quando` é verdade.
void morrer_em(const fs::path& base, const Quando& quando) {
  std::cout.flush();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ConsoleRoteiro c;
    falhas::zerar();
    falhas::definir_observador([&](long, std::string_view op, const fs::path& p) {
      if (quando(op, p)) ::_exit(9);
    });
    rodar(base);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "o filho não chegou ao ponto";
}

// No meio da troca: app e config.py já são os novos (as antigas ao lado), novapasta ainda não veio.
Quando no_meio_da_troca(const fs::path& base) {
  return [e = base / "estagio" / "novapasta"](std::string_view op, const fs::path& p) {
    return op == "mover" && p == e;
  };
}

void sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

void gravar_bytes(const fs::path& p, const std::string& c, mode_t modo = 0600) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, modo);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::write(fd, c.data(), c.size()), static_cast<ssize_t>(c.size()));
  ::close(fd);
  ::chmod(p.c_str(), modo);
}

// O corpo de um diário da forma atual (sem a linha do resumo) e um diário com o resumo certo.
std::string corpo(const fs::path& raiz) {
  const std::string t = le(arquivo_diario(raiz));
  return t.substr(0, t.rfind('\n', t.size() - 2));
}
std::string com_resumo(const std::string& c) { return c + "\nsha256 " + sha256_hex(c) + "\n"; }

// O mesmo diário na forma anterior: JSON puro, caminhos absolutos a partir de `raiz`.
std::string forma_anterior(const fs::path& raiz, const fs::path& raiz_lida) {
  Json j = Json::parse(corpo(raiz_lida));
  const fs::path bkps = raiz / constantes().PASTA_BACKUP,
                 st = raiz / texto_tabela(tx::PASTA_STREAMLIT);
  j.erase("formato");
  if (!j["backup"].is_null()) j["backup"] = (bkps / j["backup"].get<std::string>()).string();
  for (auto& s : j["substituidos"]) s[1] = (raiz / s[1].get<std::string>()).string();
  for (auto& s : j["copiados_st"]) s[0] = (st / s[0].get<std::string>()).string();
  return j.dump();
}

uid_t uid_trelm_app() {
  if (std::system("id trelm_app >/dev/null 2>&1 || useradd --system --no-create-home --shell "
                  "/usr/sbin/nologin trelm_app") != 0)
    return 0;
  const passwd* pw = ::getpwnam("trelm_app");
  return pw ? pw->pw_uid : 0;
}

class Diarios : public TesteRaiz {
 protected:
  fs::path r() const { return tmp / "raiz"; }
  fs::path diario() const { return arquivo_diario(r()); }
};

// --- o formato --------------------------------------------------------------------------------

// O arquivo não tem o caminho da raiz, termina com o SHA-256 do corpo e só o dono o lê e escreve.
TEST_F(Diarios, SoNomesComResumoEFechadoAoGrupo) {
  montar(tmp.p);
  morrer_em(tmp.p, no_meio_da_troca(tmp.p));
  const std::string t = le(diario());
  EXPECT_EQ(t.find(tmp.p.string()), std::string::npos) << t;
  EXPECT_EQ(com_resumo(corpo(r())), t);
  const Json j = Json::parse(corpo(r()));
  EXPECT_EQ(j["fase"], "substituicao");
  EXPECT_EQ(j["backup"], "1.0");
  EXPECT_EQ(j["substituidos"],
            Json::parse(R"([["app", "_antigo_app"], ["config.py", "_antigo_config.py"]])"));
  struct stat st {};
  ASSERT_EQ(::stat(diario().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Uma raiz movida (ou copiada) depois da morte se recupera onde está; a de origem da cópia fica
// byte a byte como estava.
TEST_F(Diarios, RaizMovidaOuCopiadaSeRecuperaOndeEsta) {
  for (const bool copiar : {false, true}) {
    PastaTemp t;
    montar(t.p);
    const auto antiga = retrato(t / "raiz", fora());
    morrer_em(t.p, no_meio_da_troca(t.p));
    const auto deixada = retrato(t / "raiz");
    const fs::path outra = t / "outra";
    if (copiar)
      sh("cp -a " + (t / "raiz").string() + " " + outra.string());
    else
      fs::rename(t / "raiz", outra);
    ConsoleRoteiro c;
    ASSERT_NO_THROW(recuperar_transacao(outra)) << c.saida;
    EXPECT_EQ(retrato(outra, fora()), antiga) << (copiar ? "cópia" : "movida") << c.saida;
    EXPECT_EQ(sobras(outra), "");
    EXPECT_EQ(compartilhados(outra), std::vector<std::string>{});
    EXPECT_NE(c.saida.find(texto_tabela(tx::REC_DESFEITA)), std::string::npos) << c.saida;
    if (copiar) {
      EXPECT_EQ(retrato(t / "raiz"), deixada) << "a cópia mexeu na raiz de origem";
    }
  }
}

// A forma anterior (caminhos absolutos, sem resumo), deixada pela versão anterior do instalador,
// ainda se recupera quando cada caminho está no seu lugar desta raiz.
TEST_F(Diarios, FormaAnteriorDentroDaRaizAindaSeRecupera) {
  montar(tmp.p);
  const auto antiga = retrato(r(), fora());
  morrer_em(tmp.p, no_meio_da_troca(tmp.p));
  gravar_bytes(diario(), forma_anterior(r(), r()), 0644);
  const auto lido = ler_diario(r());
  ASSERT_TRUE(lido.has_value());
  EXPECT_EQ(lido->backup, r() / constantes().PASTA_BACKUP / "1.0");
  ASSERT_NO_THROW(recuperar_transacao(r())) << con.saida;
  EXPECT_EQ(retrato(r(), fora()), antiga) << con.saida;
  EXPECT_EQ(sobras(r()), "");
}

// --- o diário danificado ------------------------------------------------------------------------

struct Dano {
  const char* nome;
  // Estraga o diário de `raiz`; `base` é a pasta de fora da raiz.
  std::function<void(const fs::path& raiz, const fs::path& base)> aplicar;
};

std::vector<Dano> danos() {
  auto reescrever = [](auto f) {
    return [f](const fs::path& raiz, const fs::path&) {
      Json j = Json::parse(corpo(raiz));
      f(j);
      gravar_bytes(arquivo_diario(raiz), com_resumo(j.dump()));
    };
  };
  return {
      {"vazio", [](const fs::path& r, const fs::path&) { gravar_bytes(arquivo_diario(r), ""); }},
      {"pela metade",
       [](const fs::path& r, const fs::path&) {
         const std::string t = le(arquivo_diario(r));
         gravar_bytes(arquivo_diario(r), t.substr(0, t.size() / 2));
       }},
      {"bytes quaisquer",
       [](const fs::path& r, const fs::path&) {
         std::string lixo;
         for (int i = 0; i < 300; ++i) lixo += static_cast<char>(i * 37 % 256);
         gravar_bytes(arquivo_diario(r), lixo);
       }},
      {"JSON sem a fase", reescrever([](Json& j) { j.erase("fase"); })},
      {"JSON puro sem a fase",
       [](const fs::path& r, const fs::path&) {
         Json j = Json::parse(corpo(r));
         j.erase("fase");
         gravar_bytes(arquivo_diario(r), j.dump());
       }},
      {"fase desconhecida", reescrever([](Json& j) { j["fase"] = "quase_pronta"; })},
      {"null", [](const fs::path& r, const fs::path&) { gravar_bytes(arquivo_diario(r), "null"); }},
      // Trocada para a limpeza, que apagaria as cópias antigas, com o resumo de antes.
      {"resumo que não confere",
       [](const fs::path& r, const fs::path&) {
         std::string t = le(arquivo_diario(r));
         t.replace(t.find("substituicao"), 12, "limpeza");
         gravar_bytes(arquivo_diario(r), t);
       }},
      // O diário intacto, escrito por outra conta.
      {"escrito pela conta trelm_app",
       [](const fs::path& r, const fs::path&) {
         const uid_t uid = uid_trelm_app();
         ASSERT_NE(uid, 0u) << "sem a conta trelm_app";
         const std::string t = le(arquivo_diario(r));
         ASSERT_EQ(::chown(arquivo_diario(r).c_str(), uid, uid), 0);
         std::cout.flush();
         const pid_t pid = ::fork();
         if (pid == 0) {
           if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
           const int fd = ::open(arquivo_diario(r).c_str(), O_WRONLY | O_TRUNC);
           if (fd < 0 || ::write(fd, t.data(), t.size()) != static_cast<ssize_t>(t.size()))
             ::_exit(4);
           ::_exit(0);
         }
         int status = 0;
         ::waitpid(pid, &status, 0);
         ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
       }},
      {"gravável pelo grupo",
       [](const fs::path& r, const fs::path&) { ::chmod(arquivo_diario(r).c_str(), 0620); }},
      {"gravável pelos outros",
       [](const fs::path& r, const fs::path&) { ::chmod(arquivo_diario(r).c_str(), 0602); }},
      // Um link para um diário intacto fora da pasta de trabalho.
      {"link",
       [](const fs::path& r, const fs::path& base) {
         fs::copy_file(arquivo_diario(r), base / "fora.json");
         fs::remove(arquivo_diario(r));
         fs::create_symlink(base / "fora.json", arquivo_diario(r));
       }},
      {"pipe com nome",
       [](const fs::path& r, const fs::path&) {
         fs::remove(arquivo_diario(r));
         ASSERT_EQ(::mkfifo(arquivo_diario(r).c_str(), 0600), 0);
       }},
      // A forma anterior, com os caminhos de outra raiz.
      {"caminhos absolutos fora da raiz",
       [](const fs::path& r, const fs::path& base) {
         gravar_bytes(arquivo_diario(r), forma_anterior(base / "outra", r), 0644);
       }},
      {"forma anterior que sobe com ..",
       [](const fs::path& r, const fs::path&) {
         Json j = Json::parse(forma_anterior(r, r));
         j["substituidos"][0][1] = (r / ".." / "_antigo_app").string();
         gravar_bytes(arquivo_diario(r), j.dump(), 0644);
       }},
      {"item ..", reescrever([](Json& j) {
         j["criados"] = Json::array({"..", "novapasta"});
       })},
      {"cópia antiga ../", reescrever([](Json& j) { j["substituidos"][0][1] = "../_antigo_app"; })},
      {"backup com separador", reescrever([](Json& j) { j["backup"] = "../../fora"; })},
      {"nome vazio", reescrever([](Json& j) {
         j["copiados_st"] = Json::array({Json::array({"", false})});
       })},
  };
}

// Cada dano: a recuperação para antes de qualquer mudança (nada da versão anterior sai, nem as
// cópias antigas, nem o backup, nem o estágio), põe o diário de lado com o nome que diz isso e
// diz onde está a versão anterior; a execução seguinte para de novo, sem mudar nada.
TEST_F(Diarios, CadaDanoParaSemApagarNadaEPoeODiarioDeLado) {
  montar(tmp.p);
  morrer_em(tmp.p, no_meio_da_troca(tmp.p));
  const fs::path bkp = r() / constantes().PASTA_BACKUP / "1.0";
  ASSERT_TRUE(fs::exists(r() / "_antigo_app") && fs::exists(bkp));
  const std::string rel = "_atualizacao/transacao.json";
  for (const auto& dano : danos()) {
    SCOPED_TRACE(dano.nome);
    PastaTemp t;
    sh("cp -a " + r().string() + " " + (t / "raiz").string());
    const fs::path raiz = t / "raiz";
    dano.aplicar(raiz, t.p);
    if (::testing::Test::HasFatalFailure()) return;
    auto esperado = retrato(raiz);
    esperado[rel + ".danificado"] = esperado.at(rel);
    esperado.erase(rel);
    ConsoleRoteiro c;
    std::string msg;
    try {
      recuperar_transacao(raiz);
    } catch (const Abortar& e) {
      msg = e.what();
    }
    EXPECT_EQ(msg.rfind(inicio(tx::REC_DIARIO_DANIFICADO), 0), 0u) << msg << c.saida;
    EXPECT_NE(msg.find(texto_caminho(raiz / constantes().PASTA_BACKUP / "1.0")), std::string::npos)
        << msg;
    EXPECT_NE(msg.find(texto_caminho(raiz / "_antigo_app")), std::string::npos) << msg;
    EXPECT_NE(msg.find(texto_caminho(raiz / (rel + ".danificado"))), std::string::npos) << msg;
    EXPECT_EQ(retrato(raiz), esperado) << diferenca(esperado, retrato(raiz));
    std::string segunda;
    try {
      recuperar_transacao(raiz);
    } catch (const Abortar& e) {
      segunda = e.what();
    }
    EXPECT_EQ(segunda.rfind(inicio(tx::REC_DANIFICADO_ANTERIOR), 0), 0u) << segunda;
    EXPECT_NE(segunda.find(texto_caminho(raiz / constantes().PASTA_BACKUP / "1.0")),
              std::string::npos);
    EXPECT_EQ(retrato(raiz), esperado);
  }
}

// --- as descargas, pela costura -----------------------------------------------------------------

struct Operacao {
  std::string op;
  fs::path p;
};

// Grava as operações de um trabalho, na ordem; `extra` roda em cada uma (para fazer uma falhar).
struct Gravador {
  std::vector<Operacao> ops;
  std::mutex m;
  explicit Gravador(std::function<void(std::string_view, const fs::path&)> extra = {}) {
    falhas::definir_observador([this, extra](long, std::string_view op, const fs::path& p) {
      {
        std::lock_guard l(m);
        ops.push_back({std::string(op), p});
      }
      if (extra) extra(op, p);
    });
  }
  ~Gravador() { falhas::definir_observador({}); }
  Gravador(const Gravador&) = delete;
  Gravador& operator=(const Gravador&) = delete;
  // O índice da primeira operação depois de `de` que casa com `f`; -1 quando nenhuma.
  long primeira(const std::function<bool(const Operacao&)>& f, long de) const {
    for (long i = de + 1; i < static_cast<long>(ops.size()); ++i)
      if (f(ops[static_cast<std::size_t>(i)])) return i;
    return -1;
  }
  long ultima(const std::function<bool(const Operacao&)>& f) const {
    for (long i = static_cast<long>(ops.size()) - 1; i >= 0; --i)
      if (f(ops[static_cast<std::size_t>(i)])) return i;
    return -1;
  }
};

// Uma operação numa cópia antiga (<PREFIXO_ANTIGO><item>) da raiz ou dentro dela.
bool em_copia_antiga(const fs::path& raiz, const fs::path& p) {
  const fs::path rel = p.lexically_relative(raiz);
  return !rel.empty() && texto_caminho(*rel.begin()).starts_with(constantes().PREFIXO_ANTIGO);
}

// Entre a última operação do tipo `tipo` numa cópia antiga (a volta dela, no desfazer; a remoção,
// na limpeza) e a primeira que apaga o backup ou o diário depois dela, a raiz vai inteira para o
// disco.
void conferir_descarga(const Gravador& g, const fs::path& raiz, const std::string& tipo) {
  const fs::path bkps = raiz / constantes().PASTA_BACKUP, arq = arquivo_diario(raiz);
  const long ultima =
      g.ultima([&](const Operacao& o) { return o.op == tipo && em_copia_antiga(raiz, o.p); });
  ASSERT_GE(ultima, 0) << "nenhuma operação " << tipo << " numa cópia antiga";
  const long apaga = g.primeira(
      [&](const Operacao& o) {
        return (o.op == "apagar" && o.p == arq) ||
               ((o.op == "renomear" || o.op == "apagar") && sob(o.p, bkps));
      },
      ultima);
  ASSERT_GE(apaga, 0) << "nem o backup nem o diário saíram";
  const long descarga = g.primeira(
      [&](const Operacao& o) { return o.op == "sincronizar_arvore" && o.p == raiz; }, ultima);
  const auto& u = g.ops[static_cast<std::size_t>(ultima)];
  const auto& a = g.ops[static_cast<std::size_t>(apaga)];
  EXPECT_TRUE(descarga > ultima && descarga < apaga)
      << "última " << tipo << " " << ultima << " (" << u.p << "), primeira remoção " << apaga
      << " (" << a.op << " " << a.p << "), descarga da raiz " << descarga;
}

// No desfazer (da própria transação e da recuperação), a última cópia antiga renomeada de volta
// vai para o disco antes de o backup ou o diário saírem; na limpeza (das duas), a última cópia
// antiga apagada, antes de o diário sair.
TEST_F(Diarios, RaizDescarregadaAntesDeOBackupOuODiarioSairem) {
  const struct {
    const char* nome;
    Quando morte;      // a morte que deixa o trabalho à recuperação; sem ela, a transação
    Quando falha;      // a operação que falha na transação
    const char* tipo;  // a operação nas cópias antigas que precisa ir para o disco
  } casos[] = {
      {"desfazer da transação", nullptr,
       // A descarga do fim da troca, com todos os itens já trocados (só a primeira vez).
       [n = std::make_shared<int>(0)](std::string_view op, const fs::path& p) {
         return op == "sincronizar_arvore" && p.filename() == "raiz" && (*n)++ == 0;
       },
       "renomear"},
      {"desfazer da recuperação",
       [](std::string_view op, const fs::path& p) {
         return op == "mover" && p.filename() == "novapasta";
       },
       nullptr, "renomear"},
      {"limpeza da transação", nullptr, nullptr, "apagar"},
      {"limpeza da recuperação",
       [](std::string_view op, const fs::path& p) {
         return op == "apagar" &&
                texto_caminho(p).find("/raiz/" + constantes().PREFIXO_ANTIGO) != std::string::npos;
       },
       nullptr, "apagar"},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    PastaTemp t;
    montar(t.p);
    const fs::path raiz = t / "raiz";
    if (caso.morte) morrer_em(t.p, caso.morte);
    ConsoleRoteiro c;
    {
      Gravador g([&](std::string_view op, const fs::path& p) {
        if (caso.falha && caso.falha(op, p))
          throw fs::filesystem_error(std::string(op), p, std::make_error_code(std::errc::io_error));
      });
      if (caso.morte)
        EXPECT_NO_THROW(recuperar_transacao(raiz)) << c.saida;
      else
        EXPECT_EQ(rodar(t.p).fim, caso.falha ? Fim::Abortar : Fim::Normal) << c.saida;
      conferir_descarga(g, raiz, caso.tipo);
    }
    EXPECT_EQ(sobras(raiz), "");
    for (const auto& e : fs::directory_iterator(raiz))
      EXPECT_FALSE(em_copia_antiga(raiz, e.path())) << e.path();
  }
}

// --- quedas de energia --------------------------------------------------------------------------

// O que uma queda de energia deixa: cada pasta com o estado da última descarga que a cobriu (o
// syncfs cobre todas; o fsync de uma pasta, só os nomes dela), e o que veio depois perdido. Três
// zonas: a raiz sem as pastas do instalador, a pasta de trabalho (o diário) e a de backups. A cada
// descarga, o estado que uma queda logo depois deixaria fica guardado numa pasta de `estados`.
// `extra` roda em cada operação, depois (para fazer uma falhar).
class Quedas {
 public:
  Quedas(const fs::path& raiz, const fs::path& pasta,
         std::function<void(std::string_view, const fs::path&)> extra)
      : raiz_(raiz), pasta_(pasta) {
    fs::create_directories(pasta_ / "zonas");
    for (int z = 0; z < 3; ++z) guardar(z);
    montar_estado();
    falhas::definir_observador([this, extra](long, std::string_view op, const fs::path& p) {
      descarga(op, p);
      if (extra) extra(op, p);
    });
  }
  ~Quedas() { falhas::definir_observador({}); }
  Quedas(const Quedas&) = delete;
  Quedas& operator=(const Quedas&) = delete;
  std::vector<fs::path> estados;

 private:
  fs::path origem(int z) const {
    if (z == 0) return raiz_;
    return raiz_ / (z == 1 ? constantes().PASTA_UPDATE : constantes().PASTA_BACKUP);
  }
  fs::path zona(int z) const { return pasta_ / "zonas" / std::to_string(z); }
  void descarga(std::string_view op, const fs::path& p) {
    std::lock_guard l(m_);
    if (op == "sincronizar_arvore") {
      for (int z = 0; z < 3; ++z) guardar(z);
    } else if (op == "sincronizar_pasta") {
      int z = 0;
      while (z < 3 && origem(z) != p) ++z;
      if (z == 3) return;
      guardar(z);
    } else {
      return;
    }
    montar_estado();
  }
  void guardar(int z) {
    fs::remove_all(zona(z));
    if (!fs::exists(origem(z))) return;
    sh("cp -a " + origem(z).string() + " " + zona(z).string());
    if (z == 0)
      for (int outra = 1; outra < 3; ++outra) fs::remove_all(zona(0) / origem(outra).filename());
  }
  void montar_estado() {
    const fs::path e = pasta_ / ("estado" + std::to_string(estados.size()));
    sh("cp -a " + zona(0).string() + " " + e.string());
    for (int z = 1; z < 3; ++z)
      if (fs::exists(zona(z)))
        sh("cp -a " + zona(z).string() + " " + (e / origem(z).filename()).string());
    estados.push_back(e);
  }
  fs::path raiz_, pasta_;
  std::mutex m_;
};

// Uma queda de energia logo depois de cada descarga da atualização, do desfazer dela, da
// recuperação e da limpeza: a execução seguinte deixa a raiz antiga ou nova, sem cópias antigas
// nem diário. Sem a descarga da raiz restaurada antes de o backup e o diário saírem (ou das cópias
// antigas apagadas antes de o diário sair), uma queda deixaria a raiz com os itens novos, as cópias
// antigas e nenhum diário.
TEST_F(Diarios, QuedaDeEnergiaEmCadaDescargaDeixaAAntigaOuANova) {
  PastaTemp ref;
  montar(ref.p);
  const auto antiga = retrato(ref / "raiz", fora());
  {
    ConsoleRoteiro c;
    ASSERT_EQ(rodar(ref.p).fim, Fim::Normal) << c.saida;
  }
  const auto nova = sem_pos_sucesso(sem_hora_skills(retrato(ref / "raiz", fora())));
  const struct {
    const char* nome;
    Quando morte;  // deixa o trabalho à recuperação; sem ela, a transação roda sob as quedas
    bool falhar;   // a descarga do fim da troca falha (a primeira vez): a transação desfaz tudo
  } casos[] = {
      {"atualização completa", nullptr, false},
      {"desfazer da transação", nullptr, true},
      {"desfazer da recuperação",
       [](std::string_view op, const fs::path& p) {
         return op == "mover" && p.filename() == "novapasta";
       },
       false},
      {"limpeza da recuperação",
       [](std::string_view op, const fs::path& p) {
         return op == "apagar" &&
                texto_caminho(p).find("/raiz/" + constantes().PREFIXO_ANTIGO) != std::string::npos;
       },
       false},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    PastaTemp t;
    montar(t.p);
    const fs::path raiz = t / "raiz";
    if (caso.morte) morrer_em(t.p, caso.morte);
    std::vector<fs::path> estados;
    {
      ConsoleRoteiro c;
      bool falhou = false;
      Quedas q(raiz, t / "quedas", [&](std::string_view op, const fs::path& p) {
        if (caso.falhar && !falhou && op == "sincronizar_arvore" && p == raiz) {
          falhou = true;
          throw fs::filesystem_error(std::string(op), p, std::make_error_code(std::errc::io_error));
        }
      });
      if (caso.morte)
        EXPECT_NO_THROW(recuperar_transacao(raiz)) << c.saida;
      else
        EXPECT_EQ(rodar(t.p).fim, caso.falhar ? Fim::Abortar : Fim::Normal) << c.saida;
      estados = q.estados;
    }
    ASSERT_GE(estados.size(), 3u);
    std::string resultados;
    for (std::size_t i = 0; i < estados.size(); ++i) {
      PastaTemp s;
      sh("cp -a " + estados[i].string() + " " + (s / "raiz").string());
      ConsoleRoteiro c;
      try {
        recuperar_transacao(s / "raiz");
      } catch (const std::exception& e) {
        ADD_FAILURE() << "queda " << i << ": a recuperação falhou: " << e.what() << "\n" << c.saida;
        continue;
      }
      const auto depois = retrato(s / "raiz", fora());
      std::vector<std::string> antigas;
      for (const auto& e : fs::directory_iterator(s / "raiz"))
        if (em_copia_antiga(s / "raiz", e.path())) antigas.push_back(e.path().filename().string());
      EXPECT_EQ(antigas, std::vector<std::string>{}) << "queda " << i << "\n" << c.saida;
      EXPECT_EQ(sobras(s / "raiz"), "") << "queda " << i;
      if (depois == antiga)
        resultados += 'a';
      else if (sem_pos_sucesso(sem_hora_skills(depois)) == nova)
        resultados += 'n';
      else {
        resultados += '?';
        ADD_FAILURE() << "queda " << i << ": raiz misturada\n"
                      << c.saida << diferenca(antiga, depois);
      }
    }
    std::cout << "[ quedas: " << caso.nome << " ] " << resultados << "\n";
    // A raiz nova só depois da última antiga, e a antiga sempre que a transação foi desfeita.
    EXPECT_EQ(resultados.find('a', resultados.find('n')), std::string::npos) << resultados;
    if (caso.falhar || std::string(caso.nome) == "desfazer da recuperação") {
      EXPECT_EQ(resultados.find_first_not_of('a'), std::string::npos) << resultados;
    }
  }
}

}  // namespace
}  // namespace trelm::teste
