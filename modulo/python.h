// O que os arquivos do módulo compartilham: referências com dono, o erro do Python levado através
// do código C++ e as conversões de texto. Só o módulo inclui Python.h (API limitada 3.11).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace trelm::py {

// Uma referência nova, liberada no destrutor.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* o) : o_(o) {}
  ~Ref() { Py_XDECREF(o_); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& r) noexcept : o_(r.o_) { r.o_ = nullptr; }
  Ref& operator=(Ref&& r) noexcept {
    if (this != &r) {
      Py_XDECREF(o_);
      o_ = r.o_;
      r.o_ = nullptr;
    }
    return *this;
  }
  PyObject* get() const { return o_; }
  PyObject* soltar() {
    PyObject* o = o_;
    o_ = nullptr;
    return o;
  }
  explicit operator bool() const { return o_ != nullptr; }

 private:
  PyObject* o_ = nullptr;
};

// Uma exceção do Python que saiu de uma chamada feita pelo instalador (escrever no console, por
// exemplo). Vai pelo código C++ como um erro comum e volta a ser a mesma exceção na fronteira.
class ErroPython : public std::runtime_error {
 public:
  // Tira o erro pendente do interpretador; chame só com um erro pendente.
  ErroPython();
  // Põe o erro de volta como pendente (na fronteira, antes de devolver NULL).
  void restaurar() const;

 private:
  struct Triplo;
  std::shared_ptr<Triplo> t_;
};

// Converte o erro pendente: KeyboardInterrupt vira Interrupcao, o resto ErroPython.
[[noreturn]] void lancar_erro_pendente();

// Texto UTF-8 do instalador para str (bytes inválidos viram U+FFFD).
Ref texto(std::string_view s);
// str (ou bytes) para UTF-8; os substitutos de surrogateescape voltam aos bytes originais, como
// o Python faz com nomes de arquivo. Lança ErroPython se não for texto.
std::string utf8(PyObject* o);
// Nomes de arquivo e argumentos da linha de comando, como os.fsencode e os.fsdecode: os bytes
// exatos do sistema (no POSIX, na codificação dele com surrogateescape), nunca trocados.
std::string bytes_de_nome(PyObject* o);
Ref nome_de_bytes(std::string_view s);

}  // namespace trelm::py
