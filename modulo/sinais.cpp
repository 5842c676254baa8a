// Os sinais de fim tratados como Ctrl+C durante main, pelo módulo signal do Python: o tratador
// em C dele só marca o sinal, e a verificação de interrupções do instalador o encontra.
#include "modulo/sinais.h"

#include <csignal>  // SIGINT do fechamento do console no Windows

#include "core/console.h"  // o fechamento do console no Windows

namespace trelm::py {

FimComoInterrupcao::FimComoInterrupcao() {
  signal_ = Ref(PyImport_ImportModule("signal"));
  Ref tratador =
      signal_ ? Ref(PyObject_GetAttrString(signal_.get(), "default_int_handler")) : Ref();
  if (tratador) {
    for (const char* nome : {"SIGTERM", "SIGHUP"}) {
      Ref numero(PyObject_GetAttrString(signal_.get(), nome));
      if (!numero) {
        PyErr_Clear();  // sinal que este sistema não tem
        continue;
      }
      Ref anterior(PyObject_CallMethod(signal_.get(), "getsignal", "O", numero.get()));
      if (!anterior ||
          !Ref(PyObject_CallMethod(signal_.get(), "signal", "OO", numero.get(), tratador.get()))) {
        PyErr_Clear();
        continue;
      }
      anteriores_.emplace_back(std::move(numero), std::move(anterior));
    }
  }
  PyErr_Clear();
#ifdef _WIN32
  // Da thread do aviso do sistema, sem o GIL: só marca o Ctrl+C, como o tratador de sinais faria.
  vigiar_fechamento_do_console([] { PyErr_SetInterruptEx(SIGINT); });
#endif
}

FimComoInterrupcao::~FimComoInterrupcao() {
#ifdef _WIN32
  vigiar_fechamento_do_console(nullptr);
#endif
  // main pode estar saindo com uma exceção pendente: ela fica intacta.
  PyObject *t, *v, *r;
  PyErr_Fetch(&t, &v, &r);
  for (auto& [numero, anterior] : anteriores_) {
    // Um tratador anterior que não veio do Python (None) não pode ser reposto; fica o padrão.
    PyObject* repor = anterior.get() == Py_None ? nullptr : anterior.get();
    Ref padrao;
    if (!repor) {
      padrao = Ref(PyObject_GetAttrString(signal_.get(), "SIG_DFL"));
      repor = padrao.get();
    }
    if (!repor || !Ref(PyObject_CallMethod(signal_.get(), "signal", "OO", numero.get(), repor)))
      PyErr_Clear();
  }
  PyErr_Restore(t, v, r);
}

}  // namespace trelm::py
