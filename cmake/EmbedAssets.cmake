# tarnix_embed_assets(TARGET DIST_DIR STAMP)
#
# Makes TARGET, a static library holding every file of DIST_DIR brotli-
# compressed, and the definition of lib::embedded_interface_files() over it.
# STAMP is the file the interface build touches when it has written DIST_DIR;
# the table is regenerated whenever it (or the embed_assets tool) changes.
# The tool rewrites only outputs whose content changed, so an interface build
# that produced the same files recompiles and relinks nothing.

# Assembler for the generated .incbin file (GCC's driver, through the C
# compiler the project already enables). Enabled at file scope, as CMake wants.
enable_language(ASM)

function(tarnix_embed_assets TARGET DIST_DIR STAMP)
  set(out_dir ${CMAKE_BINARY_DIR}/embedded/${TARGET})
  set(blob ${out_dir}/assets.bin)
  set(asm ${out_dir}/assets.S)
  set(table ${out_dir}/assets.cpp)

  add_custom_command(
    OUTPUT ${blob} ${asm} ${table}
    COMMAND embed_assets ${DIST_DIR} ${out_dir} ${TARGET}
    DEPENDS embed_assets ${STAMP}
    COMMENT "Embedding the interface files of ${DIST_DIR}"
    VERBATIM)

  # .incbin is invisible to the dependency scanner: rebuild the object
  # whenever the blob changes.
  set_source_files_properties(${asm} PROPERTIES OBJECT_DEPENDS ${blob})

  add_library(${TARGET} STATIC ${asm} ${table})
  target_link_libraries(${TARGET} PUBLIC tarnix_framework)
endfunction()
