# SPDX-License-Identifier: MIT
# The library's ABI is the set of functions its public headers declare with TOKENDEV_API. The
# linker version script, the export check and the Windows DLL test all take that set from here,
# so the list is written down once: in the headers.

# tokendev_public_functions(<out-var> <header>...): the sorted names those headers declare.
function(tokendev_public_functions out)
  set(names)
  foreach(header IN LISTS ARGN)
    file(READ "${header}" text)
    # A declaration starts a line with TOKENDEV_API; the name is the last word before "(".
    string(REGEX MATCHALL "\nTOKENDEV_API [^;(#]*\\(" declarations "${text}")
    foreach(declaration IN LISTS declarations)
      string(REGEX REPLACE ".*[ *]([A-Za-z_][A-Za-z0-9_]*)[ \t\n]*\\($" "\\1" name "${declaration}")
      list(APPEND names "${name}")
    endforeach()
  endforeach()
  list(SORT names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# tokendev_write_version_script(<file> <node> <header>...): a linker version script that exports
# exactly the headers' functions under the version node and hides everything else.
function(tokendev_write_version_script file node)
  tokendev_public_functions(names ${ARGN})
  set(text "${node} {\n  global:\n")
  foreach(name IN LISTS names)
    string(APPEND text "    ${name};\n")
  endforeach()
  string(APPEND text "  local:\n    *;\n};\n")
  file(CONFIGURE OUTPUT "${file}" CONTENT "${text}" @ONLY)
endfunction()
