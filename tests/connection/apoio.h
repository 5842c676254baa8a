// Apoio dos testes da conexão: pasta temporária, arquivos, variáveis de ambiente trocadas por um
// teste, o registro (log) capturado e um cluster PostgreSQL descartável em 127.0.0.1.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "connection/conexao.h"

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

inline unsigned modo(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class PastaTemp {
 public:
  PastaTemp() {
    std::string modelo = (fs::temp_directory_path() / "trelm_conexao_XXXXXX").string();
    caminho_ = ::mkdtemp(modelo.data());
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

// Estado da execução trocado durante um teste: o registro vai para um arquivo da pasta e o modo
// não interativo fica como pedido.
class EstadoTemp {
 public:
  explicit EstadoTemp(bool nao_interativo = false) : antes_(estado()) {
    estado().log = (pasta_() / "instalador.log").string();
    estado().nao_interativo = nao_interativo;
  }
  ~EstadoTemp() { estado() = antes_; }
  EstadoTemp(const EstadoTemp&) = delete;
  EstadoTemp& operator=(const EstadoTemp&) = delete;
  std::string registro() const { return ler_arquivo(*estado().log); }

 private:
  Estado antes_;
  PastaTemp pasta_;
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

// Um cluster descartável (tests/comum/cluster_pg.sh), com PGHOST/PGPORT apontando para o seu
// soquete: o psql rodado como a conta postgres (linux_definir_senha) chega a ele.
class Cluster {
 public:
  Cluster()
      : porta_(porta_livre()),
        host_("PGHOST", (pasta_() / "sock").string()),
        port_("PGPORT", std::to_string(porta_)) {
    std::string cmd = "bash '" + std::string(TRELM_FONTES) +
                      "/tests/comum/cluster_pg.sh' iniciar '" + pasta_().string() + "' " +
                      std::to_string(porta_);
    iniciado_ = std::system(cmd.c_str()) == 0;
  }
  ~Cluster() {
    std::string cmd = "bash '" + std::string(TRELM_FONTES) + "/tests/comum/cluster_pg.sh' parar '" +
                      pasta_().string() + "'";
    if (iniciado_ && std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cluster não parou";
  }
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;
  bool iniciado() const { return iniciado_; }
  int porta() const { return porta_; }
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

 private:
  int porta_;
  PastaTemp pasta_;
  VariavelTemp host_, port_;
  bool iniciado_ = false;
};

}  // namespace trelm::teste
