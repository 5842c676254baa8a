// A raiz de exemplo dos testes da transação e do diário: uma raiz instalada, o pacote que a
// atualiza, a atualização rodada com o fim dela e os retratos comparados sem o que não é do
// produto.
#pragma once

#include <zip.h>

#include <optional>
#include <string>
#include <vector>

#include "install/diario.h"
#include "tests/install/transacao_util.h"

namespace trelm::teste {

inline const fs::file_time_type HORA_FIXA =
    fs::file_time_type::clock::now() - std::chrono::hours(24);

// Arquivo com hora fixa: retratos de montagens diferentes comparam iguais.
inline void g(const fs::path& p, const std::string& c, fs::perms m = fs::perms(0644)) {
  grava(p, c, m);
  fs::last_write_time(p, HORA_FIXA);
}

inline void zip_skill(const fs::path& p, const std::string& nome, const std::string& arquivo) {
  fs::create_directories(p.parent_path());
  int erro = 0;
  zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &erro);
  static const std::string corpo = "conteúdo da skill";
  const std::string desc = "---\nname: " + nome + "\n---\n";
  zip_file_add(z, "SKILL.md", zip_source_buffer(z, desc.data(), desc.size(), 0), 0);
  zip_file_add(z, arquivo.c_str(), zip_source_buffer(z, corpo.data(), corpo.size(), 0), 0);
  zip_close(z);
  fs::last_write_time(p, HORA_FIXA);
}

// Uma raiz instalada e um pacote que substitui itens, traz itens novos, mescla .streamlit,
// troca uma skill e acrescenta outra; onze backups antigos para a poda.
inline void montar(const fs::path& base) {
  const fs::path r = base / "raiz", e = base / "estagio";
  const std::string st = texto_tabela(tx::PASTA_STREAMLIT), sk = texto_tabela(tx::PASTA_SKILLS);
  const std::string sql = texto_tabela(tx::SUFIXO_PENDENTE);
  g(r / "app/main.py", "print('v1')\n");
  g(r / "app/run.sh", "#!/bin/sh\nexec v1\n", fs::perms(0755));
  g(r / "app/sub/dados.json", "{\"v\": 1}", fs::perms(0600));
  g(r / "app/__pycache__/main.pyc", "cache");
  g(r / "config.py", "X = 1\n", fs::perms(0640));
  g(r / texto_tabela(tx::ARQUIVO_LAUNCHER), "launcher da raiz\n");
  g(r / "manter.txt", "do usuário");
  g(r / st / "secrets.toml", "[connections]\nsenha = 'x'\n", fs::perms(0600));
  g(r / st / ("003" + sql), "velho 003");
  g(r / st / ("ABC" + texto_tabela(tx::SUFIXO_EXECUTADO)), "");
  g(r / st / "config.toml", "do usuário");
  g(r / sk / "velha/SKILL.md", "---\nname: velha\n---\n");
  g(r / sk / "velha/antigo.txt", "da versão 1");
  g(r / sk / texto_tabela(tx::ARQUIVO_REGISTRO_SKILLS), "{\"velha\": {\"ativa\": false}}");
  for (int i = 0; i < 11; ++i) {
    fs::path d = r / constantes().PASTA_BACKUP / ("0." + std::to_string(i));
    g(d / "x", "backup " + std::to_string(i));
    fs::last_write_time(d, HORA_FIXA - std::chrono::hours(100 - i));
  }

  g(e / "app/main.py", "print('versão 2')\n");
  g(e / "app/novo.py", "pass\n");
  g(e / "app/run.sh", "#!/bin/sh\nexec v2\n", fs::perms(0755));
  g(e / "app/sub/dados.json", "{\"v\": 2, \"x\": true}", fs::perms(0600));
  g(e / "config.py", "X = 2\n", fs::perms(0644));
  g(e / "novo.txt", "novo");
  g(e / "novapasta/a/b.txt", "bb");
  g(e / texto_tabela(tx::ARQUIVO_LAUNCHER), "launcher do pacote\n");
  g(e / (texto_tabela(tx::PREFIXO_INSTALADOR) + ".abi3.so"), "módulo");
  g(e / *constantes().IGNORAR.begin() / "lixo", "nunca um item");
  g(e / st / "config.toml", "do pacote");
  g(e / st / ("001" + sql), "novo 001");
  g(e / st / ("003" + sql), "novo 003, maior");
  g(e / st / ("abc" + sql), "já executado");
  g(e / st / "novo.toml", "novo");
  zip_skill(e / sk / "a.zip", "velha", "novo.txt");
  zip_skill(e / sk / "b.zip", "nova", "n.txt");
}

enum class Fim { Normal, Abortar, Interrupcao, Sistema, Outro };
struct Resultado {
  Fim fim = Fim::Normal;
  std::string msg;
};

inline Resultado rodar(const fs::path& base, const std::optional<std::string>& v = "1.0") {
  Resultado r;
  try {
    copiar_para_raiz(base / "estagio", base / "raiz", v);
  } catch (const Abortar& e) {
    r = {Fim::Abortar, e.what()};
  } catch (const std::system_error& e) {
    r = {Fim::Sistema, e.what()};
  } catch (const Interrupcao&) {
    r.fim = Fim::Interrupcao;
  } catch (const std::exception& e) {
    r = {Fim::Outro, e.what()};
  }
  return r;
}

inline std::map<std::string, std::string> sem_pos_sucesso(std::map<std::string, std::string> m) {
  std::erase_if(m, [](const auto& kv) {
    return kv.first.starts_with(texto_tabela(tx::PASTA_SKILLS)) ||
           kv.first.starts_with(constantes().PREFIXO_ANTIGO);
  });
  return m;
}

inline std::string diferenca(const std::map<std::string, std::string>& a,
                             const std::map<std::string, std::string>& b) {
  std::string r;
  for (const auto& [k, v] : a)
    if (!b.count(k) || b.at(k) != v) r += "- " + k + ": " + v + "\n";
  for (const auto& [k, v] : b)
    if (!a.count(k) || a.at(k) != v) r += "+ " + k + ": " + v + "\n";
  return r;
}

// As skills são gravadas na hora (sem a hora do arquivo .zip): a hora delas não se compara.
inline std::map<std::string, std::string> sem_hora_skills(std::map<std::string, std::string> m) {
  for (auto& [k, v] : m)
    if (k.starts_with(texto_tabela(tx::PASTA_SKILLS) + "/") &&
        v.find(" arquivo ") != std::string::npos) {
      auto a = v.find(" arquivo ") + 9;
      v.erase(a, v.find(' ', a) - a);
    }
  return m;
}

// A pasta de trabalho guarda o diário e não é do produto: o que sobra nela é conferido à parte.
inline std::set<std::string> fora() {
  return {constantes().PASTA_BACKUP, constantes().PASTA_UPDATE};
}

inline std::map<std::string, std::string> sem_prefixo_antigo(std::map<std::string, std::string> m) {
  std::erase_if(m,
                [](const auto& kv) { return kv.first.starts_with(constantes().PREFIXO_ANTIGO); });
  return m;
}

// O que a próxima execução encontra: nem diário nem backup com nome provisório.
inline std::string sobras(const fs::path& raiz) {
  std::string r;
  if (fs::exists(arquivo_diario(raiz))) r += "diário; ";
  if (fs::exists(fs::path(arquivo_diario(raiz)) += ".novo")) r += "diário pela metade; ";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(raiz / constantes().PASTA_BACKUP, ec))
    if (backup_incompleto(e.path().filename().string()))
      r += "backup incompleto " + e.path().filename().string() + "; ";
  return r;
}

// Os arquivos da raiz (fora da pasta de backups) que dividem os bytes com outro nome: depois de
// um desfazer ou de uma recuperação, nenhum (uma edição no lugar mudaria o backup também).
inline std::vector<std::string> compartilhados(const fs::path& raiz) {
  std::vector<std::string> r;
  for (auto it = fs::recursive_directory_iterator(raiz); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path().filename() == constantes().PASTA_BACKUP) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && !it->is_symlink() && fs::hard_link_count(it->path()) > 1)
      r.push_back(it->path().lexically_relative(raiz).string());
  }
  return r;
}

}  // namespace trelm::teste
