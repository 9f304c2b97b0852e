# SPDX-License-Identifier: MIT
# Checks that a shared library exports exactly the functions its public headers declare, each
# under the version node. Run as
#   cmake -DLIBRARY=<.so> -DNM=<nm> -DNODE=<version node> -DHEADERS=<h1;h2> -P check_exports.cmake
include(${CMAKE_CURRENT_LIST_DIR}/public_functions.cmake)

tokendev_public_functions(declared ${HEADERS})
execute_process(COMMAND "${NM}" -D --defined-only "${LIBRARY}"
                OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()

set(exported)
set(unversioned)
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # "<address> <type> <name>[@@<node>]"; the version node itself is an absolute symbol (A).
  if(NOT line MATCHES "^[0-9a-fA-F]+ ([A-Za-z]) ([^@ ]+)(@@?([^ ]+))?$")
    continue()
  endif()
  set(type "${CMAKE_MATCH_1}")
  set(name "${CMAKE_MATCH_2}")
  if(type STREQUAL "A" AND name STREQUAL "${NODE}")
    continue()
  endif()
  list(APPEND exported "${name}")
  if(NOT CMAKE_MATCH_4 STREQUAL "${NODE}")
    list(APPEND unversioned "${name}")
  endif()
endforeach()
list(SORT exported)

set(extra ${exported})
list(REMOVE_ITEM extra ${declared})
set(missing ${declared})
if(exported)
  list(REMOVE_ITEM missing ${exported})
endif()
if(extra OR missing OR unversioned)
  message(FATAL_ERROR "${LIBRARY} does not export exactly the public API:\n"
                      "  exported but not declared: ${extra}\n"
                      "  declared but not exported: ${missing}\n"
                      "  not under ${NODE}: ${unversioned}")
endif()
list(LENGTH declared count)
message(STATUS "${count} functions exported under ${NODE}, as the headers declare")
