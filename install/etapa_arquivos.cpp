// A etapa dos arquivos: o script embutido abre e extrai o pacote no estágio, o estágio é validado,
// a versão comparada com a instalada e a transação da raiz faz a cópia. O estágio sai no fim.
#include "install/pacote.h"
#include "install/transacao.h"  // copiar_para_raiz
#include "core/json.h"
#include "core/tabela.h"
#include "core/formato.h"
#include "core/console.h"
#include "core/registro.h"
#include "core/processos.h"
#include "core/utilidades.h"

namespace trelm {
namespace {

std::string texto_de_json(const Json& j) { return verdade(j) ? texto_de(valor_de(j)) : ""; }

// Apaga o estágio ao sair do escopo, também numa interrupção; nenhum erro é relatado.
struct LimpaEstagio {
  fs::path estagio;
  ~LimpaEstagio() {
    std::error_code ec;
    if (fs::is_directory(estagio, ec)) fs::remove_all(estagio, ec);
  }
};

// Um pacote que o script recusou pelo próprio arquivo (cortado, adulterado, de outra chave), num
// dos lugares em que o instalador o acha sozinho, é posto de lado: senão toda execução seguinte o
// escolheria de novo e falharia igual. Um pacote informado em outro lugar fica onde o usuário o
// pôs.
std::string por_de_lado_se_ruim(const Json& r, const std::string& pacote, const fs::path& raiz,
                                std::string mensagem) {
  if (!verdade(membro(r, texto_tabela(tx::CHAVE_PACOTE_RUIM)))) return mensagem;
  const fs::path p = caminho_de(pacote).lexically_normal();
  bool candidato = false;
  for (const fs::path& c : candidatos_pacote(raiz))
    candidato = candidato || c.lexically_normal() == p;
  if (!candidato) return mensagem;
  fs::path lado = p;
  lado += texto_tabela(tx::SUFIXO_RECUSADO);
  std::error_code ec;
  fs::rename(p, lado, ec);
  if (ec)
    return formatar_texto<tx::PACOTE_NAO_POSTO_DE_LADO>(mensagem, texto_caminho(p), ec.message());
  return formatar_texto<tx::PACOTE_POSTO_DE_LADO>(mensagem, texto_caminho(lado));
}

}  // namespace

Json instalar_arquivos(const std::string& py, const std::string& pacote, const fs::path& raiz,
                       const Json& man_local) {
  const fs::path estagio =
      raiz / caminho_de(constantes().PASTA_UPDATE) / caminho_de(constantes().PASTA_ESTAGIO);
  log(formatar_texto<tx::EXTRAINDO_PACOTE>(texto_caminho(estagio)));
  Json dados = Json::object();
  dados[texto_tabela(tx::PEDIDO_PACOTE)] = pacote;
  dados[texto_tabela(tx::PEDIDO_ESTAGIO)] = texto_caminho(estagio);
  const Json r = chamar_helper(py, constantes().HELPER_EXTRAIR, dados, raiz, _chave_pacote());

  const LimpaEstagio limpeza{estagio};
  if (!verdade(membro(r, "ok")))
    throw Abortar(por_de_lado_se_ruim(r, pacote, raiz,
                                      formatar_texto<tx::EXTRACAO_FALHOU>(
                                          valor_de(membro(r, texto_tabela(tx::CHAVE_MENSAGEM))))));
  Json man = membro(r, texto_tabela(tx::CHAVE_MANIFESTO));
  if (!man.is_object()) man = Json::object();

  validar_estagio(estagio, versao_python(py));

  const Json vn = membro(man, texto_tabela(tx::CHAVE_VERSAO));
  const std::string v_novo = vn.is_null() ? "?" : texto_de(valor_de(vn));
  const bool instalado = man_local.is_object() && !man_local.empty();
  std::optional<std::string> v_atual;
  if (instalado) {
    const Json va = membro(man_local, texto_tabela(tx::CHAVE_VERSAO));
    if (!va.is_null()) v_atual = texto_de(valor_de(va));
  }

  const Json contagem = membro(r, texto_tabela(tx::CHAVE_CONTAGEM));
  log(formatar_texto<tx::PACOTE_EXTRAIDO>(v_novo,
                                          verdade(contagem) ? valor_de(contagem) : Valor(0)));

  if (instalado) {
    log(formatar_texto<tx::VERSAO_INSTALADA>(v_atual && !v_atual->empty() ? *v_atual
                                                                          : std::string("?")));
    const Json va = membro(man_local, texto_tabela(tx::CHAVE_VERSAO));
    if (versao_tupla(v_novo) < versao_tupla(texto_de_json(va)) &&
        !sim_nao(texto_tabela(tx::CONFIRMAR_DOWNGRADE), false))
      throw Abortar(texto_tabela(tx::DOWNGRADE_RECUSADO));
  }

  copiar_para_raiz(estagio, raiz, v_atual);
  log(formatar_texto<tx::ARQUIVOS_INSTALADOS>(v_novo, texto_caminho(raiz)));
  return man;
}

}  // namespace trelm
