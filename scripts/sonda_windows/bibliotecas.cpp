// Programa de conferência das bibliotecas estáticas do Windows: liga as cinco juntas, mostra a
// versão de cada uma e usa um pouco de cada, saindo com erro se alguma não fizer o que o instalador
// espera.
#include <curl/curl.h>
#include <pcre2.h>
#include <utf8proc.h>
#include <zip.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Exercises five libraries in turn and turns the outcome into an exit code. Each function prints a
// library's version, then runs small operations whose results are known beforehand and hands every
// verdict to conferir. Failures add up in this counter instead of stopping the program, so one run
// can report several of them. main reads the counter after the last check.
int falhas = 0;

// Returns normally after a failure, so a caller that cannot go on without the checked value has to
// leave by itself, as conferir_libzip and conferir_pcre2 do.
void conferir(bool ok, const char* o_que) {
  if (!ok) {
    std::fprintf(stderr, "FALHOU: %s\n", o_que);
    ++falhas;
  }
}

void conferir_curl() {
  std::printf("libcurl: %s\n", curl_version());
  conferir(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK, "curl_global_init");
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // The field holds a descriptive text, so the backend name is searched for inside it, not
  // compared whole.
  conferir(info->ssl_version != nullptr && std::strstr(info->ssl_version, "Schannel") != nullptr,
           "libcurl com TLS pelo Schannel");
  conferir((info->features & CURL_VERSION_SSL) != 0, "libcurl com TLS");
  conferir((info->features & CURL_VERSION_LIBZ) != 0, "libcurl com zlib");
  bool https = false, outros = false;
  // The protocol list ends with a null pointer. Plain http is tolerated but not required, while a
  // list such as ftp, http, https sets outros and fails the later check.
  for (const char* const* p = info->protocols; *p != nullptr; ++p) {
    if (std::strcmp(*p, "https") == 0) {
      https = true;
    } else if (std::strcmp(*p, "http") != 0) {
      outros = true;
    }
  }
  conferir(https, "libcurl com https");
  conferir(!outros, "libcurl só com http e https");
  CURL* c = curl_easy_init();
  conferir(c != nullptr, "curl_easy_init");
  curl_easy_cleanup(c);
  curl_global_cleanup();
}

void conferir_zlib() {
  std::printf("zlib: %s\n", zlibVersion());
  // 4096 equal bytes must shrink, which lets the check tell real compression from a plain copy.
  const std::string texto(4096, 'z');
  // compress reads tamanho as the buffer's capacity and overwrites it with the length written. The
  // uncompress call below needs that second value, not the size of the buffer.
  uLongf tamanho = compressBound(texto.size());
  std::string comprimido(tamanho, '\0');
  conferir(compress(reinterpret_cast<Bytef*>(comprimido.data()), &tamanho,
                    reinterpret_cast<const Bytef*>(texto.data()), texto.size()) == Z_OK &&
               tamanho < texto.size(),
           "compress");
  std::string volta(texto.size(), '\0');
  uLongf tamanho_volta = volta.size();
  conferir(uncompress(reinterpret_cast<Bytef*>(volta.data()), &tamanho_volta,
                      reinterpret_cast<const Bytef*>(comprimido.data()), tamanho) == Z_OK &&
               volta == texto,
           "uncompress");
}

// Um zip gravado e relido na memória, com deflate (que passa pela zlib).
void conferir_libzip() {
  std::printf("libzip: %s\n", zip_libzip_version());
  zip_error_t erro;
  zip_error_init(&erro);
  // A null buffer of length 0 gives an empty in-memory source, which libzip fills when the archive
  // is closed.
  zip_source_t* memoria = zip_source_buffer_create(nullptr, 0, 0, &erro);
  zip_t* z = memoria != nullptr ? zip_open_from_source(memoria, ZIP_TRUNCATE, &erro) : nullptr;
  conferir(z != nullptr, "zip_open_from_source para gravar");
  if (z == nullptr) {
    // A failed open does not take over the source, so it is still released here.
    zip_source_free(memoria);
    zip_error_fini(&erro);
    return;
  }
  // O arquivo fica com a fonte e a solta no zip_close: uma referência a mais a mantém para a
  // releitura.
  zip_source_keep(memoria);
  const std::string texto(8192, 'a');
  // The source borrows the bytes of texto without copying them. They are read when zip_close
  // writes the archive, so texto must live until then.
  zip_source_t* dado = zip_source_buffer(z, texto.data(), texto.size(), 0);
  const zip_int64_t indice = zip_file_add(z, "dentro/a.txt", dado, ZIP_FL_ENC_UTF_8);
  conferir(indice >= 0, "zip_file_add");
  conferir(zip_set_file_compression(z, static_cast<zip_uint64_t>(indice), ZIP_CM_DEFLATE, 9) == 0,
           "zip_set_file_compression");
  // Compression and writing happen here, so errors in the data can surface only at this call.
  conferir(zip_close(z) == 0, "zip_close");

  // The second archive also takes over one reference. zip_discard gives that one back, and the
  // last zip_source_free releases the one held by this function.
  zip_source_keep(memoria);
  z = zip_open_from_source(memoria, ZIP_RDONLY, &erro);
  conferir(z != nullptr, "zip_open_from_source para ler");
  if (z != nullptr) {
    zip_stat_t st;
    conferir(zip_stat(z, "dentro/a.txt", 0, &st) == 0 && st.comp_method == ZIP_CM_DEFLATE &&
                 st.comp_size < st.size,
             "entrada comprimida com deflate");
    // The extra byte exposes an entry that is too long: it would return 8193 bytes instead of the
    // expected 8192.
    std::string lido(texto.size() + 1, '\0');
    zip_file_t* f = zip_fopen(z, "dentro/a.txt", 0);
    const zip_int64_t n = f != nullptr ? zip_fread(f, lido.data(), lido.size()) : -1;
    conferir(
        n == static_cast<zip_int64_t>(texto.size()) && lido.compare(0, texto.size(), texto) == 0,
        "zip_fread devolve o que foi gravado");
    if (f != nullptr) {
      zip_fclose(f);
    }
    zip_discard(z);
  }
  zip_source_free(memoria);
  zip_error_fini(&erro);
}

void conferir_pcre2() {
  PCRE2_UCHAR versao[64];
  pcre2_config(PCRE2_CONFIG_VERSION, versao);
  std::printf("PCRE2: %s\n", reinterpret_cast<const char*>(versao));
  uint32_t unicode = 0;
  pcre2_config(PCRE2_CONFIG_UNICODE, &unicode);
  conferir(unicode == 1, "PCRE2 com Unicode");

  int erro = 0;
  PCRE2_SIZE posicao = 0;
  const char padrao[] = "\\p{Lu}+";
  // PCRE2_UTF makes the pattern and text be read as code points, without which the two bytes of Á
  // could not match as one capital letter.
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(padrao), PCRE2_ZERO_TERMINATED,
                                 PCRE2_UTF | PCRE2_UCP, &erro, &posicao, nullptr);
  conferir(re != nullptr, "pcre2_compile com PCRE2_UTF e \\p{Lu}");
  if (re == nullptr) {
    return;
  }
  const char texto[] = "a\xC3\xA7\xC3\xA3o \xC3\x81GUA";  // "ação ÁGUA" em UTF-8
  pcre2_match_data* m = pcre2_match_data_create_from_pattern(re, nullptr);
  const int rc =
      pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(texto), std::strlen(texto), 0, 0, m, nullptr);
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(m);
  // With no capture groups, a match returns 1. The offsets count bytes: "ação " takes 7, so ÁGUA,
  // 5 bytes long, spans 7 to 12.
  conferir(rc == 1 && std::string(texto + ov[0], ov[1] - ov[0]) == "\xC3\x81GUA",
           "casa \\p{Lu}+ em UTF-8");
  pcre2_match_data_free(m);
  pcre2_code_free(re);
}

void conferir_utf8proc() {
  std::printf("utf8proc: %s (Unicode %s)\n", utf8proc_version(), utf8proc_unicode_version());
  // The function works on code points, not UTF-8 bytes: U+00C1 is Á and U+00E1 is á.
  conferir(utf8proc_tolower(0xC1) == 0xE1, "utf8proc_tolower(Á)");
  const char decomposto[] = "A\xCC\x81";  // A + acento agudo combinante
  utf8proc_uint8_t* nfc = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(decomposto));
  conferir(nfc != nullptr && std::strcmp(reinterpret_cast<const char*>(nfc), "\xC3\x81") == 0,
           "utf8proc_NFC compõe A + acento em Á");
  // utf8proc_NFC returns memory from malloc, which the caller must free; a null result is harmless
  // here.
  std::free(nfc);
}

}  // namespace

int main() {
  conferir_curl();
  conferir_zlib();
  conferir_libzip();
  conferir_pcre2();
  conferir_utf8proc();
  if (falhas != 0) {
    std::fprintf(stderr, "%d conferências falharam\n", falhas);
    return 1;
  }
  std::printf("ok\n");
  return 0;
}
