# O módulo do Linux sem dependência além do CPython e da glibc: zlib, PCRE2, utf8proc e libzip
# entram estáticas (a libzip compilada do pacote-fonte do Debian, que só a traz como .so).
option(TRELM_MODULO_AUTONOMO "Liga as bibliotecas de terceiros estáticas no módulo do Linux" ON)
if(WIN32 OR NOT TRELM_MODULO_AUTONOMO)
  return()
endif()

# trelm_estatica(ALVO NOME): o alvo importado passa a ligar o .a da biblioteca, não o .so.
function(trelm_estatica alvo nome)
  find_library(TRELM_ESTATICA_${nome} NAMES lib${nome}.a REQUIRED)
  set_property(TARGET ${alvo} PROPERTY INTERFACE_LINK_LIBRARIES ${TRELM_ESTATICA_${nome}})
  set_property(TARGET ${alvo} PROPERTY INTERFACE_LINK_DIRECTORIES "")
  set_property(TARGET ${alvo} PROPERTY INTERFACE_LINK_OPTIONS "")
endfunction()
trelm_estatica(PkgConfig::PCRE2 pcre2-8)
trelm_estatica(PkgConfig::UTF8PROC utf8proc)
find_library(TRELM_ESTATICA_z NAMES libz.a REQUIRED)
set_property(TARGET ZLIB::ZLIB PROPERTY IMPORTED_LOCATION ${TRELM_ESTATICA_z})

# A libzip: compilada na configuração, uma vez por versão do pacote-fonte (cache em build/libzip).
set(TRELM_LIBZIP ${CMAKE_BINARY_DIR}/libzip)
execute_process(COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/libzip_estatica.sh ${TRELM_LIBZIP}
                RESULT_VARIABLE estado)
if(NOT estado EQUAL 0)
  message(FATAL_ERROR "libzip estática: falhou (scripts/libzip_estatica.sh ${TRELM_LIBZIP})")
endif()
set_property(TARGET PkgConfig::LIBZIP PROPERTY INTERFACE_INCLUDE_DIRECTORIES ${TRELM_LIBZIP}/prefixo/include)
set_property(TARGET PkgConfig::LIBZIP PROPERTY INTERFACE_LINK_LIBRARIES
             ${TRELM_LIBZIP}/prefixo/lib/libzip.a ZLIB::ZLIB)
set_property(TARGET PkgConfig::LIBZIP PROPERTY INTERFACE_LINK_DIRECTORIES "")
set_property(TARGET PkgConfig::LIBZIP PROPERTY INTERFACE_LINK_OPTIONS "")
set_property(TARGET PkgConfig::LIBZIP PROPERTY INTERFACE_COMPILE_OPTIONS "")
