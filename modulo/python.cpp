// Erros do Python através do código C++ e conversões de texto entre os dois lados.
#include "modulo/python.h"

#include "core/base.h"

namespace trelm::py {

// Copies of an ErroPython share one Triplo through shared_ptr, so the three owned references are
// released once, with the last copy.
struct ErroPython::Triplo {
  PyObject* tipo = nullptr;
  PyObject* valor = nullptr;
  PyObject* rastro = nullptr;
  ~Triplo() {
    Py_XDECREF(tipo);
    Py_XDECREF(valor);
    Py_XDECREF(rastro);
  }
};

namespace {
std::string descrever_pendente() {
  PyObject *t, *v, *r;
  // Fetching clears the error indicator, so str() can run; the references go back through
  // PyErr_Restore below.
  PyErr_Fetch(&t, &v, &r);
  std::string d = "erro do Python";
  if (v) {
    Ref s(PyObject_Str(v));
    if (s) {
      Py_ssize_t n;
      if (const char* c = PyUnicode_AsUTF8AndSize(s.get(), &n))
        d.assign(c, static_cast<std::size_t>(n));
    }
    // If str() or the UTF-8 conversion failed, d keeps its default text and that secondary error
    // is dropped.
    PyErr_Clear();
  }
  PyErr_Restore(t, v, r);
  return d;
}
}  // namespace

ErroPython::ErroPython()
    : std::runtime_error(descrever_pendente()), t_(std::make_shared<Triplo>()) {
  // The base initializer ran first and left the error pending, so this fetch still finds it and
  // takes ownership.
  PyErr_Fetch(&t_->tipo, &t_->valor, &t_->rastro);
}

void ErroPython::restaurar() const {
  // PyErr_Restore steals references; these increments let Triplo keep its own.
  Py_XINCREF(t_->tipo);
  Py_XINCREF(t_->valor);
  Py_XINCREF(t_->rastro);
  PyErr_Restore(t_->tipo, t_->valor, t_->rastro);
}

void lancar_erro_pendente() {
  if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
    PyErr_Clear();
    throw Interrupcao{};
  }
  throw ErroPython();
}

Ref texto(std::string_view s) {
  Ref r(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
  if (!r) lancar_erro_pendente();
  return r;
}

std::string utf8(PyObject* o) {
  // Declared outside the if because o borrows from it until the final copy.
  Ref b;
  if (PyUnicode_Check(o)) {
    // For example, U+DCE9 becomes the single byte 0xE9.
    b = Ref(PyUnicode_AsEncodedString(o, "utf-8", "surrogateescape"));
    if (!b) lancar_erro_pendente();
    o = b.get();
  }
  char* dados;
  Py_ssize_t n;
  if (!PyBytes_Check(o) || PyBytes_AsStringAndSize(o, &dados, &n) != 0) {
    // A failed PyBytes_Check sets no error, and lancar_erro_pendente needs one pending.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "esperava um texto");
    lancar_erro_pendente();
  }
  return std::string(dados, static_cast<std::size_t>(n));
}

std::string bytes_de_nome(PyObject* o) {
  if (!PyUnicode_Check(o)) return utf8(o);  // bytes já são o nome
  Ref b(PyUnicode_EncodeFSDefault(o));
  if (!b) lancar_erro_pendente();
  return utf8(b.get());
}

Ref nome_de_bytes(std::string_view s) {
  Ref r(PyUnicode_DecodeFSDefaultAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
  if (!r) lancar_erro_pendente();
  return r;
}

}  // namespace trelm::py
