// Apoio dos testes do PostgreSQL: pasta temporária, programas substitutos com o registro do que
// receberam, um cluster descartável e a rede privada em que a porta 5432 é só do teste.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/instalador.h"
#include "postgres/postgres.h"

namespace trelm::teste {

// Verdadeiro quando o processo conseguiu a sua própria rede (unshare), com lo ativa.
bool rede_privada();
#define EXIGE_REDE_PRIVADA() \
  if (!::trelm::teste::rede_privada()) GTEST_SKIP() << "sem rede privada (unshare --net)"

inline std::string ler_arquivo(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void gravar_arquivo(const fs::path& p, const std::string& conteudo) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << conteudo;
}

class PastaTemp {
 public:
  PastaTemp() {
    std::string modelo = (fs::temp_directory_path() / "trelm_pg_XXXXXX").string();
    caminho_ = ::mkdtemp(modelo.data());
    fs::permissions(caminho_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  }
  ~PastaTemp() {
    std::error_code ec;
    fs::remove_all(caminho_, ec);
  }
  PastaTemp(const PastaTemp&) = delete;
  PastaTemp& operator=(const PastaTemp&) = delete;
  const fs::path& operator()() const { return caminho_; }

 private:
  fs::path caminho_;
};

// Variável de ambiente trocada durante um teste e devolvida ao fim.
class VariavelTemp {
 public:
  VariavelTemp(const char* nome, const std::optional<std::string>& valor) : nome_(nome) {
    if (const char* v = std::getenv(nome)) antes_ = v;
    if (valor)
      ::setenv(nome, valor->c_str(), 1);
    else
      ::unsetenv(nome);
  }
  ~VariavelTemp() {
    if (antes_)
      ::setenv(nome_.c_str(), antes_->c_str(), 1);
    else
      ::unsetenv(nome_.c_str());
  }
  VariavelTemp(const VariavelTemp&) = delete;
  VariavelTemp& operator=(const VariavelTemp&) = delete;

 private:
  std::string nome_;
  std::optional<std::string> antes_;
};

// Programas substitutos numa pasta à frente do PATH; cada chamada fica no registro.
class Substitutos {
 public:
  explicit Substitutos(const std::vector<std::string>& nomes, bool so_eles_no_path = false)
      : path_("PATH", std::nullopt),
        registro_var_("SUBSTITUTO_REGISTRO", (pasta_() / "registro.jsonl").string()),
        regras_var_("SUBSTITUTO_REGRAS", (pasta_() / "regras.json").string()) {
    fs::create_directories(bin());
    for (const auto& n : nomes) criar(n);
    gravar_arquivo(pasta_() / "registro.jsonl", "");
    fs::permissions(pasta_() / "registro.jsonl", fs::perms::all);
    regras(Json::array());
    std::string original = path_original();
    std::string novo = bin().string();
    if (!so_eles_no_path && !original.empty()) novo += ":" + original;
    ::setenv("PATH", novo.c_str(), 1);
  }
  void criar(const std::string& nome) {
    fs::create_symlink(fs::path(TRELM_FONTES) / "tests/substitutos/substituto.py", bin() / nome);
  }
  fs::path bin() const { return pasta_() / "bin"; }
  const fs::path& pasta() const { return pasta_(); }
  void regras(const Json& r) { gravar_arquivo(pasta_() / "regras.json", r.dump()); }
  // As chamadas registradas, na ordem.
  std::vector<Json> chamadas() const {
    std::vector<Json> r;
    std::istringstream s(ler_arquivo(pasta_() / "registro.jsonl"));
    for (std::string l; std::getline(s, l);)
      if (!l.empty()) r.push_back(Json::parse(l));
    return r;
  }
  // Só os argumentos (sem o nome do programa) de cada chamada de `prog`.
  std::vector<Comando> argumentos(const std::string& prog) const {
    std::vector<Comando> r;
    for (const auto& c : chamadas())
      if (c["prog"] == prog) {
        auto a = c["argv"].get<Comando>();
        r.emplace_back(a.begin() + 1, a.end());
      }
    return r;
  }
  // O texto não aparece em nenhum argumento nem no ambiente de nenhuma chamada.
  void conferir_ausente(const std::string& segredo) const {
    for (const auto& c : chamadas()) {
      for (const auto& a : c["argv"])
        EXPECT_EQ(a.get<std::string>().find(segredo), std::string::npos);
      for (const auto& [k, v] : c["env"].items()) {
        EXPECT_EQ(k.find(segredo), std::string::npos);
        EXPECT_EQ(v.get<std::string>().find(segredo), std::string::npos) << "na variável " << k;
      }
    }
  }

 private:
  static std::string path_original() {
    static const std::string p = std::getenv("PATH") ? std::getenv("PATH") : "";
    return p;
  }
  struct Iniciar {
    Iniciar() { path_original(); }
  } iniciar_;
  PastaTemp pasta_;
  VariavelTemp path_;
  VariavelTemp registro_var_;
  VariavelTemp regras_var_;
};

// Um cluster descartável (tests/comum/cluster_pg.sh) com PGHOST/PGPORT apontando para ele, para
// que o psql rodado como a conta postgres o alcance pelo soquete.
class ClusterTeste {
 public:
  explicit ClusterTeste(int porta, const std::string& metodo_tcp = "scram-sha-256")
      : porta_(porta),
        host_("PGHOST", (pasta_() / "sock").string()),
        port_("PGPORT", std::to_string(porta)) {
    fs::permissions(pasta_(), fs::perms::owner_all);
    std::string cmd = "bash '" + std::string(TRELM_FONTES) +
                      "/tests/comum/cluster_pg.sh' iniciar '" + pasta_().string() + "' " +
                      std::to_string(porta) + " " + metodo_tcp;
    iniciado_ = std::system(cmd.c_str()) == 0;
  }
  ~ClusterTeste() {
    std::string cmd = "bash '" + std::string(TRELM_FONTES) + "/tests/comum/cluster_pg.sh' parar '" +
                      pasta_().string() + "'";
    if (iniciado_ && std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cluster não parou";
  }
  ClusterTeste(const ClusterTeste&) = delete;
  ClusterTeste& operator=(const ClusterTeste&) = delete;
  bool iniciado() const { return iniciado_; }
  int porta() const { return porta_; }
  fs::path pasta() const { return pasta_(); }
  // SQL como a conta postgres, fora do código testado; devolve a saída.
  std::string sql(const std::string& texto) const {
    Pedido p;
    p.cmd = {"runuser",
             "-u",
             "postgres",
             "--",
             "/usr/lib/postgresql/15/bin/psql",
             "-X",
             "-q",
             "-A",
             "-t",
             "-v",
             "ON_ERROR_STOP=1",
             "-d",
             "postgres"};
    p.cwd = "/";
    p.entrada = Fluxo::Canal;
    p.dados_entrada = texto;
    p.saida = Fluxo::Canal;
    auto r = rodar(p);
    EXPECT_EQ(r.codigo, 0) << texto;
    return aparar(r.saida);
  }
  // Login TCP com senha em 127.0.0.1 por um cliente de verdade, o psycopg do Python da máquina; a
  // senha vai pela entrada padrão do cliente.
  bool aceita_senha(const std::string& usuario, const std::string& senha) const {
    Pedido p;
    p.cmd = {"/usr/bin/python3", "-I", "-c",
             "import sys, psycopg\n"
             "senha = sys.stdin.read()\n"
             "try:\n"
             "    psycopg.connect(host='127.0.0.1', port=int(sys.argv[1]), user=sys.argv[2],\n"
             "                    password=senha, dbname='postgres', connect_timeout=10).close()\n"
             "except psycopg.OperationalError:\n"
             "    sys.exit(1)\n",
             std::to_string(porta_), usuario};
    p.entrada = Fluxo::Canal;
    p.dados_entrada = senha;
    p.saida = Fluxo::Nulo;
    p.erros = Fluxo::Nulo;
    return rodar(p).codigo == 0;
  }

 private:
  int porta_;
  PastaTemp pasta_;
  VariavelTemp host_, port_;
  bool iniciado_ = false;
};

}  // namespace trelm::teste
