// Os símbolos da glibc nas versões da 2.28: o módulo liga com -Wl,--wrap=<símbolo> (ver
// modulo/CMakeLists.txt) e cada __wrap_ chama a versão antiga do símbolo ou faz o que ela faria.
#include <dlfcn.h>
#include <link.h>  // dl_iterate_phdr
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <cstddef>

extern "C" {

// O dlopen e companhia moram na libdl até a glibc 2.33 (2.2.5); a 2.34 os trouxe para a libc.
void* trelm_dlopen_225(const char*, int);
void* trelm_dlsym_225(void*, const char*);
int trelm_dlclose_225(void*);
char* trelm_dlerror_225();
__asm__(".symver trelm_dlopen_225,dlopen@GLIBC_2.2.5");
__asm__(".symver trelm_dlsym_225,dlsym@GLIBC_2.2.5");
__asm__(".symver trelm_dlclose_225,dlclose@GLIBC_2.2.5");
__asm__(".symver trelm_dlerror_225,dlerror@GLIBC_2.2.5");

void* __wrap_dlopen(const char* nome, int modo) { return trelm_dlopen_225(nome, modo); }
void* __wrap_dlsym(void* lib, const char* nome) { return trelm_dlsym_225(lib, nome); }
int __wrap_dlclose(void* lib) { return trelm_dlclose_225(lib); }
char* __wrap_dlerror() { return trelm_dlerror_225(); }

// Antes da 2.33 o stat e o fstat eram funções em linha do cabeçalho que chamavam __xstat e
// __fxstat com a versão da struct stat (1 no x86-64).
int trelm_xstat_225(int, const char*, struct stat*);
int trelm_fxstat_225(int, int, struct stat*);
int trelm_lxstat_225(int, const char*, struct stat*);
int trelm_fxstatat_24(int, int, const char*, struct stat*, int);
__asm__(".symver trelm_xstat_225,__xstat@GLIBC_2.2.5");
__asm__(".symver trelm_fxstat_225,__fxstat@GLIBC_2.2.5");
__asm__(".symver trelm_lxstat_225,__lxstat@GLIBC_2.2.5");
__asm__(".symver trelm_fxstatat_24,__fxstatat@GLIBC_2.4");
constexpr int versao_stat = 1;

int __wrap_stat(const char* p, struct stat* st) { return trelm_xstat_225(versao_stat, p, st); }
int __wrap_fstat(int fd, struct stat* st) { return trelm_fxstat_225(versao_stat, fd, st); }
int __wrap_lstat(const char* p, struct stat* st) { return trelm_lxstat_225(versao_stat, p, st); }
int __wrap_fstatat(int d, const char* p, struct stat* st, int f) {
  return trelm_fxstatat_24(versao_stat, d, p, st, f);
}
// O fstat64 da libstdc++ (no x86-64 a struct stat64 é a mesma struct stat).
int __wrap_fstat64(int fd, struct stat64* st) {
  return trelm_fxstat_225(versao_stat, fd, reinterpret_cast<struct stat*>(st));
}

// As funções de threads que a libstdc++ e o desenrolador usam moram na libpthread até a 2.33.
int trelm_pthread_once_225(pthread_once_t*, void (*)());
int trelm_pthread_key_create_225(pthread_key_t*, void (*)(void*));
__asm__(".symver trelm_pthread_once_225,pthread_once@GLIBC_2.2.5");
__asm__(".symver trelm_pthread_key_create_225,__pthread_key_create@GLIBC_2.2.5");
int __wrap_pthread_once(pthread_once_t* o, void (*f)()) { return trelm_pthread_once_225(o, f); }
int __wrap___pthread_key_create(pthread_key_t* k, void (*f)(void*)) {
  return trelm_pthread_key_create_225(k, f);
}

// As threads das cópias em paralelo (std::jthread) e as chaves por thread que a libstdc++ passa a
// usar com elas: também da libpthread até a 2.33.
int trelm_pthread_create_225(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
int trelm_pthread_join_225(pthread_t, void**);
int trelm_pthread_detach_225(pthread_t);
int trelm_pthread_key_create_plain_225(pthread_key_t*, void (*)(void*));
int trelm_pthread_key_delete_225(pthread_key_t);
void* trelm_pthread_getspecific_225(pthread_key_t);
int trelm_pthread_setspecific_225(pthread_key_t, const void*);
__asm__(".symver trelm_pthread_create_225,pthread_create@GLIBC_2.2.5");
__asm__(".symver trelm_pthread_join_225,pthread_join@GLIBC_2.2.5");
__asm__(".symver trelm_pthread_detach_225,pthread_detach@GLIBC_2.2.5");
__asm__(".symver trelm_pthread_key_create_plain_225,pthread_key_create@GLIBC_2.2.5");
__asm__(".symver trelm_pthread_key_delete_225,pthread_key_delete@GLIBC_2.2.5");
__asm__(".symver trelm_pthread_getspecific_225,pthread_getspecific@GLIBC_2.2.5");
__asm__(".symver trelm_pthread_setspecific_225,pthread_setspecific@GLIBC_2.2.5");
int __wrap_pthread_create(pthread_t* t, const pthread_attr_t* a, void* (*f)(void*), void* x) {
  return trelm_pthread_create_225(t, a, f, x);
}
int __wrap_pthread_join(pthread_t t, void** r) { return trelm_pthread_join_225(t, r); }
int __wrap_pthread_detach(pthread_t t) { return trelm_pthread_detach_225(t); }
int __wrap_pthread_key_create(pthread_key_t* k, void (*f)(void*)) {
  return trelm_pthread_key_create_plain_225(k, f);
}
int __wrap_pthread_key_delete(pthread_key_t k) { return trelm_pthread_key_delete_225(k); }
void* __wrap_pthread_getspecific(pthread_key_t k) { return trelm_pthread_getspecific_225(k); }
int __wrap_pthread_setspecific(pthread_key_t k, const void* v) {
  return trelm_pthread_setspecific_225(k, v);
}

// O random_device da libstdc++ sorteia com o arc4random (2.36): o getrandom (2.25) dá o mesmo.
unsigned __wrap_arc4random() {
  unsigned v;
  while (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
  }
  return v;
}

// O desenrolador das exceções acha a tabela .eh_frame_hdr de um endereço com o _dl_find_object
// (2.35); antes dele, o caminho era o dl_iterate_phdr, que faz o mesmo percorrendo os objetos.
namespace {
struct Busca {
  const char* endereco;
  dl_find_object* achado;
};

int examinar(dl_phdr_info* info, std::size_t, void* dados) {
  auto& busca = *static_cast<Busca*>(dados);
  const char *inicio = nullptr, *fim = nullptr, *eh = nullptr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    const char* base = reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr);
    if (ph.p_type == PT_LOAD && busca.endereco >= base && busca.endereco < base + ph.p_memsz) {
      inicio = base;
      fim = base + ph.p_memsz;
    } else if (ph.p_type == PT_GNU_EH_FRAME) {
      eh = base;
    }
  }
  if (!inicio) return 0;
  *busca.achado = {};
  busca.achado->dlfo_map_start = const_cast<char*>(inicio);
  busca.achado->dlfo_map_end = const_cast<char*>(fim);
  busca.achado->dlfo_eh_frame = const_cast<char*>(eh);
  return 1;
}
}  // namespace

int __wrap__dl_find_object(void* endereco, dl_find_object* achado) {
  Busca busca{static_cast<const char*>(endereco), achado};
  return dl_iterate_phdr(examinar, &busca) ? 0 : -1;
}

// A libstdc++ da 12 lê esta variável (glibc 2.32) para dispensar operações atômicas quando só há
// uma thread; com ela sempre falsa, as operações atômicas valem sempre, o que é correto.
char __libc_single_threaded = 0;
}
