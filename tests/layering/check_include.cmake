# Script mode: compiles a file that includes HEADER with the include
# directories INCLUDES (those a target of one layer compiles with). EXPECTED
# is "found" (it must compile) or "refused" (the compiler must say that HEADER
# is not there; any other failure does not count).
string(MAKE_C_IDENTIFIER "${PROBE}" stem)
set(probe ${WORK}/${stem}.cpp)
file(WRITE ${probe} "#include \"${HEADER}\"\n")
set(flags)
foreach(dir IN LISTS INCLUDES)
  list(APPEND flags -I${dir})
endforeach()
execute_process(COMMAND ${COMPILER} -std=c++23 -fsyntax-only ${flags} ${probe}
                RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE out)
string(REPLACE "." "\\." header_pattern "${HEADER}")
if(EXPECTED STREQUAL "found")
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "${HEADER} should compile with ${INCLUDES}:\n${out}")
  endif()
elseif(code EQUAL 0)
  message(FATAL_ERROR "${HEADER} compiled with ${INCLUDES}, a layer below it")
elseif(NOT out MATCHES "${header_pattern}: No such file or directory|'${header_pattern}' file not found")
  message(FATAL_ERROR "${HEADER} failed to compile for another reason than not being found:\n${out}")
endif()
