// A fronteira entre o Python e o instalador: o estado do módulo, a conversão das exceções C++
// nas do Python e o _ESTADO que o chamador pode mudar antes de chamar uma função.
#pragma once

#include <functional>

#include "modulo/python.h"

namespace trelm::py {

struct EstadoModulo {
  PyObject* abortar;  // o tipo Abortar deste módulo
};

EstadoModulo* estado_de(PyObject* m);

// Roda `f`; a exceção C++ que sair dele vira a exceção Python correspondente e o resultado NULL.
PyObject* na_fronteira(PyObject* modulo, const std::function<PyObject*()>& f);

// Copia _ESTADO (o registro e o modo sem perguntas) para o estado do instalador.
void ler_estado_do_python();

// As funções do instalador (funcoes.cpp), acrescentadas ao módulo na inicialização.
void acrescentar_funcoes(PyObject* m);

}  // namespace trelm::py
