// Não há PCRE2 nem utf8proc compilados para o Windows nesta máquina, e core/texto.cpp as chama.
// Os testes do Windows cobrem o código Win32 e não as expressões regulares nem as minúsculas
// Unicode (cobertas pelos testes do Linux com as bibliotecas de verdade): as funções que nenhum
// teste daqui usa param o programa com uma mensagem, e a única usada (decodificar um ponto de
// código, no aparar do registro) segue o contrato documentado de utf8proc_iterate.
#include <pcre2.h>
#include <utf8proc.h>

#include <cstdio>
#include <cstdlib>

namespace {
[[noreturn]] void ausente(const char* nome) {
  std::fprintf(stderr, "%s não existe na compilação cruzada dos testes do Windows\n", nome);
  std::abort();
}
}  // namespace

extern "C" {

utf8proc_ssize_t utf8proc_iterate(const utf8proc_uint8_t* s, utf8proc_ssize_t n,
                                  utf8proc_int32_t* cp) {
  *cp = -1;
  if (n == 0) return 0;
  utf8proc_int32_t c = s[0];
  int tam = c < 0x80 ? 1 : c < 0xC2 ? 0 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF5 ? 4 : 0;
  if (tam == 0 || (n >= 0 && n < tam)) return UTF8PROC_ERROR_INVALIDUTF8;
  if (tam == 1) {
    *cp = c;
    return 1;
  }
  c &= 0x3F >> (tam - 1);
  for (int i = 1; i < tam; ++i) {
    if ((s[i] & 0xC0) != 0x80) return UTF8PROC_ERROR_INVALIDUTF8;
    c = (c << 6) | (s[i] & 0x3F);
  }
  static const utf8proc_int32_t menor[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < menor[tam] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
    return UTF8PROC_ERROR_INVALIDUTF8;
  *cp = c;
  return tam;
}

utf8proc_int32_t utf8proc_tolower(utf8proc_int32_t) { ausente("utf8proc_tolower"); }
utf8proc_ssize_t utf8proc_encode_char(utf8proc_int32_t, utf8proc_uint8_t*) {
  ausente("utf8proc_encode_char");
}

pcre2_code* pcre2_compile(PCRE2_SPTR, PCRE2_SIZE, uint32_t, int*, PCRE2_SIZE*,
                          pcre2_compile_context*) {
  ausente("pcre2_compile");
}
void pcre2_code_free(pcre2_code* c) {
  if (c) ausente("pcre2_code_free");
}
int pcre2_get_error_message(int, PCRE2_UCHAR*, PCRE2_SIZE) { ausente("pcre2_get_error_message"); }
uint32_t pcre2_get_ovector_count(pcre2_match_data*) { ausente("pcre2_get_ovector_count"); }
PCRE2_SIZE* pcre2_get_ovector_pointer(pcre2_match_data*) { ausente("pcre2_get_ovector_pointer"); }
int pcre2_match(const pcre2_code*, PCRE2_SPTR, PCRE2_SIZE, PCRE2_SIZE, uint32_t, pcre2_match_data*,
                pcre2_match_context*) {
  ausente("pcre2_match");
}
pcre2_match_data* pcre2_match_data_create_from_pattern(const pcre2_code*, pcre2_general_context*) {
  ausente("pcre2_match_data_create_from_pattern");
}
void pcre2_match_data_free(pcre2_match_data* d) {
  if (d) ausente("pcre2_match_data_free");
}
int pcre2_pattern_info(const pcre2_code*, uint32_t, void*) { ausente("pcre2_pattern_info"); }

}  // extern "C"
