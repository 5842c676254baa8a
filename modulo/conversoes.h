// Conversões entre os valores do Python e os tipos do instalador (caminhos, comandos, JSON e os
// registros tipados, que do lado do Python são dicionários com as chaves da tabela de textos).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "connection/conexao.h"  // Conexao
#include "core/base.h"
#include "core/utilidades.h"    // Versao, caminhos em UTF-8
#include "install/transacao.h"  // Listagem, diários da transação, PastaBkp
#include "modulo/python.h"
#include "postgres/postgres.h"  // InfoPostgres, ResultadoPostgres, CredenciaisPostgres

namespace trelm::py {

// Do Python. Tipos errados saem como TypeError do Python (ErroPython).
std::string de_texto(PyObject* o);
// Texto, bytes ou os.PathLike, com os bytes do sistema (os.fsencode).
fs::path de_caminho(PyObject* o);
// O mesmo, como texto do instalador: caminhos de interpretadores e pacotes.
std::string de_nome(PyObject* o);
bool de_verdade(PyObject* o);
long long de_inteiro(PyObject* o);
double de_numero(PyObject* o);
std::vector<std::string> de_lista_textos(PyObject* o);
Json de_json(PyObject* o);
Chave de_chave(PyObject* o);
// A linha de comando analisada: os atributos do objeto (argparse.Namespace), ausente = nenhum.
Args de_args(PyObject* o);
InfoPostgres de_info(PyObject* o);
ResultadoPostgres de_resultado_pg(PyObject* o);
Conexao de_conexao(PyObject* o);
Substituidos de_substituidos(PyObject* o);
CopiadosSt de_copiados(PyObject* o);
// Uma função do Python sem argumentos que devolve um caminho.
PastaBkp de_pasta_bkp(PyObject* o);

// Para o Python.
Ref py_nenhum();
Ref py_verdade(bool b);
Ref py_inteiro(long long i);
Ref py_texto_opcional(const std::optional<std::string>& s);
// Como os.fsdecode: um byte que não é UTF-8 volta como o substituto que o Python usa nos nomes.
Ref py_caminho(const fs::path& p);
Ref py_nome(const std::string& s);
Ref py_lista(const std::vector<std::string>& v);
Ref py_json(const Json& j);
Ref py_versao(const Versao& v);
Ref py_listagem(const Listagem& l);
Ref py_info(const InfoPostgres& i);
Ref py_credenciais(const std::optional<CredenciaisPostgres>& c);
Ref py_resultado_pg(const std::optional<ResultadoPostgres>& r);
// O registro da conexão: só as entradas com valor (o motorista quando houver); `testada` só no
// registro que a etapa da conexão devolve.
Ref py_conexao(const Conexao& c, bool com_testada);
// Acrescenta à lista do Python as entradas do diário a partir de `desde`.
void acrescentar_copiados(PyObject* lista, const CopiadosSt& c, std::size_t desde);

}  // namespace trelm::py
