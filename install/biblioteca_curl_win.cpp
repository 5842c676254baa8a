// No Windows a libcurl é ligada ao módulo: a tabela aponta para as suas funções.
#include <mutex>  // curl_global_init uma vez só

#include "install/biblioteca_curl.h"

namespace trelm {

const BibliotecaCurl& biblioteca_curl() {
  static const BibliotecaCurl b{&curl_global_init,  &curl_easy_init,    &curl_easy_setopt,
                                &curl_easy_perform, &curl_easy_getinfo, &curl_easy_strerror,
                                &curl_easy_cleanup, &curl_slist_append, &curl_slist_free_all};
  static std::once_flag iniciada;
  std::call_once(iniciada, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return b;
}

}  // namespace trelm
