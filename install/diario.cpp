// O arquivo do diário da transação: o formato em JSON, a gravação durável (gravação ao lado com
// fsync, depois fsync da pasta), a leitura tolerante de um arquivo que não se entende e o descarte
// do backup de uma atualização desfeita.
#include "install/diario.h"

#include "core/arquivos.h"
#include "core/bytes_caminho.h"  // caminhos que não são UTF-8 gravados e relidos byte a byte
#include "core/disco.h"          // fsync da pasta de trabalho
#include "core/gravacao.h"       // gravação ao lado
#include "core/registro.h"       // log
#include "core/tabela.h"
#include "core/utilidades.h"

namespace trelm {

namespace {

constexpr const char* NOMES_FASE[] = {"backup", "substituicao", "limpeza", "desfazendo"};

// Os nomes dos itens também são caminhos: um item da raiz pode ter bytes que não são UTF-8.
Json json_de_item(const std::string& item) { return json_de_caminho(caminho_de(item)); }
std::string item_de_json(const Json& j) { return texto_caminho(caminho_de_json(j)); }

Json json_de(const Diario& d) {
  Json j = Json::object();
  j["fase"] = NOMES_FASE[static_cast<int>(d.fase)];
  j["backup"] = d.backup ? json_de_caminho(*d.backup) : Json();
  Json criados = Json::array();
  for (const auto& item : d.criados) criados.push_back(json_de_item(item));
  j["criados"] = criados;
  Json subs = Json::array();
  for (const auto& [item, antigo] : d.substituidos)
    subs.push_back(Json::array({json_de_item(item), json_de_caminho(antigo)}));
  j["substituidos"] = subs;
  Json st = Json::array();
  for (const auto& [alvo, existia] : d.copiados_st)
    st.push_back(Json::array({json_de_caminho(alvo), existia}));
  j["copiados_st"] = st;
  return j;
}

Diario diario_de(const Json& j) {
  Diario d;
  const std::string fase = j.at("fase").get<std::string>();
  bool achou = false;
  for (int i = 0; i < 4; ++i)
    if (fase == NOMES_FASE[i]) {
      d.fase = static_cast<Fase>(i);
      achou = true;
    }
  if (!achou) throw std::runtime_error("fase desconhecida: " + fase);
  if (!j.at("backup").is_null()) d.backup = caminho_de_json(j["backup"]);
  for (const auto& c : j.at("criados")) d.criados.push_back(item_de_json(c));
  for (const auto& s : j.at("substituidos"))
    d.substituidos.emplace_back(item_de_json(s.at(0)), caminho_de_json(s.at(1)));
  for (const auto& s : j.at("copiados_st"))
    d.copiados_st.emplace_back(caminho_de_json(s.at(0)), s.at(1).get<bool>());
  return d;
}

}  // namespace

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
    log("O backup da atualização desfeita não pôde ser apagado (" + op::texto_erro(e) +
        "); a próxima execução tenta de novo: " + texto_caminho(bkp));
    return false;
  }
}

void gravar_diario(const fs::path& raiz, const Diario& d) {
  const fs::path arq = arquivo_diario(raiz);
  op::criar_pastas(arq.parent_path());
  ArquivoProvisorio p(arq, ".novo", false);
  p.escrever(json_de(d).dump());
  p.colocar_no_lugar();
  disco::sincronizar_pasta(arq.parent_path());
}

std::optional<Diario> ler_diario(const fs::path& raiz) {
  const fs::path arq = arquivo_diario(raiz);
  if (!op::existe(arq)) return std::nullopt;
  try {
    return diario_de(ler_json(arq));
  } catch (const std::exception&) {
    // A troca é atômica: um arquivo ilegível não foi escrito por esta transação.
    return std::nullopt;
  }
}

void apagar_diario(const fs::path& raiz) {
  const fs::path arq = arquivo_diario(raiz);
  remover(arq);
  disco::sincronizar_pasta(arq.parent_path());
}

}  // namespace trelm
