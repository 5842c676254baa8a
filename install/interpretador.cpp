// O interpretador que vai rodar o produto: o informado, o do ambiente virtual da raiz (usado ou
// criado) ou o do próprio instalador; e o pacote cryptography de que o script de extração precisa.
#include "install/pacote.h"

namespace trelm {
namespace {

bool eh_arquivo(const std::string& p) {
  std::error_code ec;
  return fs::is_regular_file(caminho_de(p), ec);
}

}  // namespace

std::string python_do_venv(const fs::path& pasta) {
  if (eh_windows())
    return texto_caminho(pasta / caminho_de(T(tx::VENV_PASTA_WINDOWS)) /
                         caminho_de(T(tx::VENV_PYTHON_WINDOWS)));
  return texto_caminho(pasta / caminho_de(T(tx::VENV_PASTA_POSIX)) /
                       caminho_de(T(tx::VENV_PYTHON_POSIX)));
}

std::string versao_python(const std::string& py) {
  return aparar(saida({py, "-c", T(tx::PROGRAMA_VERSAO)}));
}

void conferir_python(const std::string& py) {
  const InterpretadorAtual& eu = interpretador_atual();
  const std::string esperado = F<tx::VERSAO_ESPERADA>(eu.maior, eu.menor);
  const std::string v = versao_python(py);
  if (v.empty()) throw Abortar(F<tx::PYTHON_SEM_VERSAO>(py));
  if (v != esperado) throw Abortar(F<tx::PYTHON_VERSAO_ERRADA>(py, v, esperado));
}

bool modulo_disponivel(const std::string& py, const std::string& modulo) {
  Pedido p;
  p.cmd = {py, "-I", "-c", T(tx::PROGRAMA_IMPORTAR) + modulo};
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
    conferir_python(py);
    log(F<tx::PYTHON_INFORMADO>(py));
    return py;
  }

  const InterpretadorAtual& eu = interpretador_atual();
  const fs::path venv = raiz / caminho_de(T(tx::PASTA_VENV));
  const std::string vpy = python_do_venv(venv);
  if (eh_arquivo(vpy)) {
    if (sim_nao(F<tx::USAR_VENV>(texto_caminho(venv)), true)) {
      conferir_python(vpy);
      log(F<tx::PYTHON_DO_VENV>(vpy));
      return vpy;
    }
  } else if (sim_nao(F<tx::CRIAR_VENV>(texto_caminho(venv)), true)) {
    log(F<tx::CRIANDO_VENV>(texto_caminho(venv)));
    const int rc = executar({eu.caminho, "-m", T(tx::PASTA_VENV), texto_caminho(venv)});
    if (rc == 0 && eh_arquivo(vpy)) {
      // O ambiente novo foi feito pelo próprio interpretador de referência: dispensa conferência.
      if (executar({vpy, "-m", T(tx::MODULO_PIP), T(tx::PALAVRA_INSTALL), T(tx::OPCAO_UPGRADE),
                    T(tx::MODULO_PIP)}) != 0)
        log(T(tx::PIP_NAO_ATUALIZADO));
      log(F<tx::PYTHON_DO_VENV>(vpy));
      return vpy;
    }
    log(F<tx::VENV_FALHOU>(rc));
    if (!eh_windows()) log(F<tx::DICA_VENV>(eu.maior, eu.menor));
    if (!sim_nao(F<tx::USAR_PYTHON_ATUAL>(eu.caminho), false))
      throw Abortar(T(tx::SEM_INTERPRETADOR));
  }
  log(F<tx::PYTHON_ATUAL>(eu.caminho));
  return eu.caminho;
}

void garantir_cryptography(const std::string& py) {
  const std::string& pacote = T(tx::PACOTE_CRYPTOGRAPHY);
  if (modulo_disponivel(py, pacote)) return;
  log(T(tx::INSTALANDO_CRYPTOGRAPHY));
  if (executar({py, "-m", T(tx::MODULO_PIP), T(tx::PALAVRA_INSTALL), pacote}) == 0 &&
      modulo_disponivel(py, pacote))
    return;
  throw Abortar(formatar(
      "Não foi possível instalar o pacote cryptography em %s. Use um venv (recomendado) ou "
      "instale-o manualmente e rode o instalar.py de novo.",
      {py}));
}

}  // namespace trelm
