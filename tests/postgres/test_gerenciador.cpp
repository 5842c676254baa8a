// Escolha do gerenciador de pacotes pelo arquivo de identificação e pelos programas presentes.
#include "postgres/apoio.h"

namespace trelm {
namespace {

TEST(Gerenciador, IdentificadoresDoArquivo) {
  using V = std::vector<std::string>;
  struct {
    const char* texto;
    V esperado;
  } casos[] = {
      {"ID=debian\n", V{"debian"}},
      {"ID=\"debian\"\n", V{"debian"}},
      {"ID='debian'\n", V{"debian"}},
      {"ID=\"'Ubuntu'\"\r\nID_LIKE=\"Debian\"\r\n", V{"ubuntu", "debian"}},
      {"ID =debian\n", V{}},             // a chave leva o espaço: não é ID
      {"  ID=fedora  \n", V{"fedora"}},  // a linha é aparada antes
      {"ID=rocky\nID_LIKE=\"rhel centos  fedora\"\n", V{"rocky", "rhel", "centos", "fedora"}},
      {"ID=a\nID=b\n", V{"b"}},  // a última ocorrência vale
      {"ID=\" x \"\n", V{"x"}},  // espaço dentro das aspas fica (e some no split)
      {"sem igual\nNAME=X=Y\n", V{}},
      {"ID=opensuse-leap", V{"opensuse-leap"}},
  };
  for (const auto& c : casos) EXPECT_EQ(identificadores_sistema(c.texto), c.esperado) << c.texto;
}

TEST(Gerenciador, Escolha) {
  using O = std::optional<std::string>;
  using V = std::vector<std::string>;
  struct {
    O texto;
    V programas;
    O esperado;
  } casos[] = {
      {O("ID=debian"), V{"apt-get", "dnf"}, O("apt")},
      {O("ID=debian"), V{"dnf"}, O("dnf")},  // grupo 1 sem apt-get: a ordem dos programas decide
      {O("ID=fedora"), V{"dnf", "yum"}, O("dnf")},
      {O("ID=centos"), V{"yum", "apt-get"}, O("yum")},
      {O("ID=ol"), V{"yum"}, O("yum")},
      {O("ID=amzn"), V{"zypper"}, O("zypper")},  // grupo 2 sem dnf/yum: recai nos programas
      {O("ID=\"opensuse-tumbleweed\"\nID_LIKE=\"opensuse suse\""), V{"zypper", "apt-get"},
       O("zypper")},
      {O("ID=sles"), V{"apt-get", "zypper"}, O("zypper")},
      {O("ID=ubuntu\nID_LIKE=\"debian fedora\""), V{"dnf", "apt-get"}, O("apt")},  // 1 antes de 2
      {O("ID=UBUNTU"), V{"apt-get"}, O("apt")},
      {O("ID=arch"), V{"yum", "zypper"}, O("yum")},
      {O("ID=arch"), V{}, std::nullopt},
      {std::nullopt, V{"zypper"}, O("zypper")},
      {std::nullopt, V{}, std::nullopt},
      {O("ID=suselike"), V{"zypper"}, O("zypper")},  // prefixo
      {O("ID=xsuse"), V{"dnf", "zypper"}, O("dnf")},
  };
  for (const auto& c : casos) {
    auto existe = [&](const std::string& p) {
      return std::find(c.programas.begin(), c.programas.end(), p) != c.programas.end();
    };
    EXPECT_EQ(gerenciador_para(c.texto, existe), c.esperado) << c.texto.value_or("(sem arquivo)");
  }
}

// Com o arquivo de verdade desta máquina (Debian) e só substitutos no PATH.
TEST(Gerenciador, NestaMaquina) {
  {
    teste::Substitutos sub({"zypper"}, true);
    EXPECT_EQ(gerenciador_linux(), std::optional<std::string>("zypper"));
  }
  {
    teste::Substitutos sub({"zypper", "apt-get"}, true);
    EXPECT_EQ(gerenciador_linux(), std::optional<std::string>("apt"));
  }
  teste::Substitutos vazio({}, true);
  EXPECT_EQ(gerenciador_linux(), std::nullopt);
}

}  // namespace
}  // namespace trelm
