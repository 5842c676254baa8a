// Conversões entre os valores do Python e os tipos do instalador; os registros tipados viram
// dicionários com as chaves da tabela de textos e voltam deles.
#include "modulo/conversoes.h"

#include <cstring>

#include "core/tabela.h"

namespace trelm::py {

namespace {

// Raises TypeError with the Python type name of the value. It throws through lancar_erro_pendente,
// so code after a call to it doesn't run.
[[noreturn]] void tipo_errado(const char* esperado, PyObject* o) {
  Ref nome(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__"));
  std::string t = nome ? utf8(nome.get()) : "?";
  // A failed name lookup would leave its own error pending; it is cleared before the TypeError is
  // set, and the message then shows "?".
  PyErr_Clear();
  PyErr_Format(PyExc_TypeError, "esperava %s, recebeu %s", esperado, t.c_str());
  lancar_erro_pendente();
}

// Takes ownership of a new reference; NULL means the Python call failed with an error set, which
// leaves here as a C++ exception.
Ref verificar(PyObject* o) {
  if (!o) lancar_erro_pendente();
  return Ref(o);
}

Ref chave(int n) { return texto(texto_tabela(n)); }

// PyDict_SetItem takes its own references, so the temporary key and the caller's Ref can be
// released afterwards.
void por(PyObject* d, int n, const Ref& v) {
  if (PyDict_SetItem(d, chave(n).get(), v.get()) != 0) lancar_erro_pendente();
}

// O valor da chave n de um mapeamento, ou nenhum quando falta.
Ref item(PyObject* d, int n) {
  // Uma lista também tem o acesso por índice do mapeamento: o registro é o que tem keys().
  if (!PyDict_Check(d) && !PyObject_HasAttrString(d, "keys")) tipo_errado("um dicionário", d);
  // An absent key gives an empty Ref, while a key holding None gives a Ref to None; callers test
  // the two cases separately.
  Ref k = chave(n);
  int tem = PyMapping_HasKey(d, k.get());
  if (!tem) return Ref();
  return verificar(PyObject_GetItem(d, k.get()));
}

// Um texto do registro: nenhum (ou ausente) é o texto vazio, número vira seus dígitos.
std::string texto_do_item(PyObject* d, int n) {
  // A port stored as 5432 comes back as "5432"; None and an absent key both come back as "".
  Ref v = item(d, n);
  if (!v || v.get() == Py_None) return {};
  if (PyUnicode_Check(v.get())) return utf8(v.get());
  return utf8(verificar(PyObject_Str(v.get())).get());
}

Ref novo_dict() { return verificar(PyDict_New()); }

// Calls f on each element of any Python iterable. The element is borrowed by f and released after
// the call, also when f throws.
template <class F>
void percorrer(PyObject* o, F&& f) {
  Ref it = verificar(PyObject_GetIter(o));
  while (PyObject* x = PyIter_Next(it.get())) {
    Ref r(x);
    f(r.get());
  }
  // PyIter_Next returns NULL both at the end and on failure; only the pending error tells them
  // apart.
  if (PyErr_Occurred()) lancar_erro_pendente();
}

// Accepts any sequence of two elements, tuple or list, and returns new references to both.
std::pair<Ref, Ref> par(PyObject* o) {
  if (PySequence_Check(o) && PySequence_Size(o) == 2)
    return {verificar(PySequence_GetItem(o, 0)), verificar(PySequence_GetItem(o, 1))};
  // PySequence_Size may have failed and left an error, which must not mix with the TypeError
  // raised next.
  PyErr_Clear();
  tipo_errado("um par", o);
}

}  // namespace

std::string de_texto(PyObject* o) {
  if (!PyUnicode_Check(o)) tipo_errado("um texto", o);
  return utf8(o);
}

// PyOS_FSPath lets text and bytes through, calls __fspath__ on other objects and raises TypeError
// when there is none.
std::string de_nome(PyObject* o) { return bytes_de_nome(verificar(PyOS_FSPath(o)).get()); }

fs::path de_caminho(PyObject* o) { return caminho_de(de_nome(o)); }

bool de_verdade(PyObject* o) {
  // PyObject_IsTrue may run the object's own __bool__ or __len__, so it can fail; -1 is the error,
  // not a truth value.
  int r = PyObject_IsTrue(o);
  if (r < 0) lancar_erro_pendente();
  return r != 0;
}

long long de_inteiro(PyObject* o) {
  // bool is a subclass of int in Python, so True passes this check and gives 1.
  if (!PyLong_Check(o)) tipo_errado("um inteiro", o);
  long long r = PyLong_AsLongLong(o);
  // -1 is also a valid result, so the pending error decides: -1 converts normally, while 2**63
  // leaves as OverflowError.
  if (r == -1 && PyErr_Occurred()) lancar_erro_pendente();
  return r;
}

double de_numero(PyObject* o) {
  // Besides float, this takes objects with __float__ or __index__: the integer 2 gives 2.0. As
  // with integers, -1.0 alone doesn't prove a failure.
  double r = PyFloat_AsDouble(o);
  if (r == -1.0 && PyErr_Occurred()) lancar_erro_pendente();
  return r;
}

std::vector<std::string> de_lista_textos(PyObject* o) {
  // Text is itself iterable: without this test "abc" would turn into the list "a", "b", "c".
  if (PyUnicode_Check(o)) tipo_errado("uma lista de textos", o);
  std::vector<std::string> r;
  percorrer(o, [&](PyObject* x) { r.push_back(de_texto(x)); });
  return r;
}

Json de_json(PyObject* o) {
  if (o == Py_None) return nullptr;
  // This test must come before the integer one, because True and False also pass PyLong_Check and
  // would become 1 and 0.
  if (PyBool_Check(o)) return o == Py_True;
  if (PyLong_Check(o)) {
    int estouro = 0;
    long long i = PyLong_AsLongLongAndOverflow(o, &estouro);
    if (!estouro) return i;
    // An integer outside long long is read from its decimal digits as a double: 2**63 becomes
    // 9223372036854775808.0.
    return std::stod(utf8(verificar(PyObject_Str(o)).get()));
  }
  if (PyFloat_Check(o)) return PyFloat_AsDouble(o);
  if (PyUnicode_Check(o)) return utf8(o);
  if (PyDict_Check(o)) {
    Json j = Json::object();
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    // PyDict_Next lends k and v without new references, and pos belongs to it; the dictionary must
    // not change during the loop.
    while (PyDict_Next(o, &pos, &k, &v)) {
      if (!PyUnicode_Check(k)) tipo_errado("chaves de texto", k);
      j[utf8(k)] = de_json(v);
    }
    return j;
  }
  if (PyList_Check(o) || PyTuple_Check(o)) {
    Json j = Json::array();
    // Each element goes through de_json again, so nested lists and dictionaries convert at any
    // level.
    percorrer(o, [&](PyObject* x) { j.push_back(de_json(x)); });
    return j;
  }
  tipo_errado("um valor JSON", o);
}

Chave de_chave(PyObject* o) {
  char* dados;
  Py_ssize_t n;
  // dados points into the bytes object itself. The type test comes first, and on failure
  // tipo_errado doesn't return, so n is read only once filled.
  if (!PyBytes_Check(o) || PyBytes_AsStringAndSize(o, &dados, &n) != 0) tipo_errado("bytes", o);
  Chave c{};
  if (n != static_cast<Py_ssize_t>(c.size())) {
    PyErr_SetString(PyExc_ValueError, "a chave tem 32 bytes");
    lancar_erro_pendente();
  }
  // The length was checked just above, so the copy fills c exactly and no longer depends on the
  // Python object.
  std::memcpy(c.data(), dados, c.size());
  return c;
}

Args de_args(PyObject* o) {
  // Os caminhos (pacote, python, destino) guardam os bytes do sistema, como os.fsencode.
  auto campo = [&](const char* nome, bool caminho = false) -> std::optional<std::string> {
    Ref v(PyObject_GetAttrString(o, nome));
    if (!v) {
      // Only a missing attribute counts as absent; another error, such as one raised inside a
      // property, goes on to the caller.
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) lancar_erro_pendente();
      PyErr_Clear();
      return std::nullopt;
    }
    if (v.get() == Py_None) return std::nullopt;
    if (caminho && (PyUnicode_Check(v.get()) || PyBytes_Check(v.get())))
      return bytes_de_nome(v.get());
    if (PyUnicode_Check(v.get())) return utf8(v.get());
    // Other types use str(): pg_porta=5432 gives "5432". Empty text stays a present value, unlike
    // None.
    return utf8(verificar(PyObject_Str(v.get())).get());
  };
  Args a;
  a.pacote = campo("pacote", true);
  a.python = campo("python", true);
  a.destino = campo("destino", true);
  Ref sim(PyObject_GetAttrString(o, "sim"));
  // When sim can't be read the error is dropped and a.sim keeps the value it has in a new Args.
  if (sim)
    a.sim = de_verdade(sim.get());
  else
    PyErr_Clear();
  a.pg_host = campo("pg_host");
  a.pg_porta = campo("pg_porta");
  a.pg_banco = campo("pg_banco");
  a.pg_usuario = campo("pg_usuario");
  return a;
}

InfoPostgres de_info(PyObject* o) {
  InfoPostgres i;
  // An absent key and a falsy value, None included, both count as false.
  auto verdade = [&](int n) {
    Ref v = item(o, n);
    return v && de_verdade(v.get());
  };
  // An absent service list leaves i.servicos empty. CHAVE_ATIVO is read twice on purpose of scope:
  // here for each service, below for the whole record.
  if (Ref s = item(o, tx::CHAVE_SERVICOS))
    percorrer(s.get(), [&](PyObject* e) {
      Ref ativo = item(e, tx::CHAVE_ATIVO);
      i.servicos.push_back(
          {texto_do_item(e, tx::CHAVE_NOME_SERVICO), ativo && de_verdade(ativo.get())});
    });
  if (Ref e = item(o, tx::CHAVE_EXECUTAVEIS)) i.executaveis = de_lista_textos(e.get());
  i.porta_aberta = verdade(tx::CHAVE_PORTA_ABERTA);
  i.instalado = verdade(tx::CHAVE_INSTALADO);
  i.ativo = verdade(tx::CHAVE_ATIVO);
  return i;
}

ResultadoPostgres de_resultado_pg(PyObject* o) {
  ResultadoPostgres r{};
  Ref rodando = item(o, tx::CHAVE_PG_RODANDO);
  r.rodando = rodando && de_verdade(rodando.get());
  // Um registro de credenciais ausente ou vazio: nenhuma credencial.
  Ref cred = item(o, tx::CHAVE_CREDENCIAIS);
  // py_credenciais writes {} when there are no credentials, and that empty dictionary reads back
  // here as none. A record with only the user yields an empty senha.
  if (cred && cred.get() != Py_None && de_verdade(cred.get()))
    r.credenciais = CredenciaisPostgres{texto_do_item(cred.get(), tx::CHAVE_USUARIO),
                                        texto_do_item(cred.get(), tx::CHAVE_SENHA)};
  return r;
}

Conexao de_conexao(PyObject* o) {
  Conexao c;
  c.host = texto_do_item(o, tx::CHAVE_HOST);
  c.porta = texto_do_item(o, tx::CHAVE_PORTA);
  c.banco = texto_do_item(o, tx::CHAVE_BANCO);
  c.usuario = texto_do_item(o, tx::CHAVE_USUARIO);
  c.senha = texto_do_item(o, tx::CHAVE_SENHA);
  // The driver is optional: absent or None leaves c.driver without a value, whereas the fields
  // above fall back to "".
  if (Ref d = item(o, tx::CHAVE_DRIVER); d && d.get() != Py_None)
    c.driver = texto_do_item(o, tx::CHAVE_DRIVER);
  Ref t = item(o, tx::CHAVE_TESTADA);
  c.testada = t && de_verdade(t.get());
  return c;
}

Substituidos de_substituidos(PyObject* o) {
  Substituidos r;
  // Each entry is a pair of text and path, kept in the order of the iterable.
  percorrer(o, [&](PyObject* e) {
    auto [a, b] = par(e);
    r.emplace_back(de_texto(a.get()), de_caminho(b.get()));
  });
  return r;
}

CopiadosSt de_copiados(PyObject* o) {
  CopiadosSt r;
  // Each entry is a pair of path and truth value, the same shape acrescentar_copiados writes.
  percorrer(o, [&](PyObject* e) {
    auto [a, b] = par(e);
    r.emplace_back(de_caminho(a.get()), de_verdade(b.get()));
  });
  return r;
}

PastaBkp de_pasta_bkp(PyObject* o) {
  if (!PyCallable_Check(o)) tipo_errado("uma função", o);
  // A função vive enquanto o PastaBkp viver (a chamada que o recebeu).
  auto f = std::shared_ptr<PyObject>(Py_NewRef(o), [](PyObject* p) { Py_DECREF(p); });
  // The Python function runs again on every call of the result, not here. Its exception, or a
  // result that isn't a path, leaves as an error from that call.
  return [f]() { return de_caminho(verificar(PyObject_CallNoArgs(f.get())).get()); };
}

// Ref releases what it holds, so the shared None needs a new reference first; py_verdade does the
// same for True and False.
Ref py_nenhum() { return Ref(Py_NewRef(Py_None)); }
Ref py_verdade(bool b) { return Ref(Py_NewRef(b ? Py_True : Py_False)); }
Ref py_inteiro(long long i) { return verificar(PyLong_FromLongLong(i)); }
Ref py_texto_opcional(const std::optional<std::string>& s) { return s ? texto(*s) : py_nenhum(); }

Ref py_caminho(const fs::path& p) { return nome_de_bytes(texto_caminho(p)); }

Ref py_nome(const std::string& s) { return nome_de_bytes(s); }

Ref py_lista(const std::vector<std::string>& v) {
  Ref l = verificar(PyList_New(0));
  // PyList_Append takes its own reference, so the temporary text can go at the end of the
  // statement.
  for (const auto& s : v)
    if (PyList_Append(l.get(), texto(s).get()) != 0) lancar_erro_pendente();
  return l;
}

// The inverse of de_json, recursive over arrays and objects. Null, discarded and binary values
// come out as None.
Ref py_json(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return py_nenhum();
    case Json::value_t::boolean:
      return py_verdade(j.get<bool>());
    case Json::value_t::number_integer:
      return py_inteiro(j.get<long long>());
    case Json::value_t::number_unsigned:
      // Unsigned values have their own branch so that one above the long long range, such as
      // 18446744073709551615, stays exact.
      return verificar(PyLong_FromUnsignedLongLong(j.get<unsigned long long>()));
    case Json::value_t::number_float:
      return verificar(PyFloat_FromDouble(j.get<double>()));
    case Json::value_t::string:
      return texto(j.get_ref<const std::string&>());
    case Json::value_t::array: {
      Ref l = verificar(PyList_New(0));
      for (const auto& x : j)
        if (PyList_Append(l.get(), py_json(x).get()) != 0) lancar_erro_pendente();
      return l;
    }
    case Json::value_t::object: {
      Ref d = novo_dict();
      for (const auto& [k, v] : j.items())
        if (PyDict_SetItem(d.get(), texto(k).get(), py_json(v).get()) != 0) lancar_erro_pendente();
      return d;
    }
    case Json::value_t::binary:
      break;
  }
  return py_nenhum();
}

Ref py_versao(const Versao& v) {
  Ref t = verificar(PyTuple_New(static_cast<Py_ssize_t>(v.numeros.size())));
  for (std::size_t i = 0; i < v.numeros.size(); ++i) {
    // The numbers are kept as text, so a part may exceed long long. Base 10 accepts leading zeros:
    // {"2", "05"} gives (2, 5).
    PyObject* n = PyLong_FromString(v.numeros[i].c_str(), nullptr, 10);
    // PyTuple_SetItem takes over the reference to n, even on failure, so n isn't released here.
    if (!n || PyTuple_SetItem(t.get(), static_cast<Py_ssize_t>(i), n) != 0) lancar_erro_pendente();
  }
  return t;
}

Ref py_listagem(const Listagem& l) {
  Ref d = novo_dict();
  for (const auto& [caminho, tamanho] : l)
    if (PyDict_SetItem(d.get(), nome_de_bytes(caminho).get(),
                       verificar(PyLong_FromUnsignedLongLong(tamanho)).get()) != 0)
      lancar_erro_pendente();
  return d;
}

// Writes the keys de_info reads, including false flags and empty lists, so the dictionary can be
// passed back to the functions that take info.
Ref py_info(const InfoPostgres& i) {
  Ref servicos = verificar(PyList_New(0));
  for (const auto& s : i.servicos) {
    Ref e = novo_dict();
    por(e.get(), tx::CHAVE_NOME_SERVICO, texto(s.nome));
    por(e.get(), tx::CHAVE_ATIVO, py_verdade(s.ativo));
    if (PyList_Append(servicos.get(), e.get()) != 0) lancar_erro_pendente();
  }
  Ref d = novo_dict();
  por(d.get(), tx::CHAVE_SERVICOS, servicos);
  por(d.get(), tx::CHAVE_EXECUTAVEIS, py_lista(i.executaveis));
  por(d.get(), tx::CHAVE_PORTA_ABERTA, py_verdade(i.porta_aberta));
  por(d.get(), tx::CHAVE_INSTALADO, py_verdade(i.instalado));
  por(d.get(), tx::CHAVE_ATIVO, py_verdade(i.ativo));
  return d;
}

// No credentials gives an empty dictionary rather than None.
Ref py_credenciais(const std::optional<CredenciaisPostgres>& c) {
  Ref d = novo_dict();
  if (c) {
    por(d.get(), tx::CHAVE_USUARIO, texto(c->usuario));
    por(d.get(), tx::CHAVE_SENHA, texto(c->senha));
  }
  return d;
}

Ref py_resultado_pg(const std::optional<ResultadoPostgres>& r) {
  if (!r) return py_nenhum();
  Ref d = novo_dict();
  por(d.get(), tx::CHAVE_PG_RODANDO, py_verdade(r->rodando));
  por(d.get(), tx::CHAVE_CREDENCIAIS, py_credenciais(r->credenciais));
  return d;
}

Ref py_conexao(const Conexao& c, bool com_testada) {
  Ref d = novo_dict();
  // An omitted field reads back as "" in de_conexao, so nothing is lost on the way back.
  auto se_houver = [&](int n, const std::string& v) {
    if (!v.empty()) por(d.get(), n, texto(v));
  };
  se_houver(tx::CHAVE_HOST, c.host);
  se_houver(tx::CHAVE_PORTA, c.porta);
  se_houver(tx::CHAVE_BANCO, c.banco);
  se_houver(tx::CHAVE_USUARIO, c.usuario);
  se_houver(tx::CHAVE_SENHA, c.senha);
  if (c.driver) por(d.get(), tx::CHAVE_DRIVER, texto(*c.driver));
  if (com_testada) por(d.get(), tx::CHAVE_TESTADA, py_verdade(c.testada));
  return d;
}

void acrescentar_copiados(PyObject* lista, const CopiadosSt& c, std::size_t desde) {
  // With desde = 2 and five entries, entries 2, 3 and 4 are added; with desde equal to the size,
  // nothing is.
  for (std::size_t i = desde; i < c.size(); ++i) {
    // "N" hands over the reference released by soltar, while "O" adds one of its own to the shared
    // True or False.
    Ref e(Py_BuildValue("(NO)", py_caminho(c[i].first).soltar(), c[i].second ? Py_True : Py_False));
    if (!e || PyList_Append(lista, e.get()) != 0) lancar_erro_pendente();
  }
}

}  // namespace trelm::py
