// Skills: nome da pasta pelo descritor, arquivos .zip em ordem, backup da skill substituída,
// entradas hostis recusadas e o registro JSON gravado como combinado.
#include <zip.h>

#include "tests/install/transacao_util.h"
#include "core/tabela.h"
#include "core/formato.h"

namespace trelm::teste {
namespace {

using Entradas =
    std::vector<std::pair<std::string, std::string>>;  // nome -> conteúdo ("/" no fim: pasta)

// The ASSERT macros only return from this helper, so a failure here marks the test as failed but
// the caller carries on. Files get no entry for their parent folders: "y/sub/f" alone leaves "y/"
// out of the archive.
void criar_zip(const fs::path& p, const Entradas& entradas) {
  fs::create_directories(p.parent_path());
  int erro = 0;
  zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &erro);
  ASSERT_NE(z, nullptr);
  for (const auto& [nome, dados] : entradas) {
    if (nome.ends_with('/')) {
      ASSERT_GE(zip_dir_add(z, nome.c_str(), ZIP_FL_ENC_UTF_8), 0) << nome;
      continue;
    }
    // The final 0 leaves the buffer owned by the caller. libzip reads it only at zip_close, so the
    // strings in entradas must stay alive until then.
    zip_source_t* s = zip_source_buffer(z, dados.data(), dados.size(), 0);
    ASSERT_GE(zip_file_add(z, nome.c_str(), s, ZIP_FL_ENC_UTF_8), 0) << nome;
  }
  ASSERT_EQ(zip_close(z), 0);
}

// The name goes in raw, so quotes passed by a caller become part of the header: "'Minha Skill'"
// tests quote removal too.
std::string descritor(const std::string& nome) { return "---\nname: " + nome + "\n---\ncorpo\n"; }

class Skills : public TesteRaiz {
 protected:
  fs::path pacote() const { return tmp / "pacote"; }
  fs::path raiz() const { return tmp / "raiz"; }
  fs::path zips() const { return pacote() / texto_tabela(tx::PASTA_SKILLS); }
  fs::path skills() const { return raiz() / texto_tabela(tx::PASTA_SKILLS); }
  fs::path registro() const { return skills() / texto_tabela(tx::ARQUIVO_REGISTRO_SKILLS); }
  // pasta_bkp de teste: conta as chamadas e cria a pasta na primeira.
  int chamadas_bkp = 0;
  // The lambda captures this and must not outlive the fixture. Repeated calls return the same
  // folder, and only the counter tells them apart.
  PastaBkp bkp() {
    return [this] {
      ++chamadas_bkp;
      fs::create_directories(tmp / "bkp");
      return tmp / "bkp";
    };
  }
  // Expected JSON value of a newly registered skill, starting right after the key and ending
  // without comma or line break, so that tests can join several of them.
  std::string membro_novo() const {
    return "{\n    \"" + texto_tabela(tx::CHAVE_SKILL_ATIVA) + "\": true,\n    \"" +
           texto_tabela(tx::CHAVE_SKILL_ORIGENS) + "\": [\n      \"" +
           texto_tabela(tx::ORIGEM_SKILL_PACOTE) + "\"\n    ]\n  }";
  }
};

// The name is lowercased, other characters become hyphens (the two bytes of "ã" give just one),
// and the ends are trimmed. The cut to 64 comes after the trim: 63 letters plus " b" keep the
// hyphen as character 64. A default that reduces to nothing is returned untouched, as "***" shows.
TEST(NomeSkill, DoCabecalhoOuDoPadrao) {
  const std::string a70(70, 'a');
  struct {
    std::string texto, padrao, esperado;
  } casos[] = {
      {"---\nname: \"Minha Skill\"\n---\n", "p", "minha-skill"},
      {"---\r\nNAME: 'ÁÉ Ok'\r\n---\r\n", "p", "ok"},
      {"---\nname: um\nname: dois\n---", "p", "um"},
      {"---\ntitle: x\n---", "Pasta X", "pasta-x"},
      {"sem cabeçalho", "--Pasta_1--", "pasta_1"},
      {"x\n---\nname: a\n---", "fallback", "fallback"},
      {"", "***", "***"},
      {"---\nname: " + a70 + "\n---", "p", std::string(64, 'a')},
      {"---\nname: " + std::string(63, 'a') + " b\n---", "p", std::string(63, 'a') + "-"},
      {"---\nname: 'São Paulo'\n---", "p", "s-o-paulo"},
  };
  for (const auto& c : casos) EXPECT_EQ(_nome_skill(c.texto, c.padrao), c.esperado) << c.texto;
}

TEST_F(Skills, SemArquivosNaoTocaNaRaiz) {
  _nome_skill("", "");
  // Here the package has no skills folder at all; the second call finds the folder, but no file
  // whose extension is exactly .zip. Each call prints the notice once, hence the 2 below.
  instalar_skills(pacote(), raiz(), bkp());
  grava(zips() / "leia.txt", "x");
  grava(zips() / "B.ZIPX", "x");
  instalar_skills(pacote(), raiz(), bkp());
  EXPECT_EQ(contar(con.saida, texto_tabela(tx::SEM_SKILLS)), 2u);
  EXPECT_FALSE(fs::exists(skills()));
}

TEST_F(Skills, InstalaEmOrdemFazBackupERegistra) {
  // a.ZIP: duas raízes (uma sem cabeçalho de nome) e uma que não conta; b.zip: descritor no
  // topo; c.zip: sem descritor.
  criar_zip(zips() / "a.ZIP", {{"x/", ""},
                               {"x/SKILL.md", "sem cabeçalho"},
                               {"x/dados/1.txt", "um"},
                               {"y/sub/SKILL.md", descritor("Ótima")},
                               {"y/sub/f", "y"},
                               {"__MACOSX/z/SKILL.md", "não é raiz"},
                               {"vazia/", ""}});
  criar_zip(zips() / "b.zip", {{"SKILL.md", descritor("'Minha Skill'")}, {"pasta/arq", "b"}});
  criar_zip(zips() / "c.zip", {{"leia.txt", "nada"}});
  grava(skills() / "minha-skill/velho.txt", "da versão anterior");
  // "x" is already registered as inactive and is also installed by a.ZIP: its member must survive
  // as the user left it, not be reset to active.
  grava(registro(), "{\n  \"x\": {\"ativa\": false, \"outra\": 1},\n  \"ação\": 2\n}");

  instalar_skills(pacote(), raiz(), bkp());

  // Without a name in the header, the skill takes the name of the folder that holds its SKILL.md.
  EXPECT_EQ(le(skills() / "x/SKILL.md"), "sem cabeçalho");
  EXPECT_EQ(le(skills() / "x/dados/1.txt"), "um");
  EXPECT_EQ(le(skills() / "tima/f"), "y");  // "Ótima": o Ó vira hífen e sai das pontas
  EXPECT_EQ(le(skills() / "minha-skill/pasta/arq"), "b");
  // Replacement is whole, not a merge: files of the earlier version disappear from the installed
  // folder and remain only in the backup.
  EXPECT_FALSE(fs::exists(skills() / "minha-skill/velho.txt"));
  EXPECT_EQ(le(tmp / "bkp" / texto_tabela(tx::PASTA_SKILLS) / "minha-skill/velho.txt"),
            "da versão anterior");
  // Only minha-skill existed before, and the backup folder is requested only when there is
  // something to keep.
  EXPECT_EQ(chamadas_bkp, 1);
  EXPECT_FALSE(fs::exists(skills() / "x/vazia"));
  // An archive without a descriptor earns a notice and does not stop the others.
  EXPECT_NE(con.saida.find(formatar_texto<tx::ARQUIVO_SEM_SKILL>("c.zip")), std::string::npos);
  EXPECT_NE(con.saida.find(formatar_texto<tx::SKILLS_INSTALADAS>(3, "x, tima, minha-skill")),
            std::string::npos)
      << con.saida;
  // Membros lidos na ordem, intactos; os novos depois; sem escapes nem quebra final.
  EXPECT_EQ(le(registro()),
            "{\n  \"x\": {\n    \"ativa\": false,\n    \"outra\": 1\n  },\n"
            "  \"ação\": 2,\n  \"tima\": " +
                membro_novo() + ",\n  \"minha-skill\": " + membro_novo() + "\n}");
}

TEST_F(Skills, MesmaSkillEmDoisArquivosGuardaOBackupDeAntes) {
  criar_zip(zips() / "1.zip", {{"s/SKILL.md", descritor("S")}, {"s/v", "primeiro"}});
  criar_zip(zips() / "2.zip", {{"s/SKILL.md", descritor("S")}, {"s/v", "segundo"}});
  grava(registro(), "isto não é JSON");
  instalar_skills(pacote(), raiz(), bkp());
  EXPECT_EQ(le(skills() / "s/v"), "segundo");
  EXPECT_EQ(le(tmp / "bkp" / texto_tabela(tx::PASTA_SKILLS) / "s/v"),
            "primeiro");  // era nova: a 1ª versão
  // The total counts installations, not distinct names, so the same skill appears twice here but
  // has a single member in the registry.
  EXPECT_NE(con.saida.find(formatar_texto<tx::SKILLS_INSTALADAS>(2, "s, s")), std::string::npos);
  // A registry that cannot be parsed is treated as empty and rewritten, without failing the
  // installation.
  EXPECT_EQ(le(registro()), "{\n  \"s\": " + membro_novo() + "\n}");
}

TEST_F(Skills, EntradasHostisNaoSaemDaPastaDaSkill) {
  const fs::path fora = tmp / "fora";
  fs::create_directories(fora);
  // A skill já instalada tem um link para fora: ela é substituída inteira, o link vai junto.
  fs::create_directories(skills() / "h");
  fs::create_directory_symlink(fora, skills() / "h/lnk");
  // If ".." were resolved, the second and third entries would land beside the skill, as x and y in
  // the skills folder; both places are checked below.
  criar_zip(zips() / "h.zip", {{"h/SKILL.md", descritor("h")},
                               {"h/../x", "sobe"},
                               {"h/a/../../y", "sobe"},
                               {"h/lnk/z", "pelo link"},
                               {"h/.", "a própria pasta"},
                               {"h/x/..", "a própria pasta"},
                               {"h/ok.txt", "fica"}});
  criar_zip(zips() / "t.zip", {{"SKILL.md", descritor("t")},
                               {"/abs_trelm_teste", "absoluto"},
                               {"../../../fora/w", "sobe"},
                               {"a\\..\\..\\..\\fora\\v", "barras invertidas"}});
  auto fora_antes = retrato(fora);
  instalar_skills(pacote(), raiz(), bkp());
  // The link pointed here, so an extraction that wrote "h/lnk/z" through it would show up as a
  // difference.
  EXPECT_EQ(retrato(fora), fora_antes);
  EXPECT_FALSE(fs::exists("/abs_trelm_teste"));
  EXPECT_FALSE(fs::exists(skills() / "x") || fs::exists(skills() / "y"));
  EXPECT_EQ(le(skills() / "h/ok.txt"), "fica");
  EXPECT_EQ(le(skills() / "h/lnk/z"), "pelo link");  // agora uma pasta de verdade
  EXPECT_FALSE(fs::is_symlink(skills() / "h/lnk"));
  // Refused entries are skipped one by one; the rest of the same archive is still installed.
  EXPECT_TRUE(fs::exists(skills() / "t/SKILL.md"));
  // Por fora da pasta de skills só o backup (com o link como estava: links são seguidos).
  EXPECT_TRUE(fs::exists(tmp / "bkp" / texto_tabela(tx::PASTA_SKILLS) / "h"));
}

TEST_F(Skills, NomeQueNaoEhUmComponenteNaoGanhaPasta) {
  criar_zip(zips() / "...zip", {{"SKILL.md", "sem cabeçalho"}, {"f", "?"}});  // padrão ".."
  criar_zip(zips() / "ok.zip", {{"SKILL.md", "sem cabeçalho"}, {"f", "ok"}});
  instalar_skills(pacote(), raiz(), bkp());
  EXPECT_EQ(le(skills() / "ok/f"), "ok");
  // Joining ".." to the skills folder would place f one level up, in its parent; an empty or "."
  // name would place it directly in the skills folder.
  EXPECT_FALSE(fs::exists(raiz() / "f") || fs::exists(skills() / "f"));
  EXPECT_NE(con.saida.find(formatar_texto<tx::SKILLS_INSTALADAS>(1, "ok")), std::string::npos);
}

// A first run without faults records the call numbers of the registry write; the loop then repeats
// the installation, failing at each of those numbers in both modes: four operations, eight runs.
TEST_F(Skills, FalhaAoGravarORegistroDeixaOAnteriorInteiro) {
  criar_zip(zips() / "a.zip", {{"SKILL.md", descritor("a")}, {"f", "1"}});
  const std::string antes = "{\n  \"velha\": {\"ativa\": false}\n}";
  const fs::path provisorio = registro().string() + texto_tabela(tx::SUFIXO_PROVISORIO);
  // As operações da gravação do registro: as que tocam o provisório dele.
  std::vector<long> do_registro;
  std::vector<std::string> operacoes;
  grava(registro(), antes);
  falhas::definir_observador([&](long k, std::string_view op, const fs::path& p) {
    if (p == provisorio) {
      do_registro.push_back(k);
      operacoes.emplace_back(op);
    }
  });
  instalar_skills(pacote(), raiz(), bkp());
  // The observer must go before the loop: it appends to do_registro, and growing that vector while
  // it is being iterated would invalidate the iterators.
  falhas::definir_observador({});
  const std::string depois = le(registro());
  // If the installation left the registry unchanged, finding the old text after a failure would
  // prove nothing.
  ASSERT_NE(depois, antes);
  // The rename comes last, after writing and closing, so the old registry stays in place under its
  // name until the new one is complete.
  EXPECT_EQ(operacoes,
            (std::vector<std::string>{"criar_provisorio", "escrever", "fechar", "renomear"}));
  for (long k : do_registro)
    for (auto modo : {falhas::Falha::Sistema, falhas::Falha::Interrupcao}) {
      SCOPED_TRACE(std::to_string(k));
      // The recorded numbers point to the same operations only if every run starts from the same
      // state, so the skill is removed and the old registry put back.
      fs::remove_all(skills());
      grava(registro(), antes);
      falhas::armar(k, modo);
      if (modo == falhas::Falha::Sistema)
        EXPECT_THROW(instalar_skills(pacote(), raiz(), bkp()), fs::filesystem_error);
      else
        EXPECT_THROW(instalar_skills(pacote(), raiz(), bkp()), Interrupcao);
      // Disarmed before the checks, which also work with files.
      falhas::zerar();
      EXPECT_EQ(le(registro()), antes);
      EXPECT_FALSE(fs::exists(provisorio));
      EXPECT_EQ(le(skills() / "a/f"), "1");  // a skill já estava extraída
    }
}

// Archives are handled in name order and the registry is written only after the last one. The
// broken second archive therefore leaves "um" installed but unregistered, and the third is never
// reached.
TEST_F(Skills, ArquivoCorrompidoParaSemGravarORegistro) {
  criar_zip(zips() / "1.zip", {{"SKILL.md", descritor("um")}, {"f", "1"}});
  grava(zips() / "2.zip", "isto não é um zip");
  criar_zip(zips() / "3.zip", {{"SKILL.md", descritor("tres")}});
  EXPECT_THROW(instalar_skills(pacote(), raiz(), bkp()), std::exception);
  EXPECT_EQ(le(skills() / "um/f"), "1");
  EXPECT_FALSE(fs::exists(skills() / "tres"));
  EXPECT_FALSE(fs::exists(registro()));
}

}  // namespace
}  // namespace trelm::teste
