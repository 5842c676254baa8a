// A libcurl carregada com dlopen no primeiro download.
#include <dlfcn.h>

#include <mutex>      // carga uma vez só, também com várias threads
#include <stdexcept>  // biblioteca ausente
#include <string>

#include "install/biblioteca_curl.h"

namespace trelm {

namespace {

// O nome com a versão da interface: é o que as distribuições instalam com a biblioteca.
constexpr const char* NOME = "libcurl.so.4";

template <class F>
void simbolo(void* lib, const char* nome, F& destino) {
  void* s = ::dlsym(lib, nome);
  if (!s)
    throw std::runtime_error(std::string("a biblioteca de download (") + NOME +
                             ") não tem a função " + nome + "; atualize a libcurl");
  destino = reinterpret_cast<F>(s);
}

BibliotecaCurl carregar() {
  void* lib = ::dlopen(NOME, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* motivo = ::dlerror();
    throw std::runtime_error(std::string("não foi possível carregar a biblioteca de download (") +
                             NOME + "): " + (motivo ? motivo : "?") +
                             ". Instale a libcurl (no Debian e no Ubuntu, o pacote libcurl4).");
  }
  BibliotecaCurl b{};
  try {
    simbolo(lib, "curl_global_init", b.global_init);
    simbolo(lib, "curl_easy_init", b.easy_init);
    simbolo(lib, "curl_easy_setopt", b.easy_setopt);
    simbolo(lib, "curl_easy_perform", b.easy_perform);
    simbolo(lib, "curl_easy_getinfo", b.easy_getinfo);
    simbolo(lib, "curl_easy_header", b.easy_header);
    simbolo(lib, "curl_easy_strerror", b.easy_strerror);
    simbolo(lib, "curl_easy_cleanup", b.easy_cleanup);
    simbolo(lib, "curl_slist_append", b.slist_append);
    simbolo(lib, "curl_slist_free_all", b.slist_free_all);
  } catch (...) {
    ::dlclose(lib);
    throw;
  }
  if (b.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    ::dlclose(lib);
    throw std::runtime_error("a biblioteca de download não pôde ser iniciada");
  }
  return b;  // fica carregada até o fim do processo
}

}  // namespace

const BibliotecaCurl& biblioteca_curl() {
  static std::mutex m;
  static BibliotecaCurl b{};
  static bool pronta = false;
  std::lock_guard<std::mutex> trava(m);
  if (!pronta) {
    b = carregar();
    pronta = true;
  }
  return b;
}

}  // namespace trelm
