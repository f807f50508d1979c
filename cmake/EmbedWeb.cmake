# tl_embed_web(TARGET DIR): compiles every file of DIR into a constant table of the target, so
# the web interface ships inside the executable and nothing is read or built at start-up.
function(tl_embed_web TARGET DIR)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${DIR}/*)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_web.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDIR=${DIR} -DOUT=${out} -P ${PROJECT_SOURCE_DIR}/cmake/EmbedWebGen.cmake
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/EmbedWebGen.cmake
    COMMENT "Embedding web files")
  target_sources(${TARGET} PRIVATE ${out})
endfunction()
