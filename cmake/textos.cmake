# A receita da tabela de textos (core/textos.tab cifrada com as configurações de
# cmake/configuracoes.cmake), a mesma para o instalador, os testes do Windows e o script do MinGW.
include(${CMAKE_CURRENT_LIST_DIR}/configuracoes.cmake)
get_filename_component(TRELM_RAIZ ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

# trelm_tabela_textos(PYTHON): gera textos.h e tabela.cpp em ${CMAKE_BINARY_DIR}/gerado, com o alvo
# trelm_textos, e devolve a pasta em TRELM_GERADO. PYTHON é um programa ou um alvo importado.
function(trelm_tabela_textos python)
  set(gerado ${CMAKE_BINARY_DIR}/gerado)
  set(fonte ${TRELM_RAIZ}/core/textos.tab)
  # Os scripts que a tabela leva no texto deles.
  set(embutidos ${TRELM_RAIZ}/install/extrair.py ${TRELM_RAIZ}/connection/banco.py
                ${TRELM_RAIZ}/core/vigia_pai.py)
  add_custom_command(
    OUTPUT ${gerado}/textos.h ${gerado}/tabela.cpp
    COMMAND ${python} ${TRELM_RAIZ}/core/gerar_textos.py
            --saida ${gerado} --raiz ${TRELM_RAIZ}
            --chave-tabela ${TRELM_CHAVE_TABELA} --chave-pacote ${TRELM_CHAVE_PACOTE}
            --url-linux ${TRELM_URL_LINUX} --url-windows ${TRELM_URL_WINDOWS}
            --url-postgres ${TRELM_URL_POSTGRES}
            ${fonte}
    DEPENDS ${TRELM_RAIZ}/core/gerar_textos.py ${fonte} ${embutidos}
    COMMENT "Gerando a tabela de textos"
    VERBATIM)
  add_custom_target(trelm_textos DEPENDS ${gerado}/textos.h ${gerado}/tabela.cpp)
  set(TRELM_GERADO ${gerado} PARENT_SCOPE)
endfunction()
