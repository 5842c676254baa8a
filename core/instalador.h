// Cabeçalho principal do instalador: os tipos comuns e tudo o que um subsistema pode chamar.
// Os subsistemas (install/, postgres/, connection/) dependem só deste arquivo e de core/.
#pragma once

#include <array>            // chaves de 32 bytes
#include <chrono>           // relógio do registro e das esperas
#include <cstdint>          // bytes das chaves
#include <filesystem>       // caminhos
#include <functional>       // ganchos injetáveis (interrupção, etapas)
#include <initializer_list> // valores de um modelo
#include <map>              // constantes por chave
#include <nlohmann/json.hpp>  // registros, protocolo dos scripts, manifesto
#include <optional>         // argumentos opcionais ("nenhum")
#include <set>              // IGNORAR
#include <stdexcept>        // Abortar, ErroValor
#include <string>
#include <string_view>
#include <utility>
#include <variant>          // Valor de um modelo
#include <vector>

#include "textos.h"  // gerado: tx::NOME, tx::ARIDADE

namespace trelm {

namespace fs = std::filesystem;
// Registros do instalador (manifesto, respostas dos scripts, registro de conexão, descrição do
// PostgreSQL): JSON que guarda a ordem dos membros. Um valor null faz o papel de "nenhum".
using Json = nlohmann::ordered_json;
using Comando = std::vector<std::string>;
using Chave = std::array<std::uint8_t, 32>;

// ---------------------------------------------------------------------------------------------
// Erros. std::exception é "qualquer erro"; Interrupcao (Ctrl+C) não deriva de std e só é pega
// por catch (...). Erros do sistema são std::system_error / fs::filesystem_error.

// A exceção do instalador: a mensagem é o texto mostrado ao usuário e encerra a instalação.
struct Abortar : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Número, JSON ou TOML inválido (o ValueError do instalador).
struct ErroValor : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// O usuário pediu interrupção (Ctrl+C).
struct Interrupcao {};

// O analisador da linha de comando encerra o processo com este código (ajuda: 0, uso: 2).
struct SaidaProcesso {
  int codigo;
};

// ---------------------------------------------------------------------------------------------
// Tabela de textos (_QV_P) e chaves.

// Decodifica o texto armazenado nas sete etapas (base85 RFC 1924, XOR com a chave, zlib, UTF-8,
// JSON, lista de cadeias). Lança ErroValor com a causa em qualquer falha.
std::vector<std::string> decodificar_tabela(std::string_view armazenado, const Chave& chave);
// Carrega a tabela embutida uma única vez (na importação do módulo). Lança como acima, e
// ErroValor se houver menos de tx::TOTAL entradas.
void carregar_tabela();
const std::vector<std::string>& tabela();  // _QV_P
// Texto N da tabela; std::out_of_range quando não existe.
const std::string& T(int n);
// A chave do pacote: 32 bytes, um valor novo a cada chamada.
Chave _chave_pacote();

// ---------------------------------------------------------------------------------------------
// Formatação com a semântica do % do Python: %s, %r, %d, %i, %f (com largura e precisão), %x, %%.
// Uma lista aparece como ['a', 'b'], nenhum valor como None, verdadeiro como True.

struct Valor {
  std::variant<std::monostate, bool, long long, double, std::string, std::vector<std::string>> v;
  Valor() = default;
  Valor(std::nullopt_t) {}
  Valor(bool b) : v(b) {}
  Valor(int i) : v(static_cast<long long>(i)) {}
  Valor(long i) : v(static_cast<long long>(i)) {}
  Valor(long long i) : v(i) {}
  Valor(unsigned i) : v(static_cast<long long>(i)) {}
  Valor(unsigned long i) : v(static_cast<long long>(i)) {}
  Valor(unsigned long long i) : v(static_cast<long long>(i)) {}
  Valor(double d) : v(d) {}
  Valor(const char* s) : v(std::string(s)) {}
  Valor(std::string s) : v(std::move(s)) {}
  Valor(std::string_view s) : v(std::string(s)) {}
  Valor(std::vector<std::string> l) : v(std::move(l)) {}
  template <class X>
  Valor(const std::optional<X>& o) {
    if (o) *this = Valor(*o);
  }
};

// Forma de texto de um valor, como str() do Python.
std::string texto_de(const Valor& v);
// Aplica o modelo; ErroValor se os valores não baterem com o modelo.
std::string formatar(std::string_view modelo, std::initializer_list<Valor> valores);
std::string formatar(std::string_view modelo, const std::vector<Valor>& valores);

// Texto N formatado; o número de valores é conferido na compilação contra a tabela.
template <int N, class... A>
std::string F(A&&... a) {
  static_assert(tx::ARIDADE[N] == static_cast<int>(sizeof...(A)),
                "número de valores diferente do que o texto recebe");
  return formatar(T(N), {Valor(std::forward<A>(a))...});
}

// ---------------------------------------------------------------------------------------------
// Constantes do módulo, montadas da tabela na carga.

struct PassoPg {
  Comando cmd;
  bool tolerada;
};

struct Constantes {
  std::vector<std::pair<std::string, std::string>> URL_DOWNLOAD;  // rótulo do sistema -> endereço
  std::string PASTA_UPDATE, PASTA_BACKUP, PASTA_ESTAGIO, PREFIXO_ANTIGO, ARQUIVO_LOG,
      ARQUIVO_MANIFEST;
  std::vector<std::string> OBRIGATORIOS, PASTAS_STREAMLIT;
  std::set<std::string> IGNORAR;
  std::string PG_WINGET_ID, PG_DOWNLOAD, MARCA;
  std::vector<std::string> CHAVES_CONEXAO;
  std::string PARAM_INICIALIZACAO;
  std::vector<std::string> HOSTS_LOCAIS;
  std::vector<std::pair<std::string, std::vector<PassoPg>>> COMANDOS_PG_LINUX;
  std::string HELPER_EXTRAIR, HELPER_BANCO;
};
inline constexpr int MAX_BACKUPS = 10;
inline constexpr int PG_PORTA = 5432;
// As constantes; válidas depois de carregar_tabela().
const Constantes& K();

// ---------------------------------------------------------------------------------------------
// Estado da execução (_ESTADO).

struct Estado {
  std::optional<std::string> log;  // caminho do registro; nenhum até main criar a pasta de trabalho
  bool nao_interativo = false;
};
Estado& estado();
// Chamado quando main muda o estado (o módulo espelha em _ESTADO).
void definir_gancho_estado(std::function<void()> gancho);
void estado_mudou();

// ---------------------------------------------------------------------------------------------
// Console e interrupções.

class Console {
 public:
  virtual ~Console() = default;
  virtual void escrever(std::string_view texto) = 0;       // saída padrão, sem quebra extra
  virtual void escrever_erro(std::string_view texto) = 0;  // saída de erros
  virtual void descarregar() = 0;                          // flush das duas saídas
  // Uma linha da entrada, sem a quebra (LF ou CR LF); nenhum no fim da entrada.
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

// Pergunta se há uma interrupção pendente (no módulo: PyErr_CheckSignals).
void definir_gancho_interrupcao(std::function<bool()> gancho);
// Lança Interrupcao quando o gancho diz que há uma pendente.
void verificar_interrupcao();
// Espera interrompível; os testes encurtam todas as esperas com um só fator.
void dormir(double segundos);
void definir_fator_espera(double fator);

// ---------------------------------------------------------------------------------------------
// Registro (log) e banners.

void log(std::string_view msg = "");
void etapa(int n, std::string_view texto);

// ---------------------------------------------------------------------------------------------
// Diálogo.

std::string _ler(std::string_view prompt);
std::string perguntar(std::string_view texto, std::string_view padrao = "");
bool sim_nao(std::string_view texto, bool padrao = true);
int escolher(std::string_view texto, const std::vector<std::string>& opcoes, int padrao = 1);
std::string _senha(std::string_view prompt);
std::string ler_senha(std::string_view texto, bool confirmar = false);

// ---------------------------------------------------------------------------------------------
// Texto Unicode (utf8proc) e expressões regulares (PCRE2, modo UTF).

// Decodifica bytes como UTF-8 com a política do texto 79 (bytes inválidos viram U+FFFD).
std::string decodificar(std::string_view bytes);
std::string minusculas(std::string_view s);  // str.lower()
std::string aparar(std::string_view s);      // str.strip(): espaço em branco Unicode
// str.splitlines(): LF, CR LF, CR, VT, FF, FS, GS, RS, NEL, LS, PS.
std::vector<std::string> dividir_linhas(std::string_view s);

class Regex {
 public:
  explicit Regex(std::string_view padrao, bool ignorar_caixa = false);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  // re.search: o primeiro casamento com os grupos (0 = tudo); nenhum sem casamento.
  std::optional<std::vector<std::string>> buscar(std::string_view texto) const;
  // re.fullmatch.
  bool casa_inteiro(std::string_view texto) const;
  // re.findall do casamento inteiro, sem sobreposição.
  std::vector<std::string> todos(std::string_view texto) const;

 private:
  void* codigo_ = nullptr;
};

// Curinga de shell (*, ?, [...], [!...]) como o fnmatch do Python; `ignorar_caixa` no Windows.
bool casa_curinga(std::string_view nome, std::string_view padrao, bool ignorar_caixa = false);

// ---------------------------------------------------------------------------------------------
// Plataforma e utilidades.

bool eh_windows();
const std::string& so_atual();
bool eh_pasta_dev(const fs::path& raiz);
// O valor de um arquivo JSON, ou null quando não dá para ler ou não é JSON.
Json ler_json(const fs::path& caminho);

// Versão como sequência de números; cada número guardado como dígitos sem zeros à esquerda,
// para que qualquer tamanho compare certo.
struct Versao {
  std::vector<std::string> numeros;
  std::strong_ordering operator<=>(const Versao& o) const;
  bool operator==(const Versao& o) const = default;
};
Versao versao_tupla(std::string_view v);

// Caminho em UTF-8 e de volta (no Windows os caminhos são UTF-16).
std::string texto_caminho(const fs::path& p);
fs::path caminho_de(std::string_view utf8);

// O interpretador que roda o instalador (sys.executable e sys.version_info); o módulo define na
// importação. Sem definição: caminho vazio e versão 0.0.
struct InterpretadorAtual {
  std::string caminho;
  int maior = 0, menor = 0;
};
const InterpretadorAtual& interpretador_atual();
void definir_interpretador_atual(InterpretadorAtual i);

// ---------------------------------------------------------------------------------------------
// Programas externos.

// Um programa encontrado no caminho de busca (PATH), ou nenhum.
std::optional<fs::path> procurar_programa(std::string_view nome);
// Aspas de uma palavra para um shell POSIX (shlex.quote).
std::string citar_posix(std::string_view palavra);
// Linha de comando do Windows pelas regras do runtime C da Microsoft.
std::string linha_comando_windows(const Comando& cmd);

enum class Fluxo { Herdar, Nulo, Canal };
struct Pedido {
  Comando cmd;
  std::optional<fs::path> cwd;
  Fluxo entrada = Fluxo::Herdar;  // Canal: recebe `dados_entrada` e é fechada
  std::string dados_entrada;
  Fluxo saida = Fluxo::Herdar;    // Canal: capturada em Resultado::saida
  Fluxo erros = Fluxo::Herdar;
  std::optional<double> timeout;  // segundos; vencido, o programa é morto
};
struct Resultado {
  // Erro do sistema ao iniciar (não encontrado: std::errc::no_such_file_or_directory).
  std::optional<std::error_code> erro_inicio;
  int codigo = 0;         // código de saída; sinal: o número negativo do sinal
  bool expirou = false;
  std::string saida;      // bytes capturados
};
// O único lugar que cria processos. Descarrega o console antes; lança Interrupcao se o usuário
// interromper a espera (o filho é encerrado).
Resultado rodar(const Pedido& p);

int executar(const Comando& cmd, const std::optional<fs::path>& cwd = std::nullopt,
             const std::optional<std::string>& entrada = std::nullopt);
std::string saida(const Comando& cmd, const std::optional<fs::path>& cwd = std::nullopt,
                  double timeout = 60);
Comando como_root(const Comando& cmd);
Comando como_postgres(const Comando& cmd);

// O executor dos scripts embutidos: nunca lança por causa do script.
Json chamar_helper(const std::string& py, const std::string& script, const Json& dados,
                   const fs::path& cwd, const std::optional<Chave>& chave = std::nullopt);

// ---------------------------------------------------------------------------------------------
// Linha de comando, condutor e entrada.

struct Args {
  std::optional<std::string> pacote, python, destino;
  bool sim = false;
  std::optional<std::string> pg_host, pg_porta, pg_banco, pg_usuario;
};
// Lança SaidaProcesso depois de mostrar a ajuda (0) ou um erro de uso (2).
Args analisar_argumentos(const std::vector<std::string>& argv);

// As etapas que o condutor chama; os testes do condutor trocam por dublês.
struct Etapas {
  std::function<std::string(const fs::path& raiz, const std::optional<std::string>& pacote)>
      localizar_pacote;
  std::function<std::string(const fs::path& raiz, const std::optional<std::string>& python)>
      escolher_python;
  std::function<void(const std::string& py)> garantir_cryptography;
  std::function<Json(const std::string& py, const std::string& pacote, const fs::path& raiz,
                     const Json& man_local)>
      instalar_arquivos;
  std::function<void(const std::string& py, const fs::path& req)> instalar_requirements;
  std::function<Json()> etapa_postgres;
  std::function<Json(const std::string& py, const fs::path& raiz, const Json& pg, const Args& a,
                     bool oferecer_atual)>
      etapa_conexao;
  std::function<void(const fs::path& raiz, const Json& c)> gravar_secrets;
  std::function<void(const std::string& py, const fs::path& raiz, const Json& c)> etapa_banco;
  std::function<void(const std::string& py, const fs::path& raiz)> etapa_final;
};
Etapas etapas_reais();

int _instalar(const fs::path& raiz, const Args& a, const Etapas& e);
int _instalar(const fs::path& raiz, const Args& a);
// argv nenhum: os argumentos do próprio processo (o módulo passa sys.argv[1:]).
int main_instalador(const std::optional<std::string>& raiz,
                    const std::optional<std::vector<std::string>>& argv);

// ---------------------------------------------------------------------------------------------
// As etapas dos subsistemas, como o condutor as chama.

// install/
std::string localizar_pacote(const fs::path& raiz, const std::optional<std::string>& pacote);
std::string escolher_python(const fs::path& raiz, const std::optional<std::string>& python);
void garantir_cryptography(const std::string& py);
Json instalar_arquivos(const std::string& py, const std::string& pacote, const fs::path& raiz,
                       const Json& man_local);
void instalar_requirements(const std::string& py, const fs::path& req);
// postgres/ (null: nenhum servidor utilizável)
Json etapa_postgres();
// A senha de um papel, definida como a conta postgres (o reparo da etapa de conexão usa).
bool linux_definir_senha(const std::string& usuario, const std::string& senha);
// connection/
Json etapa_conexao(const std::string& py, const fs::path& raiz, const Json& pg, const Args& a,
                   bool oferecer_atual);
void gravar_secrets(const fs::path& raiz, const Json& c);
void etapa_banco(const std::string& py, const fs::path& raiz, const Json& c);
void etapa_final(const std::string& py, const fs::path& raiz);

}  // namespace trelm
