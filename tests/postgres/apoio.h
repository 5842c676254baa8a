// Apoio dos testes do PostgreSQL: pasta temporária, programas substitutos com o registro do que
// receberam, um cluster descartável e a rede privada em que a porta 5432 é só do teste.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/base.h"
#include "postgres/postgres.h"
#include "tests/comum/apoio.h"

namespace trelm::teste {

// Verdadeiro quando o processo conseguiu a sua própria rede (unshare), com lo ativa.
bool rede_privada();
#define EXIGE_REDE_PRIVADA() \
  if (!::trelm::teste::rede_privada()) GTEST_SKIP() << "sem rede privada (unshare --net)"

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

}  // namespace trelm::teste
