// O console do instalador dentro do Python: sys.stdout / sys.stderr / sys.stdin, para que o
// tratador de erros que main põe nos fluxos valha e a ordem da saída fique certa com os filhos.
// O Ctrl+C é o KeyboardInterrupt pendente do Python, visto por PyErr_CheckSignals.
#include "modulo/console_python.h"

#include "core/tabela.h"
#include "core/bytes_caminho.h"  // legivel: caminhos com bytes que não são UTF-8
#include "core/console.h"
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

void escrever_em(const char* nome, std::string_view t) {
  PyObject* f = fluxo(nome);
  if (!f || t.empty()) return;
  // Um caminho que não é UTF-8 aparece com os bytes escapados, não como U+FFFD.
  Ref s = texto(legivel(t));
  Ref r(PyObject_CallMethod(f, "write", "O", s.get()));
  if (!r) lancar_erro_pendente();
}

class ConsolePython : public Console {
 public:
  void escrever(std::string_view t) override { escrever_em("stdout", t); }
  void escrever_erro(std::string_view t) override { escrever_em("stderr", t); }
  void descarregar() override {
    for (const char* nome : {"stdout", "stderr"})
      if (PyObject* f = fluxo(nome)) chamar(f, "flush");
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
