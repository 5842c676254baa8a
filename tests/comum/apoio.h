// Apoio comum dos testes que falam com o sistema: arquivos, pasta temporária, variáveis de
// ambiente trocadas por um teste e um cluster PostgreSQL descartável.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "core/unicode.h"
#include "core/processos.h"
#include "core/utilidades.h"  // InterpretadorTemp

namespace trelm::teste {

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
    std::string modelo = (fs::temp_directory_path() / "trelm_teste_XXXXXX").string();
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

// O interpretador do instalador (o que o módulo define na importação) durante um teste: o Python
// da compilação, que tem o que os scripts embutidos pedem.
class InterpretadorTemp {
 public:
  InterpretadorTemp() : antes_(interpretador_atual()) {
    definir_interpretador_atual({TRELM_PYTHON, 3, 11});
  }
  ~InterpretadorTemp() { definir_interpretador_atual(antes_); }
  InterpretadorTemp(const InterpretadorTemp&) = delete;
  InterpretadorTemp& operator=(const InterpretadorTemp&) = delete;

 private:
  InterpretadorAtual antes_;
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

inline int porta_livre() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}

// Um cluster descartável (tests/comum/cluster_pg.sh), com o soquete em /run/postgresql, onde o
// psql administrativo do instalador o acha pela porta. Sem porta, uma porta livre de 127.0.0.1.
class ClusterTeste {
 public:
  explicit ClusterTeste(int porta = porta_livre(), const std::string& metodo_tcp = "scram-sha-256",
                        const std::string& endereco = "127.0.0.1")
      : porta_(porta), endereco_(endereco) {
    fs::permissions(pasta_(), fs::perms::owner_all);
    std::string cmd = "bash '" + std::string(TRELM_FONTES) +
                      "/tests/comum/cluster_pg.sh' iniciar '" + pasta_().string() + "' " +
                      std::to_string(porta) + " " + metodo_tcp + " " + endereco;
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
  // Para e inicia de novo: falso quando o servidor não sobe com a configuração que está no disco.
  bool reiniciar() {
    std::string cmd = "bash '" + std::string(TRELM_FONTES) +
                      "/tests/comum/cluster_pg.sh' reiniciar '" + pasta_().string() + "'";
    iniciado_ = std::system(cmd.c_str()) == 0;
    return iniciado_;
  }
  int porta() const { return porta_; }
  fs::path pasta() const { return pasta_(); }
  // SQL como a conta postgres, pelo soquete (fora do código testado); devolve a saída.
  std::string sql(const std::string& texto, const std::string& banco = "postgres") const {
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
             "-h",
             "/run/postgresql",
             "-p",
             std::to_string(porta_),
             "-d",
             banco};
    p.cwd = "/";
    p.entrada = Fluxo::Canal;
    p.dados_entrada = texto;
    p.saida = Fluxo::Canal;
    auto r = rodar(p);
    EXPECT_EQ(r.codigo, 0) << texto;
    return aparar(r.saida);
  }
  // Login TCP com senha no endereço do cluster por um cliente de verdade, o psycopg do Python da
  // máquina; a senha vai pela entrada padrão do cliente.
  bool aceita_senha(const std::string& usuario, const std::string& senha) const {
    Pedido p;
    p.cmd = {"/usr/bin/python3",
             "-I",
             "-c",
             "import sys, psycopg\n"
             "senha = sys.stdin.read()\n"
             "try:\n"
             "    psycopg.connect(host=sys.argv[3], port=int(sys.argv[1]), user=sys.argv[2],\n"
             "                    password=senha, dbname='postgres', connect_timeout=10).close()\n"
             "except psycopg.OperationalError:\n"
             "    sys.exit(1)\n",
             std::to_string(porta_),
             usuario,
             endereco_};
    p.entrada = Fluxo::Canal;
    p.dados_entrada = senha;
    p.saida = Fluxo::Nulo;
    p.erros = Fluxo::Nulo;
    return rodar(p).codigo == 0;
  }

 private:
  int porta_;
  std::string endereco_;
  PastaTemp pasta_;
  bool iniciado_ = false;
};

}  // namespace trelm::teste
