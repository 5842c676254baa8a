// O interpretador que vai rodar o produto: o informado, o do ambiente virtual da raiz (usado ou
// criado) ou o do próprio instalador; e o pacote cryptography de que o script de extração precisa.
#include "core/arquivos.h"  // texto_erro
#include "install/pacote.h"
#include "install/transacao.h"  // remover
#include "core/tabela.h"
#include "core/formato.h"
#include "core/unicode.h"
#include "core/console.h"
#include "core/registro.h"
#include "core/processos.h"
#include "core/utilidades.h"
#include "core/bytes_caminho.h"  // eh_utf8: o venv do Python recusa caminhos que não são UTF-8
#include "core/confianca.h"      // como root, só roda um interpretador que nenhuma conta troca

namespace trelm {
namespace {

bool eh_arquivo(const std::string& p) {
  std::error_code ec;
  return fs::is_regular_file(caminho_de(p), ec);
}

// Uma pasta feita pelo módulo venv: o pyvenv.cfg diz qual Python a criou. Só uma assim pode ser
// apagada e refeita; qualquer outra pasta com o nome do ambiente é do usuário.
bool eh_ambiente(const fs::path& venv) {
  std::error_code ec;
  return fs::is_regular_file(venv / caminho_de(texto_tabela(tx::ARQUIVO_PYVENV)), ec);
}

// O fim da cadeia de links do interpretador, quando ela não leva a um arquivo (o Python para o
// qual o ambiente aponta foi removido ou trocado de versão): criar por cima não conserta, o venv
// mantém o link que já existe.
std::optional<std::string> link_quebrado(const std::string& vpy) {
  std::error_code ec;
  fs::path alvo = caminho_de(vpy);
  if (!fs::is_symlink(fs::symlink_status(alvo, ec)) || fs::is_regular_file(alvo, ec))
    return std::nullopt;
  for (int saltos = 0; saltos < 40 && fs::is_symlink(fs::symlink_status(alvo, ec)); ++saltos) {
    const fs::path proximo = fs::read_symlink(alvo, ec);
    if (ec) break;
    alvo = proximo.is_absolute() ? proximo : alvo.parent_path() / proximo;
  }
  return texto_caminho(alvo.lexically_normal());
}

// O comando que recria o ambiente à mão, para quando o instalador não o apaga.
std::string comando_recriar(const fs::path& venv, const std::string& py) {
  const std::string v = texto_caminho(venv);
  const std::string criar =
      formatar_texto<tx::COMANDO_CRIAR_VENV>(py, texto_tabela(tx::PASTA_VENV), v);
  return eh_windows() ? formatar_texto<tx::COMANDO_RECRIAR_VENV_WINDOWS>(v, criar)
                      : formatar_texto<tx::COMANDO_RECRIAR_VENV_POSIX>(v, criar);
}

// Um ambiente virtual que existe mas não serve (o link do interpretador quebrado, outra versão):
// a criação por cima dele não o conserta. Apagar a pasta só com um sim de quem roda: o padrão é
// não, e sem ele a execução para com o comando que o recria.
void recriar_ou_parar(const fs::path& venv, const std::string& motivo) {
  const InterpretadorAtual& eu = interpretador_atual();
  const std::string comando = comando_recriar(venv, eu.caminho);
  log(motivo);
  if (!sim_nao(formatar_texto<tx::PERGUNTA_RECRIAR_VENV>(texto_caminho(venv), eu.caminho), false))
    throw Abortar(formatar_texto<tx::VENV_RECRIAR_A_MAO>(motivo, comando));
  // Pelas pastas abertas, sem seguir links: um link posto no lugar de uma pasta do ambiente sai
  // ele mesmo.
  try {
    remover(venv, 1);
  } catch (const std::exception& e) {
    throw Abortar(
        formatar_texto<tx::VENV_NAO_APAGADO>(texto_caminho(venv), op::texto_erro(e), comando));
  }
}

}  // namespace

std::string python_do_venv(const fs::path& pasta) {
  if (eh_windows())
    return texto_caminho(pasta / caminho_de(texto_tabela(tx::VENV_PASTA_WINDOWS)) /
                         caminho_de(texto_tabela(tx::VENV_PYTHON_WINDOWS)));
  return texto_caminho(pasta / caminho_de(texto_tabela(tx::VENV_PASTA_POSIX)) /
                       caminho_de(texto_tabela(tx::VENV_PYTHON_POSIX)));
}

std::string versao_python(const std::string& py) {
  return aparar(saida({py, "-c", texto_tabela(tx::PROGRAMA_VERSAO)}));
}

void conferir_python(const std::string& py) {
  const InterpretadorAtual& eu = interpretador_atual();
  const std::string esperado = formatar_texto<tx::VERSAO_ESPERADA>(eu.maior, eu.menor);
  const std::string v = versao_python(py);
  if (v.empty()) throw Abortar(formatar_texto<tx::PYTHON_SEM_VERSAO>(py));
  if (v != esperado) throw Abortar(formatar_texto<tx::PYTHON_VERSAO_ERRADA>(py, v, esperado));
}

bool modulo_disponivel(const std::string& py, const std::string& modulo) {
  Pedido p;
  p.cmd = {py, "-I", "-c", texto_tabela(tx::PROGRAMA_IMPORTAR) + modulo};
  p.entrada = Fluxo::Nulo;
  p.saida = Fluxo::Nulo;
  p.erros = Fluxo::Nulo;
  const Resultado r = rodar(p);
  return !r.erro_inicio && r.codigo == 0;
}

std::string escolher_python(const fs::path& raiz, const std::optional<std::string>& informado) {
  if (informado && !informado->empty()) {
    std::error_code ec;
    fs::path a = fs::absolute(caminho_de(*informado), ec);
    const std::string py = texto_caminho((ec ? caminho_de(*informado) : a).lexically_normal());
    confianca::exigir(caminho_de(py), raiz);
    conferir_python(py);
    log(formatar_texto<tx::PYTHON_INFORMADO>(py));
    return py;
  }

  const InterpretadorAtual& eu = interpretador_atual();
  const fs::path venv = raiz / caminho_de(texto_tabela(tx::PASTA_VENV));
  const std::string vpy = python_do_venv(venv);
  const std::string esperado = formatar_texto<tx::VERSAO_ESPERADA>(eu.maior, eu.menor);
  bool criar = false;
  if (eh_arquivo(vpy)) {
    if (sim_nao(formatar_texto<tx::USAR_VENV>(texto_caminho(venv)), true)) {
      confianca::exigir(caminho_de(vpy), raiz);
      const std::string v = versao_python(vpy);
      if (v == esperado) {
        log(formatar_texto<tx::PYTHON_DO_VENV>(vpy));
        return vpy;
      }
      if (!eh_ambiente(venv))  // uma pasta que não é de um venv: recusada, nunca apagada
        throw Abortar(v.empty() ? formatar_texto<tx::PYTHON_SEM_VERSAO>(vpy)
                                : formatar_texto<tx::PYTHON_VERSAO_ERRADA>(vpy, v, esperado));
      recriar_ou_parar(
          venv, v.empty()
                    ? formatar_texto<tx::VENV_NAO_FUNCIONA>(texto_caminho(venv), vpy)
                    : formatar_texto<tx::VENV_OUTRA_VERSAO>(texto_caminho(venv), v, esperado));
      criar = true;
    }
  } else if (auto alvo = eh_ambiente(venv) ? link_quebrado(vpy) : std::nullopt) {
    recriar_ou_parar(venv, formatar_texto<tx::VENV_LINK_QUEBRADO>(texto_caminho(venv), vpy, *alvo));
    criar = true;
  } else {
    // Sem pasta, ou uma pasta sem o interpretador: o ambiente é criado nela, e o que mais ela
    // tiver fica.
    criar = sim_nao(formatar_texto<tx::CRIAR_VENV>(texto_caminho(venv)), true);
  }
  if (criar) {
    log(formatar_texto<tx::CRIANDO_VENV>(texto_caminho(venv)));
    confianca::exigir(caminho_de(eu.caminho), raiz);
    const int rc = executar({eu.caminho, "-m", texto_tabela(tx::PASTA_VENV), texto_caminho(venv)});
    if (rc == 0 && eh_arquivo(vpy)) {
      confianca::exigir(caminho_de(vpy), raiz);
      // O ambiente novo foi feito pelo próprio interpretador de referência: dispensa conferência.
      if (executar({vpy, "-m", texto_tabela(tx::MODULO_PIP), texto_tabela(tx::PALAVRA_INSTALL),
                    texto_tabela(tx::OPCAO_UPGRADE), texto_tabela(tx::MODULO_PIP)}) != 0)
        log(texto_tabela(tx::PIP_NAO_ATUALIZADO));
      log(formatar_texto<tx::PYTHON_DO_VENV>(vpy));
      return vpy;
    }
    log(formatar_texto<tx::VENV_FALHOU>(rc));
    if (!eh_utf8(texto_caminho(venv)))
      log(formatar_texto<tx::DICA_VENV_CAMINHO_NAO_UTF8>(texto_caminho(venv)));
    else if (!eh_windows())
      log(formatar_texto<tx::DICA_VENV>(eu.maior, eu.menor));
    if (!sim_nao(formatar_texto<tx::USAR_PYTHON_ATUAL>(eu.caminho), false))
      throw Abortar(texto_tabela(tx::SEM_INTERPRETADOR));
  }
  confianca::exigir(caminho_de(eu.caminho), raiz);
  log(formatar_texto<tx::PYTHON_ATUAL>(eu.caminho));
  return eu.caminho;
}

namespace {

// O que se sabe, pelas últimas linhas do pip, de por que ele falhou.
std::string causa_da_falha_do_pip(const Execucao& e) {
  std::string saida;
  for (const auto& l : e.ultimas) saida += l + "\n";
  if (Regex(texto_tabela(tx::PADRAO_SEM_PIP)).buscar(saida)) return texto_tabela(tx::CAUSA_SEM_PIP);
  if (Regex(texto_tabela(tx::PADRAO_SEM_INDICE)).buscar(saida))
    return texto_tabela(tx::CAUSA_SEM_INDICE);
  if (e.ultimas.empty()) return formatar_texto<tx::CAUSA_PIP_CODIGO>(e.codigo);
  return formatar_texto<tx::CAUSA_PIP_LINHA>(e.codigo, aparar(e.ultimas.back()));
}

}  // namespace

void garantir_cryptography(const std::string& py) {
  const std::string& pacote = texto_tabela(tx::PACOTE_CRYPTOGRAPHY);
  if (modulo_disponivel(py, pacote)) return;
  log(texto_tabela(tx::INSTALANDO_CRYPTOGRAPHY));
  const Comando cmd{py, "-m", texto_tabela(tx::MODULO_PIP), texto_tabela(tx::PALAVRA_INSTALL),
                    pacote};
  const Execucao e = executar_com_cauda(cmd);
  if (e.codigo == 0 && modulo_disponivel(py, pacote)) return;
  registrar_fim(cmd, e);
  // Quem já está no ambiente virtual (o recomendado) precisa da causa e do comando, não do
  // conselho de usar um.
  if (const auto venv = ambiente_virtual_de(py)) {
    const std::string causa =
        e.codigo == 0 ? texto_tabela(tx::CAUSA_NAO_IMPORTA) : causa_da_falha_do_pip(e);
    std::string msg = formatar_texto<tx::CRYPTOGRAPHY_NO_VENV>(texto_caminho(*venv), causa,
                                                               comando_para_mostrar(cmd));
    if (!eh_windows() && causa == texto_tabela(tx::CAUSA_SEM_INDICE))
      msg += " " + formatar_texto<tx::DICA_CRYPTOGRAPHY_SISTEMA>(interpretador_atual().caminho,
                                                                 texto_caminho(*venv));
    throw Abortar(msg);
  }
  throw Abortar(formatar(
      "Não foi possível instalar o pacote cryptography em %s. Use um venv (recomendado) ou "
      "instale-o manualmente e rode o instalar.py de novo.",
      {py}));
}

}  // namespace trelm
