// O console do instalador dentro do Python: sys.stdout / sys.stderr / sys.stdin, para que o
// tratador de erros que main põe nos fluxos valha e a ordem da saída fique certa com os filhos.
// O Ctrl+C é o KeyboardInterrupt pendente do Python, visto por PyErr_CheckSignals.
#include "modulo/console_python.h"

#include <cerrno>        // EPIPE, ENOSPC
#include <system_error>  // o texto de outros errno

#include "core/tabela.h"
#include "core/formato.h"
#include "core/bytes_caminho.h"  // legivel: caminhos com bytes que não são UTF-8
#include "core/console.h"
#include "core/registro.h"  // o motivo da parada também no registro
#include "modulo/python.h"

namespace trelm::py {

namespace {

// sys.<nome>, ou nenhum quando não existe ou é None (sem console, como pythonw).
PyObject* fluxo(const char* nome) {
  PyObject* f = PySys_GetObject(nome);  // emprestada
  return f == Py_None ? nullptr : f;
}

Ref chamar(PyObject* obj, const char* metodo) {
  Ref r(PyObject_CallMethod(obj, metodo, nullptr));
  if (!r) lancar_erro_pendente();
  return r;
}

// Os fluxos de saída que já falharam: dali em diante ficam mudos, para que o desfazer de uma
// atualização, que também escreve, vá até o fim.
bool g_mudo[2] = {false, false};  // stdout, stderr

int indice(const char* nome) { return std::string_view(nome) == "stdout" ? 0 : 1; }

// Depois da falha, o descritor do fluxo passa a apontar para o dispositivo nulo: o que ficou no
// buffer do Python sai para lá quando ele descarrega no fim do processo, sem outro erro.
void calar(PyObject* f) {
  Ref os(PyImport_ImportModule("os"));
  Ref fd(PyObject_CallMethod(f, "fileno", nullptr));
  Ref nulo_nome(os ? PyObject_GetAttrString(os.get(), "devnull") : nullptr);
  Ref escrita(os ? PyObject_GetAttrString(os.get(), "O_WRONLY") : nullptr);
  Ref nulo(os && nulo_nome && escrita
               ? PyObject_CallMethod(os.get(), "open", "OO", nulo_nome.get(), escrita.get())
               : nullptr);
  if (fd && nulo) {
    Ref(PyObject_CallMethod(os.get(), "dup2", "OO", nulo.get(), fd.get()));
    Ref(PyObject_CallMethod(os.get(), "close", "O", nulo.get()));
  }
  PyErr_Clear();
}

// Um erro do sistema ao escrever no console vira ConsoleFalhou (uma vez; o fluxo fica mudo); os
// demais, como o Ctrl+C, seguem como erro do Python.
[[noreturn]] void falha_de_escrita(const char* nome, PyObject* f) {
  if (!PyErr_ExceptionMatches(PyExc_OSError)) lancar_erro_pendente();
  PyObject *t, *v, *r;
  PyErr_Fetch(&t, &v, &r);
  PyErr_NormalizeException(&t, &v, &r);
  int erro = 0;
  if (v) {
    Ref n(PyObject_GetAttrString(v, "errno"));
    if (n && PyLong_Check(n.get())) erro = static_cast<int>(PyLong_AsLong(n.get()));
  }
  Py_XDECREF(t);
  Py_XDECREF(v);
  Py_XDECREF(r);
  PyErr_Clear();
  g_mudo[indice(nome)] = true;
  calar(f);
  throw ConsoleFalhou{erro};
}

void escrever_em(const char* nome, std::string_view t) {
  PyObject* f = fluxo(nome);
  if (!f || t.empty() || g_mudo[indice(nome)]) return;
  // Um caminho que não é UTF-8 aparece com os bytes escapados, não como U+FFFD.
  Ref s = texto(legivel(t));
  Ref r(PyObject_CallMethod(f, "write", "O", s.get()));
  if (!r) falha_de_escrita(nome, f);
}

void descarregar_em(const char* nome) {
  PyObject* f = fluxo(nome);
  if (!f || g_mudo[indice(nome)]) return;
  Ref r(PyObject_CallMethod(f, "flush", nullptr));
  if (!r) falha_de_escrita(nome, f);
}

class ConsolePython : public Console {
 public:
  void escrever(std::string_view t) override { escrever_em("stdout", t); }
  void escrever_erro(std::string_view t) override { escrever_em("stderr", t); }
  void descarregar() override {
    descarregar_em("stdout");
    descarregar_em("stderr");
  }
  // Lê pelos bytes de sys.stdin.buffer quando há: o tratador estrito de sys.stdin pararia o
  // instalador num byte que não é UTF-8; o diálogo o troca por U+FFFD (tx::POLITICA_ERROS), menos
  // num caminho digitado.
  std::optional<std::string> ler_linha() override {
    PyObject* f = fluxo("stdin");
    if (!f) return std::nullopt;
    Ref buffer(PyObject_GetAttrString(f, "buffer"));
    if (!buffer) PyErr_Clear();
    Ref linha = chamar(buffer ? buffer.get() : f, "readline");
    std::string s = utf8(linha.get());
    if (s.empty()) return std::nullopt;
    if (s.back() == '\n') s.pop_back();
    if (!s.empty() && s.back() == '\r') s.pop_back();
    return s;
  }
  bool entrada_eh_terminal() override {
    PyObject* f = fluxo("stdin");
    if (!f) return false;
    Ref r(PyObject_CallMethod(f, "isatty", nullptr));
    if (!r) {
      if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) lancar_erro_pendente();
      PyErr_Clear();
      return false;
    }
    int v = PyObject_IsTrue(r.get());
    if (v < 0) PyErr_Clear();
    return v == 1;
  }
  std::optional<std::string> ler_linha_oculta(std::string_view prompt) override {
    descarregar();
    return ler_sem_eco_terminal([&] {
      escrever(prompt);
      descarregar();
    });
  }
};

}  // namespace

Console& console_python() {
  static ConsolePython c;
  return c;
}

void avisar_console_falhou(int erro) {
  const std::string motivo = erro == EPIPE    ? texto_tabela(tx::CONSOLE_FECHADO)
                             : erro == ENOSPC ? texto_tabela(tx::CONSOLE_CHEIO)
                                              : std::generic_category().message(erro);
  const std::string mensagem = formatar_texto<tx::CONSOLE_FALHOU>(motivo);
  registrar(mensagem);  // quem ler o registro depois sabe por que ele para ali
  try {
    console_python().escrever_erro(mensagem + "\n");
    descarregar_em("stderr");
  } catch (const ConsoleFalhou&) {
    // A saída de erros também não aceita: não há onde dizer.
  }
}

bool interrupcao_pendente() {
  if (PyErr_CheckSignals() == 0) return false;
  // main transforma a interrupção em 130; o KeyboardInterrupt não pode ficar pendente.
  PyErr_Clear();
  return true;
}

void tolerar_erros_de_codificacao() {
  Ref args(PyTuple_New(0));
  Ref kw(PyDict_New());
  if (!args || !kw) {
    PyErr_Clear();
    return;
  }
  Ref politica = texto(texto_tabela(tx::POLITICA_ERROS));
  if (PyDict_SetItemString(kw.get(), "errors", politica.get()) != 0) {
    PyErr_Clear();
    return;
  }
  for (const char* nome : {"stdout", "stderr"}) {
    PyObject* f = fluxo(nome);
    if (!f) continue;
    Ref metodo(PyObject_GetAttrString(f, "reconfigure"));
    Ref r(metodo ? PyObject_Call(metodo.get(), args.get(), kw.get()) : nullptr);
    if (!r) PyErr_Clear();  // um fluxo sem reconfigure (trocado por outro objeto) fica como está
  }
}

}  // namespace trelm::py
