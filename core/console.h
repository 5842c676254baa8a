// O console e o diálogo: a interface do console (o módulo a implementa sobre sys.stdout/stdin,
// os testes com um roteiro), a leitura sem eco, as interrupções e esperas, o estado da execução
// (_ESTADO) e as perguntas, menus e senhas.
#pragma once

#include <functional>  // ganchos injetáveis (interrupção, estado)
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trelm {

// --- Console ----------------------------------------------------------------------------------

class Console {
 public:
  virtual ~Console() = default;
  virtual void escrever(std::string_view texto) = 0;       // saída padrão, sem quebra extra
  virtual void escrever_erro(std::string_view texto) = 0;  // saída de erros
  virtual void descarregar() = 0;                          // flush das duas saídas
  // Uma linha da entrada, sem a quebra (LF ou CR LF), com os bytes como vieram: o diálogo
  // decodifica as respostas, e um caminho digitado fica com os seus. Nenhum no fim da entrada.
  virtual std::optional<std::string> ler_linha() = 0;
  virtual bool entrada_eh_terminal() = 0;
  // Uma linha lida sem eco no terminal, já mostrado o prompt; nenhum no fim da entrada.
  virtual std::optional<std::string> ler_linha_oculta(std::string_view prompt) = 0;
};
Console& console();
// O módulo instala o console sobre sys.stdout/sys.stdin; os testes, um console roteirizado.
void definir_console(Console* c);
// Um console sobre os descritores 0, 1 e 2 (padrão fora do Python).
Console& console_padrao();
// Leitura de uma linha sem eco no terminal da entrada padrão (termios / modo do console).
std::optional<std::string> ler_sem_eco_terminal();
// Como acima, mas mostra o prompt só depois de desligado o eco, para que nada digitado logo
// depois do prompt apareça na tela.
std::optional<std::string> ler_sem_eco_terminal(const std::function<void()>& mostrar_prompt);

// --- Interrupções e esperas -------------------------------------------------------------------

// Pergunta se há uma interrupção pendente (no módulo: PyErr_CheckSignals).
void definir_gancho_interrupcao(std::function<bool()> gancho);
// Lança Interrupcao quando o gancho diz que há uma pendente.
void verificar_interrupcao();
// Espera interrompível; os testes encurtam todas as esperas com um só fator.
void dormir(double segundos);
void definir_fator_espera(double fator);

#ifdef _WIN32
// Com `interromper`, fechar a janela do console, encerrar a sessão ou desligar a máquina chama
// `interromper` (noutra thread: ele só pode marcar a interrupção, como PyErr_SetInterruptEx), e o
// aviso do sistema espera (até o prazo que ele dá) que main desligue a vigia; vazio, desliga.
void vigiar_fechamento_do_console(std::function<void()> interromper);
#endif

// --- Estado da execução (_ESTADO) -------------------------------------------------------------

struct Estado {
  std::optional<std::string> log;  // caminho do registro; nenhum até main criar a pasta de trabalho
  bool nao_interativo = false;
  // A atualização da raiz passou da conferência nesta execução: uma interrupção depois disso
  // termina dizendo que os arquivos novos ficaram.
  bool arquivos_atualizados = false;
  // Uma entrada desta execução não chegou ao arquivo de registro: ele não guarda a execução
  // inteira.
  bool registro_falhou = false;
};
Estado& estado();
// Chamado quando main muda o estado (o módulo espelha em _ESTADO).
void definir_gancho_estado(std::function<void()> gancho);
void estado_mudou();

// --- Diálogo ----------------------------------------------------------------------------------

std::string _ler(std::string_view prompt);
std::string perguntar(std::string_view texto, std::string_view padrao = "");
// Como perguntar sem padrão, para um caminho: a resposta (aparada) fica com os bytes digitados,
// sem a decodificação que trocaria um byte que não é UTF-8 por U+FFFD.
std::string perguntar_caminho(std::string_view texto);
bool sim_nao(std::string_view texto, bool padrao = true);
int escolher(std::string_view texto, const std::vector<std::string>& opcoes, int padrao = 1);
std::string _senha(std::string_view prompt);
std::string ler_senha(std::string_view texto, bool confirmar = false);

}  // namespace trelm
