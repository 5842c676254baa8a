/* Módulo de conferência da libpython3.a e dos cabeçalhos do Windows: um módulo da ABI estável que
 * só pode ligar se os símbolos que ele usa (funções e dados) vierem da python3.dll. */
#define Py_LIMITED_API 0x030B0000
#include <Python.h>

static PyObject* versao(PyObject* self, PyObject* args) {
  (void)self;
  (void)args;
  return PyLong_FromLong((long)sizeof(void*));
}

static PyMethodDef metodos[] = {{"versao", versao, METH_NOARGS, NULL}, {NULL, NULL, 0, NULL}};

static struct PyModuleDef definicao = {
    PyModuleDef_HEAD_INIT, "sonda", NULL, -1, metodos, NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit_sonda(void) {
  PyObject* m = PyModule_Create(&definicao);
  if (m != NULL && PyModule_AddObjectRef(m, "nada", Py_None) < 0) {
    Py_DECREF(m);
    return NULL;
  }
  return m;
}
