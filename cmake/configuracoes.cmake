# Configurações do produto, com os valores padrão: chaves e endereços não ficam escritos à mão no
# código-fonte. Incluído pelo projeto do instalador e pelo dos testes do Windows.
set(TRELM_CHAVE_TABELA "5c0e3a91d27f48b6e1a4c0937d5b2e18f6a94c3b07d1e8a25b9c6f4013e7d8a2"
    CACHE STRING "Chave (64 dígitos hexadecimais) que cifra a tabela de textos")
set(TRELM_CHAVE_PACOTE "a3f1c8e2047b9d5a6e3c1f0b8d7a2e4c9b6f3a1d0e8c7b5a4f2e1d9c8b7a6f50"
    CACHE STRING "Chave (64 dígitos hexadecimais) com que os pacotes do produto são feitos")
set(TRELM_URL_LINUX "https://downloads.trelm.com.br/instalador/trelm-linux.pacote"
    CACHE STRING "Endereço de download do pacote para Linux")
set(TRELM_URL_WINDOWS "https://downloads.trelm.com.br/instalador/trelm-windows.pacote"
    CACHE STRING "Endereço de download do pacote para Windows")
set(TRELM_URL_POSTGRES "https://www.postgresql.org/download/"
    CACHE STRING "Página de download do PostgreSQL mostrada nas instruções manuais")

# trelm_escrever_configuracao(ARQUIVO): grava o que as ferramentas fora do CMake precisam saber
# desta compilação (tools/empacotar.py lê dele a chave padrão dos pacotes).
function(trelm_escrever_configuracao arquivo)
  file(CONFIGURE OUTPUT ${arquivo} CONTENT "{\"chave_pacote\": \"@TRELM_CHAVE_PACOTE@\"}\n" @ONLY)
endfunction()
