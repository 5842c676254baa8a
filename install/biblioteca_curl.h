// As funções da libcurl que o download usa, por uma tabela. No Linux a biblioteca só é carregada
// no primeiro download (dlopen): importar o módulo não paga o carregamento dela e das suas quase
// trinta dependências, que era a maior parte do tempo de importação. No Windows a tabela aponta
// para as funções ligadas ao módulo.
#pragma once

#include <curl/curl.h>

namespace trelm {

struct BibliotecaCurl {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_header) easy_header;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

// A tabela, carregada (e a libcurl iniciada) na primeira chamada. Sem a biblioteca instalada,
// lança std::runtime_error com a explicação; a próxima chamada tenta de novo.
const BibliotecaCurl& biblioteca_curl();

}  // namespace trelm
