// As funções da libcurl que o download usa, por uma tabela. No Linux a biblioteca só é carregada
// no primeiro download (dlopen): importar o módulo não paga o carregamento dela e das suas quase
// trinta dependências, que era a maior parte do tempo de importação. No Windows a tabela aponta
// para as funções ligadas ao módulo. Só entram funções que toda libcurl desde a 7.68 tem: o que
// veio depois (curl_easy_header, as opções de protocolo por nome) fica para o download conferir.
#pragma once

#include <curl/curl.h>

#include <string>

namespace trelm {

struct BibliotecaCurl {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

// A tabela, carregada (e a libcurl iniciada) na primeira chamada. Sem a biblioteca instalada,
// lança std::runtime_error com a explicação; a próxima chamada tenta de novo.
const BibliotecaCurl& biblioteca_curl();

#ifndef _WIN32
// Troca a biblioteca das próximas chamadas pela do arquivo dado (os testes põem no lugar uma
// libcurl que imita uma versão antiga). Lança como biblioteca_curl() quando ela não carrega.
void _usar_biblioteca_curl(const std::string& arquivo);
#endif

}  // namespace trelm
