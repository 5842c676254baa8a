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

// O comando que recria o ambiente à mão, para quando o instalador não pode perguntar.
std::string comando_recriar(const fs::path& venv, const std::string& py) {
  const std::string v = texto_caminho(venv);
  const std::string criar = "\"" + py + "\" -m " + texto_tabela(tx::PASTA_VENV) + " \"" + v + "\"";
  return eh_windows() ? "rmdir /s /q \"" + v + "\" && " + criar
                      : "rm -rf \"" + v + "\" && " + criar;
}

// Um ambiente que existe mas não serve (o interpretador sumiu ou é de outra versão): a criação
// por cima dele falharia. Recriado só com a concordância de quem roda; sem ninguém para
// perguntar, a execução para com o comando que o recria.
void recriar_ou_parar(const fs::path& venv, const std::string& motivo) {
  const InterpretadorAtual& eu = interpretador_atual();
  const std::string comando = comando_recriar(venv, eu.caminho);
  log(motivo);
  if (estado().nao_interativo ||
      !sim_nao("Apagar esse ambiente virtual e criá-lo de novo com " + eu.caminho + "?", true))
    throw Abortar(motivo + " Para recriá-lo à mão: " + comando + " e rode o instalar.py de novo.");
  // Pelas pastas abertas, sem seguir links: um link posto no lugar de uma pasta do ambiente sai
  // ele mesmo.
  try {
    remover(venv, 1);
  } catch (const std::exception& e) {
    throw Abortar("Não foi possível apagar o ambiente virtual " + texto_caminho(venv) + ": " +
                  op::texto_erro(e) + ". Para recriá-lo à mão: " + comando);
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
  std::error_code ec;
  bool criar = false;
  if (eh_arquivo(vpy)) {
    if (sim_nao(formatar_texto<tx::USAR_VENV>(texto_caminho(venv)), true)) {
      confianca::exigir(caminho_de(vpy), raiz);
      const std::string v = versao_python(vpy);
      if (v == esperado) {
        log(formatar_texto<tx::PYTHON_DO_VENV>(vpy));
        return vpy;
      }
      recriar_ou_parar(
          venv, v.empty() ? "O ambiente virtual em " + texto_caminho(venv) +
                                " está quebrado: o interpretador " + vpy + " não funciona."
                          : "O ambiente virtual em " + texto_caminho(venv) + " é do Python " + v +
                                ", mas o Trelm precisa de " + "Python " + esperado + ".");
      criar = true;
    }
  } else if (fs::is_directory(venv, ec)) {
    // A pasta existe sem o interpretador (um link para um Python que foi removido, por exemplo).
    recriar_ou_parar(venv, "O ambiente virtual em " + texto_caminho(venv) +
                               " está quebrado: falta o interpretador " + vpy + ".");
    criar = true;
  } else {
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
