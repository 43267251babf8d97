# The settings a launcher is built with, checked at configure time and
# written into the header the updater compiles, each byte as it was given.
#
# orvanta_check_version(VERSION)
#   Fails the configuration unless VERSION is three numbers from 0 to 65535
#   with dots between them (what launchers compare, and what the Windows
#   version information holds).
#
# orvanta_check_settings()
#   The checks of orvanta_write_settings_header alone (script mode too).
#
# orvanta_write_settings_header(OUTPUT)
#   Checks DOWNLOAD_BASE_URL (an https origin), DOWNLOAD_USER (no colon, which
#   HTTP Basic authorization cannot carry) and RELEASE_PUBLIC_KEY (empty, or
#   64 hex digits that encode an Ed25519 public key), then writes OUTPUT with
#   one macro ORVANTA_BUILD_{NAME} per setting: DOWNLOAD_BASE_URL,
#   DOWNLOAD_USER, DOWNLOAD_PASSWORD, RELEASE_PUBLIC_KEY, GAME_SERVER_HOST,
#   LAUNCHER_RELEASES_PATH and, from PROJECT_VERSION, LAUNCHER_VERSION. Each is
#   a string literal made of one hex escape per byte, so that quotes,
#   backslashes and anything else arrive unchanged and nothing a value holds
#   can break the compilation (whose errors would show it). No message names
#   the password.

# Functions keep the policies in force where they are defined: the values
# below are never taken for variable names, whoever includes this file.
cmake_policy(PUSH)
cmake_policy(VERSION 3.25)

function(orvanta_check_version version)
  set(rule "three numbers from 0 to 65535 with dots between them, such as 1.4.2")
  if(NOT "${version}" MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
    message(FATAL_ERROR "ORVANTA_VERSION ${version}: write ${rule}")
  endif()
  foreach(part ${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3})
    string(LENGTH "${part}" digits)
    if(digits GREATER 5 OR part GREATER 65535)
      message(FATAL_ERROR "ORVANTA_VERSION ${version}: write ${rule}")
    endif()
  endforeach()
endfunction()

# A C++ string literal of VALUE's bytes: "\x70" "\x61" ... ("" when empty).
# Adjacent literals, so that no escape runs into the next character.
function(orvanta_bytes_literal value out)
  string(HEX "${value}" hex)
  if("${hex}" STREQUAL "")
    set(${out} "\"\"" PARENT_SCOPE)
    return()
  endif()
  string(REGEX REPLACE "(..)" "\"\\\\x\\1\" " literal "${hex}")
  string(STRIP "${literal}" literal)
  set(${out} "${literal}" PARENT_SCOPE)
endfunction()

function(orvanta_check_settings)
  # The launcher appends server paths to it; anything but scheme, host and
  # port would change what they mean. Not echoed: it could hold credentials.
  set(label "[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?")
  if(NOT "${DOWNLOAD_BASE_URL}" MATCHES "^https://(${label}(\\.${label})*|\\[[0-9A-Fa-f:.]+\\])(:[0-9]+)?$")
    message(FATAL_ERROR "DOWNLOAD_BASE_URL: not an https origin - write it like https://downloads.example.com "
                        "or https://downloads.example.com:8443, without a path or a final /")
  endif()
  if("${DOWNLOAD_BASE_URL}" MATCHES ":([0-9]+)$")
    if(CMAKE_MATCH_1 EQUAL 0 OR CMAKE_MATCH_1 GREATER 65535)
      message(FATAL_ERROR "DOWNLOAD_BASE_URL: the port is not one from 1 to 65535")
    endif()
  endif()
  string(FIND "${DOWNLOAD_USER}" ":" colon)
  if(NOT colon EQUAL -1)
    message(FATAL_ERROR "DOWNLOAD_USER: a colon, which HTTP Basic authorization cannot carry in a user name")
  endif()
  if(NOT "${RELEASE_PUBLIC_KEY}" STREQUAL "")
    if(NOT "${RELEASE_PUBLIC_KEY}" MATCHES "^[0-9A-Fa-f]+$")
      message(FATAL_ERROR "RELEASE_PUBLIC_KEY: not 64 hexadecimal digits (orvanta-publish pubkey prints them)")
    endif()
    string(LENGTH "${RELEASE_PUBLIC_KEY}" digits)
    if(NOT digits EQUAL 64)
      message(FATAL_ERROR "RELEASE_PUBLIC_KEY: ${digits} hexadecimal digits, not 64 (orvanta-publish pubkey prints "
                          "them)")
    endif()
    # A host program, also when cross-building: the check runs here and now.
    find_program(ORVANTA_PYTHON3 NAMES python3 REQUIRED)
    execute_process(COMMAND ${ORVANTA_PYTHON3} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/check_public_key.py
                            ${RELEASE_PUBLIC_KEY}
                    RESULT_VARIABLE status OUTPUT_VARIABLE why OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "RELEASE_PUBLIC_KEY: ${why}")
    endif()
  endif()
endfunction()

function(orvanta_write_settings_header output)
  orvanta_check_settings()
  set(text "#pragma once\n// Generated at configure time from the CMake cache; lives only in the build tree.\n")
  foreach(name DOWNLOAD_BASE_URL DOWNLOAD_USER DOWNLOAD_PASSWORD RELEASE_PUBLIC_KEY GAME_SERVER_HOST
               LAUNCHER_RELEASES_PATH)
    orvanta_bytes_literal("${${name}}" literal)
    string(APPEND text "#define ORVANTA_BUILD_${name} ${literal}\n")
  endforeach()
  orvanta_bytes_literal("${PROJECT_VERSION}" literal)
  string(APPEND text "#define ORVANTA_BUILD_LAUNCHER_VERSION ${literal}\n")
  # Rewritten only when it changes, so that configuring again rebuilds nothing.
  file(WRITE ${output}.tmp "${text}")
  file(COPY_FILE ${output}.tmp ${output} ONLY_IF_DIFFERENT)
  file(REMOVE ${output}.tmp)
endfunction()

cmake_policy(POP)
