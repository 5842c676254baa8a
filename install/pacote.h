// O caminho do pacote até a pasta de estágio: localização e download, escolha do interpretador,
// extração autenticada pelo script embutido, validação do estágio e as dependências do produto.
#pragma once

#include <functional>  // o download trocável em _localizar_pacote
#include <optional>
#include <string>
#include <vector>

#include "core/base.h"

namespace trelm {

// --- As etapas que o condutor chama -----------------------------------------------------------

std::string localizar_pacote(const fs::path& raiz, const std::optional<std::string>& pacote);
std::string escolher_python(const fs::path& raiz, const std::optional<std::string>& python);
void garantir_cryptography(const std::string& py);
// O manifesto do pacote instalado (o da raiz quando a versão do pacote não é mais nova).
Json instalar_arquivos(const std::string& py, const std::string& pacote, const fs::path& raiz,
                       const Json& man_local);
void instalar_requirements(const std::string& py, const fs::path& req);

// --- Localização e download --------------------------------------------------------------------

// Os lugares onde o instalador acha o pacote sozinho, em ordem: a raiz e a pasta de trabalho.
std::vector<fs::path> candidatos_pacote(const fs::path& raiz);

// localizar_pacote com o download trocado (os testes apontam para um servidor local).
std::string _localizar_pacote(const fs::path& raiz, const std::optional<std::string>& informado,
                              const std::function<std::string(const fs::path&)>& baixar);

// Baixa URL_DOWNLOAD[so_atual()] em destino (arquivo parcial ao lado, renomeado no fim).
// Abortar quando o tamanho recebido difere do anunciado; os demais erros seguem ao chamador.
std::string baixar_pacote(const fs::path& destino);

// O download em si: um GET para url, espera máxima de `espera` segundos para conectar e para
// cada leitura sem dados (sem limite para o download todo).
std::string _baixar(const fs::path& destino, const std::string& url, long espera);

// --- Interpretador -----------------------------------------------------------------------------

// <pasta>/Scripts/python.exe no Windows, <pasta>/bin/python nos demais (não olha o disco).
std::string python_do_venv(const fs::path& pasta);
// "maior.menor" do interpretador, ou vazio quando ele não respondeu.
std::string versao_python(const std::string& py);
// Abortar quando py não é da versão do interpretador do instalador.
void conferir_python(const std::string& py);
// Verdadeiro quando py consegue importar o módulo.
bool modulo_disponivel(const std::string& py, const std::string& modulo);

// --- Estágio -----------------------------------------------------------------------------------

// Abortar quando o estágio não tem os itens obrigatórios ou suas extensões compiladas não são
// deste sistema ou da versão py_versao.
void validar_estagio(const fs::path& estagio, const std::string& py_versao);

}  // namespace trelm
