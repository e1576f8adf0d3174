# Embeds every src/scripts/*.sh into one generated source, so the program
# carries the server scripts it sends. Each script becomes a raw string
# literal; the delimiter is chosen so that no script can end it early.
function(ondrix_embed_scripts dir out)
  file(GLOB scripts CONFIGURE_DEPENDS ${dir}/*.sh)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDIR=${dir} -DOUT=${out} -P ${CMAKE_SOURCE_DIR}/cmake/embed_run.cmake
    DEPENDS ${scripts} ${CMAKE_SOURCE_DIR}/cmake/embed_run.cmake
    COMMENT "Embedding server scripts")
endfunction()
