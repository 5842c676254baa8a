# As dependências na compilação cruzada para o Windows: as bibliotecas estáticas e o CPython que
# scripts/bibliotecas_windows.sh prepara, com os mesmos nomes de alvo que o ramo do Linux usa.
#
# Os alvos daqui têm os nomes dos alvos que o FindCURL, o FindZLIB e o pkg_check_modules criam no
# Linux: as listas de fontes e as ligações de core/, install/, ... servem aos dois sistemas.
set(TRELM_WIN_BIBLIOTECAS ${PROJECT_SOURCE_DIR}/build-win CACHE PATH
    "Pasta de scripts/bibliotecas_windows.sh (prefix/ e python/)")
set(_prefixo ${TRELM_WIN_BIBLIOTECAS}/prefix)
set(_python ${TRELM_WIN_BIBLIOTECAS}/python)
foreach(arq ${_prefixo}/lib/libcurl.a ${_python}/include/pyconfig.h ${_python}/lib/libpython3.a)
  if(NOT EXISTS ${arq})
    message(FATAL_ERROR "${arq} não existe: rode scripts/bibliotecas_windows.sh antes")
  endif()
endforeach()

# O interpretador só gera a tabela de textos: é o do Linux (o toolchain não procura programas no
# sysroot do Windows).
find_package(Python3 3.11 REQUIRED COMPONENTS Interpreter)

# trelm_importada ALVO ARQUIVO [DEFINIÇÃO] [LIGA ...]: uma biblioteca estática do prefixo.
function(trelm_importada alvo arquivo)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "DEFINICAO" "LIGA")
  add_library(${alvo} STATIC IMPORTED GLOBAL)
  set_target_properties(${alvo} PROPERTIES
    IMPORTED_LOCATION ${_prefixo}/lib/${arquivo}
    INTERFACE_INCLUDE_DIRECTORIES ${_prefixo}/include
    INTERFACE_COMPILE_DEFINITIONS "${arg_DEFINICAO}"
    INTERFACE_LINK_LIBRARIES "${arg_LIGA}")
endfunction()
# As DLLs do sistema de que cada uma precisa (as Libs.private dos .pc delas); o zipconf.h do
# libzip já define ZIP_STATIC.
trelm_importada(ZLIB::ZLIB libz.a)
trelm_importada(PkgConfig::PCRE2 libpcre2-8.a DEFINICAO PCRE2_STATIC)
trelm_importada(PkgConfig::UTF8PROC libutf8proc.a DEFINICAO UTF8PROC_STATIC)
trelm_importada(PkgConfig::LIBZIP libzip.a LIGA ZLIB::ZLIB bcrypt advapi32)
trelm_importada(CURL::libcurl libcurl.a DEFINICAO CURL_STATICLIB
                LIGA ZLIB::ZLIB ws2_32 crypt32 secur32 bcrypt advapi32 winmm shell32 user32)

# Das bibliotecas só de cabeçalhos, só elas: o resto de /usr/include é da glibc.
set(_so_cabecalhos ${CMAKE_BINARY_DIR}/cabecalhos_linux)
file(MAKE_DIRECTORY ${_so_cabecalhos})
foreach(h nlohmann toml++)
  if(NOT EXISTS /usr/include/${h})
    message(FATAL_ERROR "/usr/include/${h} não existe (rode scripts/dependencias.sh)")
  endif()
  if(NOT EXISTS ${_so_cabecalhos}/${h})
    file(CREATE_LINK /usr/include/${h} ${_so_cabecalhos}/${h} SYMBOLIC)
  endif()
endforeach()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${_so_cabecalhos})
set(TOMLPP_INCLUDE ${_so_cabecalhos})

# O CPython do Windows: Include/ com o PC/pyconfig.h e a biblioteca de importação da python3.dll.
add_library(Python3::Module INTERFACE IMPORTED GLOBAL)
set_target_properties(Python3::Module PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${_python}/include
  INTERFACE_LINK_LIBRARIES ${_python}/lib/libpython3.a)

# O comando que o FindPython3 dá quando acha Development.Module, aqui sobre o Python3::Module de
# cima (só módulos de extensão).
function(Python3_add_library nome tipo)
  if(NOT tipo STREQUAL "MODULE")
    message(FATAL_ERROR "Python3_add_library: só MODULE na compilação para o Windows")
  endif()
  add_library(${nome} MODULE ${ARGN})
  target_link_libraries(${nome} PRIVATE Python3::Module)
  set_target_properties(${nome} PROPERTIES PREFIX "" SUFFIX ".pyd")
endfunction()
