// O arquivo do diário da transação: o formato (JSON de nomes seguido do SHA-256 do corpo), a
// gravação durável (gravação ao lado com fsync, depois fsync da pasta), a leitura que confere
// tudo antes de confiar e o descarte do backup de uma atualização desfeita.
#include "install/diario.h"

#include "core/arquivos.h"
#include "core/bytes_caminho.h"  // nomes que não são UTF-8 gravados e relidos byte a byte
#include "core/disco.h"          // fsync da pasta de trabalho
#include "core/formato.h"
#include "core/gravacao.h"  // gravação ao lado
#include "core/registro.h"  // log
#include "core/resumo.h"    // a conferência própria do arquivo
#include "core/tabela.h"
#include "core/unicode.h"  // nomes do diário escritos sem controles
#include "core/utilidades.h"

namespace trelm {

namespace {

constexpr const char* NOMES_FASE[] = {"backup", "substituicao", "limpeza", "desfazendo"};
constexpr int FORMATO = 2;
// A última linha do arquivo: "sha256 " e os 64 dígitos do resumo do corpo (o que vem antes dela).
constexpr std::string_view ROTULO_RESUMO = "sha256 ";

// Os três lugares onde o diário dá nomes.
struct Lugares {
  fs::path raiz, backups, streamlit;
  explicit Lugares(const fs::path& r)
      : raiz(r),
        backups(r / caminho_de(constantes().PASTA_BACKUP)),
        streamlit(r / caminho_de(texto_tabela(tx::PASTA_STREAMLIT))) {}
};

[[noreturn]] void danificado(std::string motivo) { throw DiarioDanificado(std::move(motivo)); }

std::string mostrado(const std::string& nome) { return sem_controles(legivel(nome)); }

// A cópia antiga de `item`: o prefixo e o nome dele, talvez com um sufixo (".1") quando o nome já
// estava tomado.
bool antigo_de(const std::string& item, const std::string& antigo) {
  return nome_simples(antigo) && antigo.starts_with(constantes().PREFIXO_ANTIGO + item);
}

// O nome de `p` quando ele está diretamente em `pasta`; a gravação só aceita esses.
std::string nome_em(const fs::path& pasta, const fs::path& p) {
  const std::string nome = texto_caminho(p.filename());
  if (p.parent_path().lexically_normal() != pasta.lexically_normal() || !nome_simples(nome))
    throw std::logic_error("caminho fora do seu lugar no diário: " + texto_caminho(p));
  return nome;
}

// Os nomes também são caminhos: um item da raiz pode ter bytes que não são UTF-8.
Json json_de_nome(const std::string& nome) { return json_de_caminho(caminho_de(nome)); }
std::string nome_de_json(const Json& j) { return texto_caminho(caminho_de_json(j)); }

std::string corpo_de(const Diario& d, const Lugares& l) {
  Json j = Json::object();
  j["formato"] = FORMATO;
  j["fase"] = NOMES_FASE[static_cast<int>(d.fase)];
  j["backup"] = d.backup ? json_de_nome(nome_em(l.backups, *d.backup)) : Json();
  Json criados = Json::array();
  for (const auto& item : d.criados) {
    if (!nome_simples(item)) throw std::logic_error("item inválido no diário: " + item);
    criados.push_back(json_de_nome(item));
  }
  j["criados"] = criados;
  Json subs = Json::array();
  for (const auto& [item, antigo] : d.substituidos) {
    const std::string nome = nome_em(l.raiz, antigo);
    if (!nome_simples(item) || !antigo_de(item, nome))
      throw std::logic_error("substituído inválido no diário: " + item);
    subs.push_back(Json::array({json_de_nome(item), json_de_nome(nome)}));
  }
  j["substituidos"] = subs;
  Json st = Json::array();
  for (const auto& [alvo, existia] : d.copiados_st)
    st.push_back(Json::array({json_de_nome(nome_em(l.streamlit, alvo)), existia}));
  j["copiados_st"] = st;
  return j.dump();
}

Fase fase_de(const Json& j) {
  if (!j.is_string()) danificado(texto_tabela(tx::DIARIO_SEM_FORMATO));
  const std::string fase = j.get<std::string>();
  for (int i = 0; i < 4; ++i)
    if (fase == NOMES_FASE[i]) return static_cast<Fase>(i);
  danificado(formatar_texto<tx::DIARIO_FASE_DESCONHECIDA>(mostrado(fase)));
}

// Um nome do diário, que tem de passar em `valido`; senão o diário está danificado.
template <class F>
std::string nome_conferido(const Json& j, F&& valido) {
  const std::string nome = nome_de_json(j);
  if (!valido(nome)) danificado(formatar_texto<tx::DIARIO_NOME_FORA>(mostrado(nome)));
  return nome;
}

// O corpo da forma atual: só nomes, juntados aqui à raiz onde o diário está.
Diario diario_de_nomes(const Json& j, const Lugares& l) {
  if (!j.is_object() || j.value("formato", Json()) != Json(FORMATO))
    danificado(texto_tabela(tx::DIARIO_SEM_FORMATO));
  Diario d;
  d.fase = fase_de(j.at("fase"));
  if (!j.at("backup").is_null())
    d.backup = l.backups / caminho_de(nome_conferido(j["backup"], nome_simples));
  for (const auto& c : j.at("criados")) d.criados.push_back(nome_conferido(c, nome_simples));
  for (const auto& s : j.at("substituidos")) {
    const std::string item = nome_conferido(s.at(0), nome_simples);
    const std::string antigo =
        nome_conferido(s.at(1), [&](const std::string& n) { return antigo_de(item, n); });
    d.substituidos.emplace_back(item, l.raiz / caminho_de(antigo));
  }
  for (const auto& s : j.at("copiados_st"))
    d.copiados_st.emplace_back(l.streamlit / caminho_de(nome_conferido(s.at(0), nome_simples)),
                               s.at(1).get<bool>());
  return d;
}

// Um caminho absoluto da forma anterior: vale só quando é um nome diretamente em `pasta`.
std::string nome_absoluto(const Json& j, const fs::path& pasta) {
  const fs::path p = caminho_de_json(j);
  const std::string nome = texto_caminho(p.filename());
  if (!p.is_absolute() || p.parent_path().lexically_normal() != pasta.lexically_normal() ||
      !nome_simples(nome))
    danificado(formatar_texto<tx::DIARIO_NOME_FORA>(mostrado(texto_caminho(p))));
  return nome;
}

// A forma anterior: os mesmos campos, com caminhos absolutos. Cada um tem de estar no seu lugar
// desta raiz; os de uma raiz que mudou de lugar (ou de outra raiz) não valem aqui.
Diario diario_absoluto(const Json& j, const Lugares& l) {
  if (!j.is_object()) danificado(texto_tabela(tx::DIARIO_SEM_FORMATO));
  Diario d;
  d.fase = fase_de(j.at("fase"));
  if (!j.at("backup").is_null())
    d.backup = l.backups / caminho_de(nome_absoluto(j["backup"], l.backups));
  for (const auto& c : j.at("criados")) d.criados.push_back(nome_conferido(c, nome_simples));
  for (const auto& s : j.at("substituidos")) {
    const std::string item = nome_conferido(s.at(0), nome_simples);
    const std::string antigo = nome_absoluto(s.at(1), l.raiz);
    if (!antigo_de(item, antigo))
      danificado(formatar_texto<tx::DIARIO_NOME_FORA>(mostrado(antigo)));
    d.substituidos.emplace_back(item, l.raiz / caminho_de(antigo));
  }
  for (const auto& s : j.at("copiados_st"))
    d.copiados_st.emplace_back(l.streamlit / caminho_de(nome_absoluto(s.at(0), l.streamlit)),
                               s.at(1).get<bool>());
  return d;
}

bool eh_hex(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

Diario diario_de(const std::string& conteudo, const Lugares& l) {
  // A forma atual termina com a linha do resumo; um arquivo cortado não a tem.
  std::string_view corpo, ultima;
  if (conteudo.ends_with('\n')) {
    const std::string_view sem_fim(conteudo.data(), conteudo.size() - 1);
    const std::size_t quebra = sem_fim.rfind('\n');
    if (quebra != std::string_view::npos) {
      corpo = sem_fim.substr(0, quebra);
      ultima = sem_fim.substr(quebra + 1);
    }
  }
  try {
    if (ultima.starts_with(ROTULO_RESUMO)) {
      const std::string_view resumo = ultima.substr(ROTULO_RESUMO.size());
      if (!eh_hex(resumo) || sha256_hex(corpo) != resumo)
        danificado(texto_tabela(tx::DIARIO_RESUMO_NAO_CONFERE));
      return diario_de_nomes(Json::parse(corpo), l);
    }
    Json j;
    try {
      j = Json::parse(conteudo);
    } catch (const Json::exception&) {
      danificado(texto_tabela(tx::DIARIO_RESUMO_NAO_CONFERE));
    }
    return diario_absoluto(j, l);
  } catch (const DiarioDanificado&) {
    throw;
  } catch (const std::exception&) {
    // Um campo que falta ou tem outro tipo, um caminho que não se lê.
    danificado(texto_tabela(tx::DIARIO_SEM_FORMATO));
  }
}

}  // namespace

bool nome_simples(std::string_view nome) {
  if (nome.empty() || nome == "." || nome == ".." || nome.find('/') != std::string_view::npos ||
      nome.find('\0') != std::string_view::npos)
    return false;
  return !eh_windows() || nome.find_first_of("\\:") == std::string_view::npos;
}

fs::path arquivo_diario(const fs::path& raiz) {
  return raiz / caminho_de(constantes().PASTA_UPDATE) / "transacao.json";
}

bool backup_incompleto(std::string_view nome) {
  return nome.starts_with(PREFIXO_BACKUP_INCOMPLETO);
}

bool descartar_backup_desfeito(const fs::path& bkp) {
  const fs::path prov = bkp.parent_path() / caminho_de(std::string(PREFIXO_BACKUP_INCOMPLETO) +
                                                       texto_caminho(bkp.filename()));
  try {
    if (op::existe(bkp)) {
      if (op::existe(prov)) remover(prov);
      renomear(bkp, prov);
      disco::sincronizar_pasta(bkp.parent_path());
    }
    remover(prov);
    return true;
  } catch (const std::exception& e) {
    log(formatar_texto<tx::BACKUP_DESFEITO_NAO_APAGADO>(op::texto_erro(e), texto_caminho(bkp)));
    return false;
  }
}

void gravar_diario(const fs::path& raiz, const Diario& d) {
  const fs::path arq = arquivo_diario(raiz);
  const std::string corpo = corpo_de(d, Lugares(raiz));
  op::criar_pastas(arq.parent_path());
  ArquivoProvisorio p(arq, ".novo", true);
  p.escrever(corpo + "\n" + std::string(ROTULO_RESUMO) + sha256_hex(corpo) + "\n");
  p.colocar_no_lugar();
  disco::sincronizar_pasta(arq.parent_path());
}

std::optional<Diario> ler_diario(const fs::path& raiz) {
  const std::optional<std::string> conteudo = diario_sistema::ler_confiavel(arquivo_diario(raiz));
  if (!conteudo) return std::nullopt;
  return diario_de(*conteudo, Lugares(raiz));
}

void apagar_diario(const fs::path& raiz) {
  const fs::path arq = arquivo_diario(raiz);
  remover(arq);
  disco::sincronizar_pasta(arq.parent_path());
}

}  // namespace trelm
