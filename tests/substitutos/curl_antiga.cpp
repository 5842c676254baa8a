// Uma libcurl que se comporta como uma anterior à 7.83: repassa tudo à libcurl do sistema, mas não
// tem curl_easy_header e recusa as opções de protocolo por nome (CURLE_UNKNOWN_OPTION).
//
// Pelo ambiente, o teste pede mais:
//   TRELM_CURL_NOVA=1          aceita as opções por nome, como uma 7.85 ou mais nova;
//   TRELM_CURL_SEM_MASCARA=1   recusa também as opções de protocolo por máscara;
//   TRELM_CURL_RECUSAR=N       recusa a opção de número N (CURLE_UNKNOWN_OPTION);
//   TRELM_CURL_OPCOES=arquivo  acrescenta "opção valor" ao arquivo a cada opção de número ou texto;
//   TRELM_CURL_CA=arquivo      cada alça nova confia no certificado do arquivo (o servidor TLS
//                              de teste), como a loja de certificados do sistema confiaria.
#define CURL_DISABLE_TYPECHECK  // as funções são definidas aqui, não só chamadas
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>  // curl_easy_setopt repassada
#include <cstdio>
#include <cstdlib>

namespace {

void* real(const char* nome) {
  static void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  void* s = lib ? ::dlsym(lib, nome) : nullptr;
  if (!s) {
    std::fprintf(stderr, "curl_antiga: sem %s na libcurl do sistema\n", nome);
    std::abort();
  }
  return s;
}

template <class F>
F funcao(const char* nome) {
  return reinterpret_cast<F>(real(nome));
}

using Setopt = CURLcode (*)(CURL*, CURLoption, ...);

bool ligado(const char* variavel) {
  const char* v = std::getenv(variavel);
  return v && *v && *v != '0';
}

void anotar(CURLoption o, const char* texto, long numero) {
  const char* arquivo = std::getenv("TRELM_CURL_OPCOES");
  if (!arquivo || !*arquivo) return;
  if (FILE* f = std::fopen(arquivo, "a")) {
    if (texto)
      std::fprintf(f, "%d %s\n", static_cast<int>(o), texto);
    else
      std::fprintf(f, "%d %ld\n", static_cast<int>(o), numero);
    std::fclose(f);
  }
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  return funcao<CURLcode (*)(long)>("curl_global_init")(flags);
}

CURL* curl_easy_init(void) {
  CURL* c = funcao<CURL* (*)()>("curl_easy_init")();
  const char* ca = std::getenv("TRELM_CURL_CA");
  if (c && ca && *ca) funcao<Setopt>("curl_easy_setopt")(c, CURLOPT_CAINFO, ca);
  return c;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
CURLcode curl_easy_setopt(CURL* c, CURLoption o, ...) {
  if ((o == CURLOPT_PROTOCOLS_STR || o == CURLOPT_REDIR_PROTOCOLS_STR) &&
      !ligado("TRELM_CURL_NOVA"))
    return CURLE_UNKNOWN_OPTION;
  if ((o == CURLOPT_PROTOCOLS || o == CURLOPT_REDIR_PROTOCOLS) && ligado("TRELM_CURL_SEM_MASCARA"))
    return CURLE_UNKNOWN_OPTION;
  if (const char* n = std::getenv("TRELM_CURL_RECUSAR"); n && std::atoi(n) == static_cast<int>(o))
    return CURLE_UNKNOWN_OPTION;
  const Setopt setopt = funcao<Setopt>("curl_easy_setopt");
  std::va_list a;
  va_start(a, o);
  CURLcode rc;
  // O tipo do valor vem da faixa do número da opção.
  if (o < CURLOPTTYPE_OBJECTPOINT) {
    const long v = va_arg(a, long);
    anotar(o, nullptr, v);
    rc = setopt(c, o, v);
  } else if (o < CURLOPTTYPE_OFF_T) {
    void* v = va_arg(a, void*);
    if (o == CURLOPT_URL || o == CURLOPT_PROTOCOLS_STR || o == CURLOPT_REDIR_PROTOCOLS_STR)
      anotar(o, static_cast<const char*>(v), 0);
    rc = setopt(c, o, v);
  } else if (o < CURLOPTTYPE_BLOB) {
    rc = setopt(c, o, va_arg(a, curl_off_t));
  } else {
    rc = setopt(c, o, va_arg(a, void*));
  }
  va_end(a);
  return rc;
}
#pragma GCC diagnostic pop

CURLcode curl_easy_perform(CURL* c) { return funcao<CURLcode (*)(CURL*)>("curl_easy_perform")(c); }

CURLcode curl_easy_getinfo(CURL* c, CURLINFO i, ...) {
  std::va_list a;
  va_start(a, i);
  void* destino = va_arg(a, void*);
  va_end(a);
  return funcao<CURLcode (*)(CURL*, CURLINFO, ...)>("curl_easy_getinfo")(c, i, destino);
}

const char* curl_easy_strerror(CURLcode rc) {
  return funcao<const char* (*)(CURLcode)>("curl_easy_strerror")(rc);
}

void curl_easy_cleanup(CURL* c) { funcao<void (*)(CURL*)>("curl_easy_cleanup")(c); }

curl_slist* curl_slist_append(curl_slist* l, const char* s) {
  return funcao<curl_slist* (*)(curl_slist*, const char*)>("curl_slist_append")(l, s);
}

void curl_slist_free_all(curl_slist* l) { funcao<void (*)(curl_slist*)>("curl_slist_free_all")(l); }

}  // extern "C"
