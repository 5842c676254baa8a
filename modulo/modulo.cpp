// O módulo trelm_instalador: inicialização em fases (PEP 489), as constantes e o _ESTADO vistos
// do Python, main, os decodificadores da tabela e a fronteira onde cada exceção C++ vira a exceção
// Python correspondente (as demais funções ficam na tabela de funcoes.cpp).
// Carregar o módulo só decodifica a tabela e monta os nomes: não lê arquivo, não mostra nada e
// não inicia programa, a menos que ele seja o script principal (o nome do
// tx::NOME_SCRIPT_PRINCIPAL).
#include "core/arquivos.h"  // o texto dos erros de arquivo
#include "core/tabela.h"
#include "core/console.h"
#include "core/bytes_caminho.h"  // legivel: mensagens das exceções com os bytes de caminho escapados
#include "core/utilidades.h"
#include "instalador/instalador.h"
#include "modulo/console_python.h"
#include "modulo/conversoes.h"
#include "modulo/fronteira.h"
#include "modulo/python.h"
#include "modulo/sinais.h"

namespace trelm::py {

EstadoModulo* estado_de(PyObject* m) { return static_cast<EstadoModulo*>(PyModule_GetState(m)); }

PyObject* na_fronteira(PyObject* modulo, const std::function<PyObject*()>& f) {
  try {
    return f();
  } catch (const ErroPython& e) {
    e.restaurar();
  } catch (const Abortar& e) {
    Ref msg = texto(legivel(e.what()));
    PyErr_SetObject(estado_de(modulo)->abortar, msg.get());
  } catch (const SaidaProcesso& s) {
    Ref codigo(PyLong_FromLong(s.codigo));
    PyErr_SetObject(PyExc_SystemExit, codigo.get());
  } catch (const Interrupcao&) {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
  } catch (const ConsoleFalhou& f) {
    // Fora de main (uma função chamada do Python): o erro de escrita como o Python o daria.
    Ref exc(PyObject_CallFunction(PyExc_OSError, "is", f.erro,
                                  std::generic_category().message(f.erro).c_str()));
    if (exc) {
      Ref tipo(PyObject_Type(exc.get()));
      PyErr_SetObject(tipo.get(), exc.get());
    }
  } catch (const ErroValor& e) {
    Ref msg = texto(legivel(e.what()));
    PyErr_SetObject(PyExc_ValueError, msg.get());
  } catch (const std::system_error& e) {
    // OSError(errno, ...) já escolhe a subclasse (FileNotFoundError...) e põe o número na frente
    // do texto; por isso o texto não o traz. De um erro de arquivo vão a causa e os caminhos, como
    // o OSError do próprio Python os guarda (os.fsdecode: os bytes voltam inteiros).
    const auto* f = dynamic_cast<const fs::filesystem_error*>(&e);
    bool de_errno = e.code().category() == std::generic_category()
#ifndef _WIN32
                    || e.code().category() == std::system_category()
#endif
        ;
    auto caminho = [](const fs::path& p) {
      return p.empty() ? Ref(Py_NewRef(Py_None)) : nome_de_bytes(texto_caminho(p));
    };
    Ref msg = texto(de_errno && f ? op::causa_do_erro(e.code())
                    : f           ? legivel(op::texto_erro(e))
                                  : legivel(e.what()));
    Ref exc;
    if (de_errno && f)
      exc =
          Ref(PyObject_CallFunction(PyExc_OSError, "iOOOO", e.code().value(), msg.get(),
                                    caminho(f->path1()).get(), Py_None, caminho(f->path2()).get()));
    else if (de_errno)
      exc = Ref(PyObject_CallFunction(PyExc_OSError, "iO", e.code().value(), msg.get()));
    else
      exc = Ref(PyObject_CallFunction(PyExc_OSError, "O", msg.get()));
    if (exc) {
      Ref tipo(PyObject_Type(exc.get()));
      PyErr_SetObject(tipo.get(), exc.get());
    }
  } catch (const std::exception& e) {
    Ref msg = texto(legivel(e.what()));
    PyErr_SetObject(PyExc_RuntimeError, msg.get());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "erro desconhecido no instalador");
  }
  return nullptr;
}

namespace {

Ref lista_de(const std::vector<std::string>& v) {
  Ref l(PyList_New(0));
  if (!l) lancar_erro_pendente();
  for (const auto& s : v)
    if (PyList_Append(l.get(), texto(s).get()) != 0) lancar_erro_pendente();
  return l;
}

Ref tupla_de(const std::vector<std::string>& v) {
  Ref t(PyTuple_New(static_cast<Py_ssize_t>(v.size())));
  if (!t) lancar_erro_pendente();
  for (std::size_t i = 0; i < v.size(); ++i)
    if (PyTuple_SetItem(t.get(), static_cast<Py_ssize_t>(i), texto(v[i]).soltar()) != 0)
      lancar_erro_pendente();
  return t;
}

void por(PyObject* m, const char* nome, Ref valor) {
  if (PyModule_AddObjectRef(m, nome, valor.get()) != 0) lancar_erro_pendente();
}

void por_item(PyObject* d, PyObject* chave, PyObject* valor) {
  if (PyDict_SetItem(d, chave, valor) != 0) lancar_erro_pendente();
}

// _ESTADO espelha o estado que main muda (o caminho do registro e o modo sem perguntas).
PyObject* g_estado_py = nullptr;

void espelhar_estado() {
  if (!g_estado_py) return;
  const Estado& e = estado();
  Ref log = e.log ? nome_de_bytes(*e.log) : Ref(Py_NewRef(Py_None));  // um caminho
  por_item(g_estado_py, texto(texto_tabela(tx::ESTADO_LOG)).get(), log.get());
  por_item(g_estado_py, texto(texto_tabela(tx::ESTADO_NAO_INTERATIVO)).get(),
           e.nao_interativo ? Py_True : Py_False);
}

}  // namespace

void ler_estado_do_python() {
  if (!g_estado_py) return;
  Estado& e = estado();
  Ref k_log = texto(texto_tabela(tx::ESTADO_LOG));
  PyObject* log = PyDict_GetItemWithError(g_estado_py, k_log.get());  // emprestada
  if (!log && PyErr_Occurred()) lancar_erro_pendente();
  e.log = (!log || log == Py_None) ? std::nullopt : std::optional<std::string>(bytes_de_nome(log));
  Ref k_sim = texto(texto_tabela(tx::ESTADO_NAO_INTERATIVO));
  PyObject* sim = PyDict_GetItemWithError(g_estado_py, k_sim.get());
  if (!sim && PyErr_Occurred()) lancar_erro_pendente();
  e.nao_interativo = sim && de_verdade(sim);
}

namespace {

void montar_nomes(PyObject* m) {
  const Constantes& k = constantes();
  por(m, "_QV_P", tupla_de(tabela()));

  Ref urls(PyDict_New());
  if (!urls) lancar_erro_pendente();
  for (const auto& [so, url] : k.URL_DOWNLOAD)
    por_item(urls.get(), texto(so).get(), texto(url).get());
  por(m, "URL_DOWNLOAD", std::move(urls));
  por(m, "PASTA_UPDATE", texto(k.PASTA_UPDATE));
  por(m, "PASTA_BACKUP", texto(k.PASTA_BACKUP));
  por(m, "PASTA_ESTAGIO", texto(k.PASTA_ESTAGIO));
  por(m, "PREFIXO_ANTIGO", texto(k.PREFIXO_ANTIGO));
  por(m, "ARQUIVO_LOG", texto(k.ARQUIVO_LOG));
  por(m, "ARQUIVO_MANIFEST", texto(k.ARQUIVO_MANIFEST));
  por(m, "OBRIGATORIOS", lista_de(k.OBRIGATORIOS));
  por(m, "PASTAS_STREAMLIT", lista_de(k.PASTAS_STREAMLIT));
  por(m, "MAX_BACKUPS", Ref(PyLong_FromLong(MAX_BACKUPS)));
  Ref ignorar(PySet_New(nullptr));
  if (!ignorar) lancar_erro_pendente();
  for (const auto& s : k.IGNORAR)
    if (PySet_Add(ignorar.get(), texto(s).get()) != 0) lancar_erro_pendente();
  por(m, "IGNORAR", std::move(ignorar));
  por(m, "PG_WINGET_ID", texto(k.PG_WINGET_ID));
  por(m, "PG_PORTA", Ref(PyLong_FromLong(PG_PORTA)));
  por(m, "PG_DOWNLOAD", texto(k.PG_DOWNLOAD));
  por(m, "MARCA", texto(k.MARCA));
  por(m, "CHAVES_CONEXAO", tupla_de(k.CHAVES_CONEXAO));
  por(m, "PARAM_INICIALIZACAO", texto(k.PARAM_INICIALIZACAO));
  por(m, "HOSTS_LOCAIS", tupla_de(k.HOSTS_LOCAIS));
  Ref comandos(PyDict_New());
  if (!comandos) lancar_erro_pendente();
  for (const auto& [chave, passos] : k.COMANDOS_PG_LINUX) {
    Ref l(PyList_New(0));
    if (!l) lancar_erro_pendente();
    for (const auto& passo : passos) {
      Ref par(
          Py_BuildValue("(NO)", lista_de(passo.cmd).soltar(), passo.tolerada ? Py_True : Py_False));
      if (!par || PyList_Append(l.get(), par.get()) != 0) lancar_erro_pendente();
    }
    por_item(comandos.get(), texto(chave).get(), l.get());
  }
  por(m, "COMANDOS_PG_LINUX", std::move(comandos));

  Ref estado_py(PyDict_New());
  if (!estado_py) lancar_erro_pendente();
  por_item(estado_py.get(), texto(texto_tabela(tx::ESTADO_LOG)).get(), Py_None);
  por_item(estado_py.get(), texto(texto_tabela(tx::ESTADO_NAO_INTERATIVO)).get(), Py_False);
  Py_XDECREF(g_estado_py);
  g_estado_py = Py_NewRef(estado_py.get());
  por(m, "_ESTADO", std::move(estado_py));

  Ref abortar(PyErr_NewExceptionWithDoc(
      "trelm_instalador.Abortar", "Encerra a instalação; a mensagem é o texto mostrado ao usuário.",
      PyExc_Exception, nullptr));
  if (!abortar) lancar_erro_pendente();
  estado_de(m)->abortar = Py_NewRef(abortar.get());
  por(m, "Abortar", std::move(abortar));

  por(m, "HELPER_EXTRAIR", texto(k.HELPER_EXTRAIR));
  por(m, "HELPER_BANCO", texto(k.HELPER_BANCO));
}

std::optional<std::vector<std::string>> argumentos(PyObject* argv) {
  if (argv == Py_None) return std::nullopt;
  Py_ssize_t n = PySequence_Size(argv);
  if (n < 0) lancar_erro_pendente();
  std::vector<std::string> r;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item(PySequence_GetItem(argv, i));
    if (!item) lancar_erro_pendente();
    if (!PyUnicode_Check(item.get())) {
      PyErr_SetString(PyExc_TypeError, "argv deve ser uma lista de textos");
      lancar_erro_pendente();
    }
    r.push_back(bytes_de_nome(item.get()));  // caminhos vêm por aqui: os bytes do sistema
  }
  return r;
}

// sys.argv sem o nome do programa.
std::vector<std::string> argumentos_do_processo() {
  PyObject* argv = PySys_GetObject("argv");  // emprestada
  if (!argv || argv == Py_None) return {};
  auto todos = argumentos(argv);
  if (!todos || todos->empty()) return {};
  return std::vector<std::string>(todos->begin() + 1, todos->end());
}

// sys.executable e sys.version_info, para o que o instalador mostra e compara do próprio Python.
void registrar_interpretador() {
  InterpretadorAtual eu;
  PyObject* exe = PySys_GetObject("executable");  // emprestada
  if (exe && PyUnicode_Check(exe)) eu.caminho = bytes_de_nome(exe);
  if (PyObject* versao = PySys_GetObject("version_info")) {
    Ref maior(PySequence_GetItem(versao, 0)), menor(PySequence_GetItem(versao, 1));
    if (!maior || !menor) lancar_erro_pendente();
    eu.maior = static_cast<int>(PyLong_AsLong(maior.get()));
    eu.menor = static_cast<int>(PyLong_AsLong(menor.get()));
    if (PyErr_Occurred()) lancar_erro_pendente();
  }
  definir_interpretador_atual(std::move(eu));
}

int rodar_main(PyObject* raiz, PyObject* argv) {
  tolerar_erros_de_codificacao();
  std::optional<std::string> r;
  if (raiz != Py_None) {
    Ref caminho(PyOS_FSPath(raiz));
    if (!caminho) lancar_erro_pendente();
    r = bytes_de_nome(caminho.get());
  }
  auto a = argumentos(argv);
  if (!a) a = argumentos_do_processo();
  FimComoInterrupcao fim;
  try {
    return main_instalador(r, a);
  } catch (const ConsoleFalhou& f) {
    // A saída fechada (um pipe cujo leitor saiu) ou cheia: o que a execução tinha a desfazer já
    // foi desfeito no caminho; falta dizer por que parou, onde ainda dá.
    avisar_console_falhou(f.erro);
    return 1;
  }
}

PyObject* py_main(PyObject* m, PyObject* args, PyObject* kw) {
  static const char* nomes[] = {"raiz", "argv", nullptr};
  PyObject* raiz = Py_None;
  PyObject* argv = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "|OO:main", const_cast<char**>(nomes), &raiz, &argv))
    return nullptr;
  return na_fronteira(m, [&] { return PyLong_FromLong(rodar_main(raiz, argv)); });
}

PyObject* py_chave_pacote(PyObject* m, PyObject*) {
  return na_fronteira(m, [] {
    Chave c = _chave_pacote();
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(c.data()),
                                     static_cast<Py_ssize_t>(c.size()));
  });
}

// As três peças com que a tabela foi decodificada, que ficam no módulo depois da carga.
PyObject* py_qv_z(PyObject* m, PyObject* dados) {
  return na_fronteira(m, [&] {
    std::string r = inflar(utf8(dados));
    return PyBytes_FromStringAndSize(r.data(), static_cast<Py_ssize_t>(r.size()));
  });
}

PyObject* py_qv_b(PyObject* m, PyObject* dados) {
  return na_fronteira(m, [&] {
    std::string r = base85_para_bytes(utf8(dados));
    return PyBytes_FromStringAndSize(r.data(), static_cast<Py_ssize_t>(r.size()));
  });
}

PyObject* py_qv_j(PyObject* m, PyObject* dados) {
  return na_fronteira(m, [&] {
    Json valor;
    try {
      valor = Json::parse(utf8(dados));
    } catch (const Json::parse_error& e) {
      throw ErroValor(e.what());
    }
    return py_json(valor).soltar();
  });
}

PyMethodDef METODOS[] = {
    {"main", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_main)),
     METH_VARARGS | METH_KEYWORDS,
     "main(raiz=None, argv=None): roda o instalador e devolve o código de saída."},
    {"_chave_pacote", py_chave_pacote, METH_NOARGS, "A chave do pacote (32 bytes)."},
    {"_qv_z", py_qv_z, METH_O, "_qv_z(dados): os bytes de um fluxo zlib inflados."},
    {"_qv_b", py_qv_b, METH_O, "_qv_b(texto): os bytes de um texto em base85 (RFC 1924)."},
    {"_qv_j", py_qv_j, METH_O, "_qv_j(texto): o valor de um texto JSON."},
    {nullptr, nullptr, 0, nullptr}};

int exec_modulo(PyObject* m) {
  PyObject* r = na_fronteira(m, [&]() -> PyObject* {
    carregar_tabela();
    montar_nomes(m);
    acrescentar_funcoes(m);
    definir_console(&console_python());
    definir_gancho_interrupcao(interrupcao_pendente);
    definir_gancho_estado(espelhar_estado);
    registrar_interpretador();

    // Como script principal: main com a pasta do próprio arquivo e o fim do processo.
    Ref nome(PyModule_GetNameObject(m));
    if (!nome) lancar_erro_pendente();
    int principal = PyObject_RichCompareBool(
        nome.get(), texto(texto_tabela(tx::NOME_SCRIPT_PRINCIPAL)).get(), Py_EQ);
    if (principal < 0) lancar_erro_pendente();
    if (principal) {
      Ref arquivo(PyModule_GetFilenameObject(m));
      if (!arquivo) lancar_erro_pendente();
      std::string pasta =
          texto_caminho(fs::absolute(caminho_de(utf8(arquivo.get()))).parent_path());
      Ref raiz = texto(pasta);
      Ref codigo(PyLong_FromLong(rodar_main(raiz.get(), Py_None)));
      PyErr_SetObject(PyExc_SystemExit, codigo.get());
      return nullptr;
    }
    return Py_NewRef(Py_None);
  });
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

int percorrer(PyObject* m, visitproc visit, void* arg) {
  if (auto* e = estado_de(m)) Py_VISIT(e->abortar);
  return 0;
}

int limpar(PyObject* m) {
  if (auto* e = estado_de(m)) Py_CLEAR(e->abortar);
  return 0;
}

void liberar(void* m) { limpar(static_cast<PyObject*>(m)); }

PyModuleDef_Slot SLOTS[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_modulo)}, {0, nullptr}};

PyModuleDef DEFINICAO = {
    PyModuleDef_HEAD_INIT,
    "trelm_instalador",
    "Instalador do Trelm: main(raiz, argv) roda uma instalação e devolve o código de saída.",
    sizeof(EstadoModulo),
    METODOS,
    SLOTS,
    percorrer,
    limpar,
    liberar,
};

}  // namespace

}  // namespace trelm::py

PyMODINIT_FUNC PyInit_trelm_instalador() { return PyModuleDef_Init(&trelm::py::DEFINICAO); }

// Quem carrega um módulo de extensão com o nome "__main__" procura esta função: é assim que o
// módulo roda como script principal (a guarda no fim da inicialização).
PyMODINIT_FUNC PyInit___main__() { return PyModuleDef_Init(&trelm::py::DEFINICAO); }
