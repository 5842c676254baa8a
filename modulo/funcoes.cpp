// As funções do instalador vistas do Python: uma tabela com o nome, os parâmetros (na ordem e com
// os padrões do instalador) e a conversão de cada uma; a lógica é sempre a do C++.
#include <array>
#include <utility>

#include "connection/conexao.h"
#include "core/console.h"
#include "core/processos.h"
#include "core/registro.h"
#include "core/utilidades.h"
#include "instalador/instalador.h"  // _instalar
#include "install/pacote.h"
#include "install/transacao.h"
#include "modulo/conversoes.h"
#include "modulo/fronteira.h"
#include "postgres/postgres.h"

namespace trelm::py {

namespace {

// Size of the parameter arrays; chamar_helper, desfazer and etapa_conexao fill it. A signature
// with more names doesn't compile until this grows.
constexpr std::size_t MAX_PARAMETROS = 5;

// Describes how a function may be called. The required parameters come first, so one count is
// enough to separate them from the optional ones.
struct Assinatura {
  const char* nome;
  std::array<const char*, MAX_PARAMETROS> parametros;  // nullptr depois do último
  // Must not exceed the number of names, since the constructor of Argumentos uses parametros[i] in
  // its message for each required position.
  std::size_t obrigatorios;
};

// Os argumentos de uma chamada na ordem dos parâmetros (referências emprestadas); nullptr: omitido.
class Argumentos {
 public:
  // Places positional arguments first, then keywords, then checks the required ones. For
  // perguntar("x", padrao="y"), "x" lands in position 0 and "y" in position 1.
  Argumentos(const Assinatura& s, PyObject* args, PyObject* kw) {
    // n is the number of declared parameters. The limit is tested before the array is read because
    // a five-parameter signature has no nullptr at its end.
    std::size_t n = 0;
    while (n < MAX_PARAMETROS && s.parametros[n]) ++n;
    Py_ssize_t posicionais = PyTuple_Size(args);
    if (posicionais < 0) lancar_erro_pendente();
    // This test also protects v_: the loop below writes one position per positional argument.
    // so_atual(1) stops here, with n = 0 and one argument given.
    if (static_cast<std::size_t>(posicionais) > n)
      erro(std::string(s.nome) + "() recebe no máximo " + std::to_string(n) + " argumentos (" +
           std::to_string(posicionais) + " dados)");
    // PyTuple_GetItem lends the reference; the argument tuple keeps the values alive while the
    // function runs.
    for (Py_ssize_t i = 0; i < posicionais; ++i)
      v_[static_cast<std::size_t>(i)] = PyTuple_GetItem(args, i);
    // kw is NULL when the call has no keyword arguments.
    if (kw) {
      PyObject *k, *valor;
      Py_ssize_t pos = 0;
      while (PyDict_Next(kw, &pos, &k, &valor)) {
        std::string nome = utf8(k);
        std::size_t i = 0;
        while (i < n && nome != s.parametros[i]) ++i;
        if (i == n) erro(std::string(s.nome) + "() não tem o parâmetro '" + nome + "'");
        // A filled position was already given by position: perguntar("a", texto="b") finds "texto"
        // at 0, where "a" already is.
        if (v_[i]) erro(std::string(s.nome) + "() recebeu '" + nome + "' duas vezes");
        v_[i] = valor;
      }
    }
    // Runs after the keywords because a required argument may come by name. An explicit None
    // counts as given, as in localizar_pacote(raiz, None).
    for (std::size_t i = 0; i < s.obrigatorios; ++i)
      if (!v_[i]) erro(std::string(s.nome) + "() precisa do argumento '" + s.parametros[i] + "'");
  }
  // Returns nullptr for an omitted optional argument, so a body must test any position from
  // obrigatorios on before converting it.
  PyObject* operator[](std::size_t i) const { return v_[i]; }
  // Omitido ou None.
  bool nenhum(std::size_t i) const { return !v_[i] || v_[i] == Py_None; }

 private:
  // As mensagens têm acentos: vão como texto UTF-8, não como formato do PyErr_Format.
  [[noreturn]] static void erro(const std::string& mensagem) {
    PyErr_SetObject(PyExc_TypeError, texto(mensagem).get());
    lancar_erro_pendente();
  }
  // Starts full of nullptr, which is what marks a parameter as omitted.
  std::array<PyObject*, MAX_PARAMETROS> v_{};
};

using Corpo = Ref (*)(const Argumentos&);

// One table entry. The bodies are lambdas without capture, so they convert to plain function
// pointers and the table can be constexpr.
struct Funcao {
  Assinatura assinatura;
  Corpo corpo;
  const char* doc;
};

// Only None or omission gives no value; empty text stays a value, and a number is a TypeError from
// de_texto.
std::optional<std::string> texto_opcional(const Argumentos& a, std::size_t i) {
  if (a.nenhum(i)) return std::nullopt;
  return de_texto(a[i]);
}
// The same rule for names of interpreters and packages, which may be text, bytes or os.PathLike.
std::optional<std::string> nome_opcional(const Argumentos& a, std::size_t i) {
  if (a.nenhum(i)) return std::nullopt;
  return de_nome(a[i]);
}

// The same rule for folders such as cwd, delivered as fs::path.
std::optional<fs::path> caminho_opcional(const Argumentos& a, std::size_t i) {
  if (a.nenhum(i)) return std::nullopt;
  return de_caminho(a[i]);
}
// A forma de texto de qualquer valor (str()).
std::string forma_de_texto(PyObject* o) {
  if (PyUnicode_Check(o)) return utf8(o);
  Ref s(PyObject_Str(o));
  if (!s) lancar_erro_pendente();
  return utf8(s.get());
}
// A forma de texto de um valor verdadeiro; None, zero, o texto vazio e False valem o texto vazio.
std::string texto_se_verdadeiro(PyObject* o) {
  // The test runs on the Python value, before str(): 0 gives "", while the text "0" is not empty
  // and stays "0".
  const int verdadeiro = PyObject_IsTrue(o);
  if (verdadeiro < 0) lancar_erro_pendente();
  return verdadeiro ? forma_de_texto(o) : std::string();
}
// Result of the functions that return nothing: a new reference to None, which chamar hands to the
// interpreter.
Ref feito() { return py_nenhum(); }

// Os nomes na ordem em que as funções aparecem no instalador: núcleo, pacote e raiz, PostgreSQL,
// conexão.
constexpr Funcao FUNCOES[] = {
    // --- núcleo ---------------------------------------------------------------------------------
    {{"eh_windows", {}, 0},
     [](const Argumentos&) { return py_verdade(eh_windows()); },
     "eh_windows(): verdadeiro no Windows."},
    {{"so_atual", {}, 0},
     [](const Argumentos&) { return texto(so_atual()); },
     "so_atual(): o rótulo deste sistema."},
    {{"eh_pasta_dev", {"raiz"}, 1},
     [](const Argumentos& a) { return py_verdade(eh_pasta_dev(de_caminho(a[0]))); },
     "eh_pasta_dev(raiz): se a pasta é uma cópia de desenvolvimento do produto."},
    {{"ler_json", {"caminho"}, 1},
     [](const Argumentos& a) { return py_json(ler_json(de_caminho(a[0]))); },
     "ler_json(caminho): o valor do arquivo JSON, ou None."},
    {{"versao_tupla", {"v"}, 1},
     [](const Argumentos& a) { return py_versao(versao_tupla(texto_se_verdadeiro(a[0]))); },
     "versao_tupla(v): a versão como tupla de inteiros."},
    {{"log", {"msg"}, 0},
     [](const Argumentos& a) {
       // log() writes an empty message, but log(None) writes "None", because only omission is
       // tested here.
       log(a[0] ? forma_de_texto(a[0]) : std::string());
       return feito();
     },
     "log(msg=''): mostra e registra uma mensagem."},
    {{"etapa", {"n", "texto"}, 2},
     [](const Argumentos& a) {
       etapa(static_cast<int>(de_inteiro(a[0])), de_texto(a[1]));
       return feito();
     },
     "etapa(n, texto): o cabeçalho de uma etapa."},
    {{"_ler", {"prompt"}, 1},
     [](const Argumentos& a) { return texto(_ler(de_texto(a[0]))); },
     "_ler(prompt): uma linha da entrada; Abortar no fim da entrada."},
    {{"perguntar", {"texto", "padrao"}, 1},
     [](const Argumentos& a) {
       // Here None and omission both mean an empty default, and other types go through str():
       // padrao=5432 becomes "5432".
       return texto(perguntar(de_texto(a[0]), a.nenhum(1) ? std::string() : forma_de_texto(a[1])));
     },
     "perguntar(texto, padrao=''): a resposta ou o padrão."},
    {{"sim_nao", {"texto", "padrao"}, 1},
     [](const Argumentos& a) {
       // Only omission gives the default True; an explicit None is falsy and makes the default
       // answer no.
       return py_verdade(sim_nao(de_texto(a[0]), a[1] ? de_verdade(a[1]) : true));
     },
     "sim_nao(texto, padrao=True): a resposta sim ou não."},
    {{"escolher", {"texto", "opcoes", "padrao"}, 2},
     [](const Argumentos& a) {
       // Omission gives option 1; an explicit None reaches de_inteiro and is a TypeError.
       return py_inteiro(escolher(de_texto(a[0]), de_lista_textos(a[1]),
                                  a[2] ? static_cast<int>(de_inteiro(a[2])) : 1));
     },
     "escolher(texto, opcoes, padrao=1): o número da opção escolhida."},
    {{"_senha", {"prompt"}, 1},
     [](const Argumentos& a) { return texto(_senha(de_texto(a[0]))); },
     "_senha(prompt): uma linha lida sem eco no terminal."},
    {{"ler_senha", {"texto", "confirmar"}, 1},
     [](const Argumentos& a) { return texto(ler_senha(de_texto(a[0]), a[1] && de_verdade(a[1]))); },
     "ler_senha(texto, confirmar=False): pede uma senha."},
    {{"executar", {"cmd", "cwd", "entrada"}, 1},
     [](const Argumentos& a) {
       std::optional<std::string> entrada;
       // None or omission leaves entrada without a value, which is distinct from passing an empty
       // text.
       if (!a.nenhum(2)) entrada = utf8(a[2]);
       return py_inteiro(executar(de_lista_textos(a[0]), caminho_opcional(a, 1), entrada));
     },
     "executar(cmd, cwd=None, entrada=None): o código de saída do programa."},
    {{"saida", {"cmd", "cwd", "timeout"}, 1},
     [](const Argumentos& a) {
       // The 60 applies only on omission; integers and floats both work, since de_numero accepts
       // either.
       return texto(
           saida(de_lista_textos(a[0]), caminho_opcional(a, 1), a[2] ? de_numero(a[2]) : 60));
     },
     "saida(cmd, cwd=None, timeout=60): a saída do programa, ou o texto vazio."},
    {{"como_root", {"cmd"}, 1},
     [](const Argumentos& a) { return py_lista(como_root(de_lista_textos(a[0]))); },
     "como_root(cmd): o comando com o programa de elevação quando preciso."},
    {{"como_postgres", {"cmd"}, 1},
     [](const Argumentos& a) { return py_lista(como_postgres(de_lista_textos(a[0]))); },
     "como_postgres(cmd): o comando como a conta do PostgreSQL."},
    {{"chamar_helper", {"py", "script", "dados", "cwd", "chave"}, 4},
     [](const Argumentos& a) {
       std::optional<Chave> chave;
       // Without a key the optional stays empty; a given key has to be a bytes object of the exact
       // length de_chave demands.
       if (!a.nenhum(4)) chave = de_chave(a[4]);
       return py_json(
           chamar_helper(de_nome(a[0]), de_texto(a[1]), de_json(a[2]), de_caminho(a[3]), chave));
     },
     "chamar_helper(py, script, dados, cwd, chave=None): a resposta do script embutido."},
    {{"_instalar", {"raiz", "a"}, 2},
     [](const Argumentos& a) { return py_inteiro(_instalar(de_caminho(a[0]), de_args(a[1]))); },
     "_instalar(raiz, a): as oito etapas; 0 nos dois fins normais."},

    // --- pacote e raiz ------------------------------------------------------------------------
    {{"localizar_pacote", {"raiz", "informado"}, 2},
     [](const Argumentos& a) {
       // informado is a required argument that may be None. The result returns through py_nome, so
       // bytes that aren't UTF-8 survive the trip.
       return py_nome(localizar_pacote(de_caminho(a[0]), nome_opcional(a, 1)));
     },
     "localizar_pacote(raiz, informado): o caminho do pacote."},
    {{"baixar_pacote", {"destino"}, 1},
     [](const Argumentos& a) { return py_nome(baixar_pacote(de_caminho(a[0]))); },
     "baixar_pacote(destino): baixa o pacote deste sistema."},
    {{"python_do_venv", {"pasta"}, 1},
     [](const Argumentos& a) { return py_nome(python_do_venv(de_caminho(a[0]))); },
     "python_do_venv(pasta): o interpretador de um ambiente virtual."},
    {{"versao_python", {"py"}, 1},
     [](const Argumentos& a) { return texto(versao_python(de_nome(a[0]))); },
     "versao_python(py): 'maior.menor' do interpretador, ou ''."},
    {{"conferir_python", {"py"}, 1},
     [](const Argumentos& a) {
       // The check has no result: success is None, and a failure leaves as an exception that
       // na_fronteira converts.
       conferir_python(de_nome(a[0]));
       return feito();
     },
     "conferir_python(py): Abortar se não for a versão do instalador."},
    {{"modulo_disponivel", {"py", "modulo"}, 2},
     [](const Argumentos& a) {
       return py_verdade(modulo_disponivel(de_nome(a[0]), de_texto(a[1])));
     },
     "modulo_disponivel(py, modulo): se py importa o módulo."},
    {{"escolher_python", {"raiz", "informado"}, 2},
     [](const Argumentos& a) {
       return py_nome(escolher_python(de_caminho(a[0]), nome_opcional(a, 1)));
     },
     "escolher_python(raiz, informado): o interpretador do produto."},
    {{"garantir_cryptography", {"py"}, 1},
     [](const Argumentos& a) {
       garantir_cryptography(de_nome(a[0]));
       return feito();
     },
     "garantir_cryptography(py): torna o pacote de criptografia importável."},
    {{"instalar_arquivos", {"py", "pacote", "raiz", "man_local"}, 4},
     [](const Argumentos& a) {
       // man_local goes through de_json, so None is accepted and arrives as a JSON null.
       return py_json(
           instalar_arquivos(de_nome(a[0]), de_nome(a[1]), de_caminho(a[2]), de_json(a[3])));
     },
     "instalar_arquivos(py, pacote, raiz, man_local): o manifesto do pacote instalado."},
    {{"instalar_requirements", {"py", "req"}, 2},
     [](const Argumentos& a) {
       instalar_requirements(de_nome(a[0]), de_caminho(a[1]));
       return feito();
     },
     "instalar_requirements(py, req): instala as dependências do produto."},
    {{"listar_arquivos", {"base", "itens"}, 2},
     [](const Argumentos& a) {
       // The result is a dictionary from relative path to size; itens must be an iterable of
       // texts, not a single text.
       return py_listagem(listar_arquivos(de_caminho(a[0]), de_lista_textos(a[1])));
     },
     "listar_arquivos(base, itens): caminho relativo -> tamanho."},
    {{"copiar_item", {"origem_base", "destino_base", "item"}, 3},
     [](const Argumentos& a) {
       copiar_item(de_caminho(a[0]), de_caminho(a[1]), de_texto(a[2]));
       return feito();
     },
     "copiar_item(origem_base, destino_base, item): copia um item."},
    {{"remover", {"caminho", "tentativas"}, 1},
     [](const Argumentos& a) {
       // The default of 20 attempts is repeated in the docstring below; both have to change
       // together.
       remover(de_caminho(a[0]), a[1] ? static_cast<int>(de_inteiro(a[1])) : 20);
       return feito();
     },
     "remover(caminho, tentativas=20): apaga o arquivo ou a árvore."},
    {{"renomear", {"origem", "destino", "tentativas"}, 2},
     [](const Argumentos& a) {
       // The default here is 10 attempts, not the 20 of remover.
       renomear(de_caminho(a[0]), de_caminho(a[1]), a[2] ? static_cast<int>(de_inteiro(a[2])) : 10);
       return feito();
     },
     "renomear(origem, destino, tentativas=10): renomeia com novas tentativas."},
    {{"eh_do_instalador", {"nome"}, 1},
     [](const Argumentos& a) { return py_verdade(eh_do_instalador(de_texto(a[0]))); },
     "eh_do_instalador(nome): se é um arquivo do próprio instalador."},
    {{"localizar_streamlit", {"extraido"}, 1},
     [](const Argumentos& a) {
       // Finding no folder is a normal result and gives None, not an exception.
       auto p = localizar_streamlit(de_caminho(a[0]));
       return p ? py_caminho(*p) : py_nenhum();
     },
     "localizar_streamlit(extraido): a pasta .streamlit do pacote, ou None."},
    {{"copiar_para_raiz", {"estagio", "raiz", "v_atual"}, 3},
     [](const Argumentos& a) {
       // v_atual must be passed but may be None, which arrives as an absent version.
       copiar_para_raiz(de_caminho(a[0]), de_caminho(a[1]), texto_opcional(a, 2));
       return feito();
     },
     "copiar_para_raiz(estagio, raiz, v_atual): a transação que atualiza a raiz."},
    {{"desfazer", {"raiz", "dir_bkp", "criados", "substituidos", "copiados_st"}, 5},
     [](const Argumentos& a) {
       // All five arguments are required, but dir_bkp may be None. substituidos holds pairs of
       // text and path, copiados_st pairs of path and truth value.
       desfazer(de_caminho(a[0]), caminho_opcional(a, 1), de_lista_textos(a[2]),
                de_substituidos(a[3]), de_copiados(a[4]));
       return feito();
     },
     "desfazer(raiz, dir_bkp, criados, substituidos, copiados_st): desfaz uma atualização."},
    {{"validar_estagio", {"estagio", "py_versao"}, 2},
     [](const Argumentos& a) {
       validar_estagio(de_caminho(a[0]), de_texto(a[1]));
       return feito();
     },
     "validar_estagio(estagio, py_versao): Abortar se o estágio não serve."},
    {{"instalar_skills", {"extraido", "raiz", "pasta_bkp"}, 3},
     [](const Argumentos& a) {
       // pasta_bkp is a function, not a path: converting it doesn't call it, so the folder is
       // requested only if and when the installation asks for it.
       instalar_skills(de_caminho(a[0]), de_caminho(a[1]), de_pasta_bkp(a[2]));
       return feito();
     },
     "instalar_skills(extraido, raiz, pasta_bkp): instala as skills do pacote."},
    {{"_nome_skill", {"texto", "padrao"}, 2},
     [](const Argumentos& a) {
       // None as texto counts as empty text, while padrao has to be a real text.
       return texto(_nome_skill(a.nenhum(0) ? std::string() : de_texto(a[0]), de_texto(a[1])));
     },
     "_nome_skill(texto, padrao): o nome da pasta de uma skill."},
    {{"mesclar_streamlit", {"origem", "raiz", "copiados"}, 3},
     [](const Argumentos& a) {
       // O diário é a lista do chamador: o que foi copiado entra nela também quando a mescla falha.
       CopiadosSt copiados = de_copiados(a[2]);
       // copiados starts as a copy of the caller's list, so only entries from this position on are
       // new. With two entries before and three copied, 2 to 4 are appended.
       std::size_t antes = copiados.size();
       // The catch takes every exception, hands over what was already copied and rethrows the same
       // one, so the caller can still undo a partial merge with desfazer.
       try {
         mesclar_streamlit(de_caminho(a[0]), de_caminho(a[1]), copiados);
       } catch (...) {
         acrescentar_copiados(a[2], copiados, antes);
         throw;
       }
       // PyList_Append needs a real list: a tuple passes de_copiados but fails here as soon as
       // there is an entry to add.
       acrescentar_copiados(a[2], copiados, antes);
       return feito();
     },
     "mesclar_streamlit(origem, raiz, copiados): mescla a pasta .streamlit do pacote."},
    {{"podar_backups", {"pasta_backup"}, 1},
     [](const Argumentos& a) {
       podar_backups(de_caminho(a[0]));
       return feito();
     },
     "podar_backups(pasta_backup): apaga os backups mais antigos."},

    // --- PostgreSQL ---------------------------------------------------------------------------
    {{"porta_aberta", {"host", "porta", "timeout"}, 2},
     [](const Argumentos& a) {
       // Omission gives 2.0. The timeout is converted first, so an invalid one is reported before
       // an invalid host.
       double t = a[2] ? de_numero(a[2]) : 2.0;
       std::string host = de_texto(a[0]);
       // A port may be text or an integer, and each picks its own overload. The text behind the
       // string_view lasts until the end of the statement, long enough for the call.
       if (PyUnicode_Check(a[1]))
         return py_verdade(porta_aberta(host, std::string_view(utf8(a[1])), t));
       // Whatever isn't text must be an integer here; None or a float is a TypeError.
       return py_verdade(porta_aberta(host, de_inteiro(a[1]), t));
     },
     "porta_aberta(host, porta, timeout=2.0): se a porta aceita uma conexão TCP."},
    {{"detectar_postgres", {}, 0},
     [](const Argumentos&) { return py_info(detectar_postgres()); },
     "detectar_postgres(): o registro da detecção."},
    {{"mostrar_postgres", {"info"}, 1},
     [](const Argumentos& a) {
       // Takes the dictionary detectar_postgres returns, or one with fewer keys: absent lists are
       // empty and absent flags are false.
       mostrar_postgres(de_info(a[0]));
       return feito();
     },
     "mostrar_postgres(info): mostra o que a detecção achou."},
    {{"iniciar_servico", {"info"}, 1},
     [](const Argumentos& a) {
       // info is converted into a separate C++ record, so the caller's dictionary isn't updated
       // with the result.
       iniciar_servico(de_info(a[0]));
       return feito();
     },
     "iniciar_servico(info): inicia um serviço parado."},
    {{"instrucao_manual", {}, 0},
     [](const Argumentos&) {
       instrucao_manual();
       return feito();
     },
     "instrucao_manual(): como instalar o PostgreSQL à mão."},
    {{"gerenciador_linux", {}, 0},
     [](const Argumentos&) { return py_texto_opcional(gerenciador_linux()); },
     "gerenciador_linux(): a chave de COMANDOS_PG_LINUX deste sistema, ou None."},
    {{"literal_sql", {"s"}, 1},
     [](const Argumentos& a) { return texto(literal_sql(Valor(forma_de_texto(a[0])))); },
     "literal_sql(s): o valor como literal SQL."},
    {{"linux_psql", {"sql", "capturar"}, 1},
     [](const Argumentos& a) {
       auto [codigo, saida_psql] = linux_psql(de_texto(a[0]), a[1] && de_verdade(a[1]));
       // "N" makes the tuple take over both references that soltar released; with "O" they would
       // gain an extra count and leak.
       Ref t(Py_BuildValue("(NN)", py_inteiro(codigo).soltar(), texto(saida_psql).soltar()));
       if (!t) lancar_erro_pendente();
       return t;
     },
     "linux_psql(sql, capturar=False): (código de saída, saída)."},
    {{"linux_definir_senha", {"usuario", "senha"}, 2},
     [](const Argumentos& a) {
       // A failure to set the password comes back as False; an exception is left for errors on the
       // way.
       return py_verdade(linux_definir_senha(de_texto(a[0]), de_texto(a[1])));
     },
     "linux_definir_senha(usuario, senha): se a senha do papel foi definida."},
    {{"linux_ajustar_hba", {}, 0},
     [](const Argumentos&) {
       linux_ajustar_hba();
       return feito();
     },
     "linux_ajustar_hba(): ajusta a autenticação dos clientes locais."},
    {{"instalar_postgres", {}, 0},
     [](const Argumentos&) { return py_credenciais(instalar_postgres()); },
     "instalar_postgres(): as credenciais definidas (dicionário, talvez vazio)."},
    {{"etapa_postgres", {}, 0},
     [](const Argumentos&) { return py_resultado_pg(etapa_postgres()); },
     "etapa_postgres(): o resultado da etapa, ou None."},

    // --- conexão ------------------------------------------------------------------------------
    {{"toml_str", {"v"}, 1},
     [](const Argumentos& a) { return texto(toml_str(forma_de_texto(a[0]))); },
     "toml_str(v): a cadeia básica do TOML."},
    {{"substituir_secao", {"texto", "secao", "novas"}, 3},
     [](const Argumentos& a) {
       // novas is a list of lines as texts; a single text is refused by de_lista_textos instead of
       // being split into characters.
       return texto(substituir_secao(de_texto(a[0]), de_texto(a[1]), de_lista_textos(a[2])));
     },
     "substituir_secao(texto, secao, novas): o texto com a seção trocada."},
    {{"ler_conexao_secrets", {"raiz"}, 1},
     [](const Argumentos& a) { return py_json(ler_tabela_conexao(de_caminho(a[0]))); },
     "ler_conexao_secrets(raiz): a tabela da conexão gravada, ou um dicionário vazio."},
    {{"gravar_secrets", {"raiz", "c"}, 2},
     [](const Argumentos& a) {
       // c may omit keys: de_conexao reads missing fields as empty text and a missing testada as
       // false.
       gravar_secrets(de_caminho(a[0]), de_conexao(a[1]));
       return feito();
     },
     "gravar_secrets(raiz, c): grava a conexão no arquivo de segredos."},
    {{"etapa_conexao", {"py", "raiz", "pg", "a", "oferecer_atual"}, 5},
     [](const Argumentos& a) {
       // With pg None the stage gets an empty result: rodando false and no credentials, as when
       // etapa_postgres returned None.
       ResultadoPostgres pg{};
       if (!a.nenhum(2)) pg = de_resultado_pg(a[2]);
       auto c = etapa_conexao(de_nome(a[0]), de_caminho(a[1]), pg, de_args(a[3]), de_verdade(a[4]));
       // Passing true includes testada, so the dictionary keeps that flag when it is handed on to
       // gravar_secrets or etapa_banco. No connection gives None.
       return c ? py_conexao(*c, true) : py_nenhum();
     },
     "etapa_conexao(py, raiz, pg, a, oferecer_atual): a conexão a gravar, ou None."},
    {{"etapa_banco", {"py", "raiz", "c"}, 3},
     [](const Argumentos& a) {
       etapa_banco(de_nome(a[0]), de_caminho(a[1]), de_conexao(a[2]));
       return feito();
     },
     "etapa_banco(py, raiz, c): prepara o banco do produto."},
    {{"comando_inicializacao", {"py"}, 1},
     [](const Argumentos& a) { return texto(comando_inicializacao(de_nome(a[0]))); },
     "comando_inicializacao(py): a linha que inicia o produto."},
    {{"etapa_final", {"py", "raiz"}, 2},
     [](const Argumentos& a) {
       etapa_final(de_nome(a[0]), de_caminho(a[1]));
       return feito();
     },
     "etapa_final(py, raiz): a última etapa."},
};

// Follows the table by itself: a new entry in FUNCOES also gets its chamar and its place in
// METODOS.
constexpr std::size_t N_FUNCOES = std::size(FUNCOES);

template <std::size_t I>
PyObject* chamar(PyObject* m, PyObject* args, PyObject* kw) {
  return na_fronteira(m, [&]() -> PyObject* {
    // The state is read on every call, before the arguments, so a change made to _ESTADO between
    // two calls takes effect in the next one.
    ler_estado_do_python();
    // Built inside na_fronteira so that a wrong argument count or name also turns into a Python
    // exception instead of crossing the interpreter as a C++ one.
    Argumentos a(FUNCOES[I].assinatura, args, kw);
    // soltar gives up ownership: the interpreter receives the new reference it expects from a
    // function result.
    return FUNCOES[I].corpo(a).soltar();
  });
}

// Expands to one PyMethodDef per index, in table order, plus the entry of nulls that tells Python
// where the list ends. METH_KEYWORDS has to stay: it makes Python pass the third argument chamar
// expects, which the cast to PyCFunction hides from the compiler.
template <std::size_t... I>
std::array<PyMethodDef, N_FUNCOES + 1> montar_metodos(std::index_sequence<I...>) {
  return {{{FUNCOES[I].assinatura.nome,
            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(chamar<I>)),
            METH_VARARGS | METH_KEYWORDS, FUNCOES[I].doc}...,
           {nullptr, nullptr, 0, nullptr}}};
}

// Has static storage because the Python function objects keep pointers to these entries instead of
// copying them; a local array would leave them dangling.
std::array<PyMethodDef, N_FUNCOES + 1> METODOS =
    montar_metodos(std::make_index_sequence<N_FUNCOES>{});

}  // namespace

// Each function is bound to m, which comes back as the first argument of chamar and lets
// na_fronteira reach this module.
void acrescentar_funcoes(PyObject* m) {
  if (PyModule_AddFunctions(m, METODOS.data()) != 0) lancar_erro_pendente();
}

}  // namespace trelm::py
