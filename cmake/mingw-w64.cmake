# Compilação cruzada para Windows de 64 bits com o MinGW-w64 do Debian, modelo de threads POSIX
# (o modelo win32 do GCC 12 não tem std::thread nem std::mutex).
#   cmake -S ... -B ... -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TRELM_MINGW_ALVO x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TRELM_MINGW_ALVO}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TRELM_MINGW_ALVO}-g++-posix)
set(CMAKE_RC_COMPILER ${TRELM_MINGW_ALVO}-windres)

# Bibliotecas e cabeçalhos só do sysroot do Windows; programas (python3, o gerador) do Linux.
set(CMAKE_FIND_ROOT_PATH /usr/${TRELM_MINGW_ALVO})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Os executáveis de teste rodam no wine sem as DLLs do runtime do GCC ao lado.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
