// A libcurl carregada com dlopen no primeiro download.
#include <dlfcn.h>

#include <mutex>      // carga uma vez só, também com várias threads
#include <stdexcept>  // biblioteca ausente
#include <string>

#include "install/biblioteca_curl.h"
#include "core/tabela.h"
#include "core/formato.h"

namespace trelm {

namespace {

// O nome com a versão da interface: é o que as distribuições instalam com a biblioteca.
constexpr const char* NOME = "libcurl.so.4";

template <class F>
void simbolo(void* lib, const std::string& arquivo, const char* nome, F& destino) {
  void* s = ::dlsym(lib, nome);
  if (!s) throw std::runtime_error(formatar_texto<tx::CURL_SEM_FUNCAO>(arquivo, nome));
  destino = reinterpret_cast<F>(s);
}

BibliotecaCurl carregar(const std::string& arquivo) {
  void* lib = ::dlopen(arquivo.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* motivo = ::dlerror();
    throw std::runtime_error(formatar_texto<tx::CURL_NAO_CARREGOU>(arquivo, motivo ? motivo : "?"));
  }
  BibliotecaCurl b{};
  try {
    simbolo(lib, arquivo, "curl_global_init", b.global_init);
    simbolo(lib, arquivo, "curl_easy_init", b.easy_init);
    simbolo(lib, arquivo, "curl_easy_setopt", b.easy_setopt);
    simbolo(lib, arquivo, "curl_easy_perform", b.easy_perform);
    simbolo(lib, arquivo, "curl_easy_getinfo", b.easy_getinfo);
    simbolo(lib, arquivo, "curl_easy_strerror", b.easy_strerror);
    simbolo(lib, arquivo, "curl_easy_cleanup", b.easy_cleanup);
    simbolo(lib, arquivo, "curl_slist_append", b.slist_append);
    simbolo(lib, arquivo, "curl_slist_free_all", b.slist_free_all);
  } catch (...) {
    ::dlclose(lib);
    throw;
  }
  if (b.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    ::dlclose(lib);
    throw std::runtime_error(texto_tabela(tx::CURL_NAO_INICIOU));
  }
  return b;  // fica carregada até o fim do processo
}

std::mutex g_carga;
BibliotecaCurl g_tabela{};
bool g_pronta = false;

}  // namespace

const BibliotecaCurl& biblioteca_curl() {
  std::lock_guard<std::mutex> trava(g_carga);
  if (!g_pronta) {
    g_tabela = carregar(NOME);
    g_pronta = true;
  }
  return g_tabela;
}

void _usar_biblioteca_curl(const std::string& arquivo) {
  std::lock_guard<std::mutex> trava(g_carga);
  g_tabela = carregar(arquivo);
  g_pronta = true;
}

}  // namespace trelm
