# orvanta_windows_resources(target NAME name DESCRIPTION text FILE file.exe [ICON])
# Gives a Windows program its resources: the application manifest (per-monitor
# DPI awareness, long paths, supported systems, no elevation), the version
# information with the project's version and publisher, and with ICON the
# program icon made from assets/icon.png at build time.
set(ORVANTA_PUBLISHER "Orvanta" CACHE STRING "Publisher named in the programs' version information")

function(orvanta_windows_resources target)
  cmake_parse_arguments(arg "ICON" "NAME;DESCRIPTION;FILE" "" ${ARGN})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/resources/${target})
  set(ORVANTA_RC_NAME ${arg_NAME})
  set(ORVANTA_RC_DESCRIPTION ${arg_DESCRIPTION})
  set(ORVANTA_RC_FILE ${arg_FILE})
  set(ORVANTA_RC_MANIFEST ${dir}/app.manifest)
  set(ORVANTA_RC_ICON "")
  set(depends ${dir}/app.manifest)
  if(arg_ICON)
    set(icon ${CMAKE_BINARY_DIR}/resources/icon.ico)
    if(NOT TARGET orvanta_icon)
      find_package(Python3 REQUIRED COMPONENTS Interpreter)
      add_custom_command(OUTPUT ${icon}
        COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/src/win32/make_icon.py
                ${PROJECT_SOURCE_DIR}/assets/icon.png ${icon}
        DEPENDS ${PROJECT_SOURCE_DIR}/assets/icon.png ${PROJECT_SOURCE_DIR}/src/win32/make_icon.py
        COMMENT "Making the program icon" VERBATIM)
      add_custom_target(orvanta_icon DEPENDS ${icon})
    endif()
    add_dependencies(${target} orvanta_icon)
    set(ORVANTA_RC_ICON "1 ICON \"${icon}\"")
    list(APPEND depends ${icon})
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/src/win32/app.manifest.in ${dir}/app.manifest @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/src/win32/program.rc.in ${dir}/program.rc @ONLY)
  set_source_files_properties(${dir}/program.rc PROPERTIES OBJECT_DEPENDS "${depends}")
  target_sources(${target} PRIVATE ${dir}/program.rc)
endfunction()
