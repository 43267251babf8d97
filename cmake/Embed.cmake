# orvanta_embed(target NAME file [NAME file ...])
# Turns each file into a constant byte array `NAME` (with `NAME_SIZE`) in a
# static library, so the program reads no asset file at run time.
function(orvanta_embed target)
  set(args ${ARGN})
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/embedded/${target})
  set(header ${out_dir}/${target}.h)
  set(sources)
  set(decls "")
  list(LENGTH args n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET args ${i} name)
    list(GET args ${j} file)
    set(src ${out_dir}/${name}.cpp)
    add_custom_command(
      OUTPUT ${src}
      COMMAND ${CMAKE_COMMAND} -DNAME=${name} -DINPUT=${file} -DOUTPUT=${src}
              -DHEADER=${target}.h -P ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
      DEPENDS ${file} ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
      COMMENT "Embedding ${name}"
      VERBATIM)
    list(APPEND sources ${src})
    string(APPEND decls "extern const unsigned char ${name}[];\nextern const std::size_t ${name}_SIZE;\n")
  endforeach()
  file(WRITE ${header}.tmp "#pragma once\n#include <cstddef>\n${decls}")
  file(COPY_FILE ${header}.tmp ${header} ONLY_IF_DIFFERENT)
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${out_dir})
  target_link_libraries(${target} PRIVATE orvanta_warnings)
endfunction()
