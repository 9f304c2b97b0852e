# SPDX-License-Identifier: MIT
# Header-only libraries for cross builds: the build machine's copies under /usr/include serve the
# target too, but /usr/include itself must never reach the cross compiler's search path (it would
# shadow the target's C library headers). So each library's folder is linked into a folder of
# its own and offered as an imported target of the usual name.
#   tokendev_host_header_only(<target> <folder under /usr/include>)
function(tokendev_host_header_only target folder)
  set(source /usr/include/${folder})
  if(NOT IS_DIRECTORY ${source})
    message(FATAL_ERROR "${target}: ${source} not found (install the library's -dev package)")
  endif()
  set(headers ${CMAKE_BINARY_DIR}/host-headers/${folder})
  file(MAKE_DIRECTORY ${headers})
  file(CREATE_LINK ${source} ${headers}/${folder} SYMBOLIC)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${headers})
endfunction()
