# Fails when a file of src/ includes a header of a layer above its own. Run as a script:
#   cmake -DSOURCE_DIR=<repo> -DSTAMP=<file> -P check_layers.cmake
#
# The layers, bottom to top. Each folder may include its own headers and those of the folders
# listed for it, in either form: "engine/engine.h" or <engine/engine.h>. Headers in <...> whose
# first folder is no layer (<string>, <sys/stat.h>, <boost/...>) are not ours.
#   base               language-level helpers, no dependency
#   os                 the operating-system contracts: System, crypto, files, processes, service
#   platform/*         the adapters that implement os, chosen by CMake
#   sites, hosts       site names and the hosts section: pure text
#   state              the record and its file, the password and wait rules
#   engine             one enforcement pass, the policies, the program watch
#   app                the App: record, passes, actions, status
#   server, backend    the local HTTP API and page; the remote list client
#   cli                the program: command line, service runtime, log
cmake_minimum_required(VERSION 3.25)

set(allowed_base "")
set(allowed_os base)
set(allowed_platform/posix base os)
set(allowed_platform/linux base os platform/posix)
set(allowed_platform/windows base os)
set(allowed_sites base)
set(allowed_hosts base)
set(allowed_state base os)
set(allowed_engine base os sites hosts state)
set(allowed_app base os sites hosts state engine)
set(allowed_backend base os app)
set(allowed_server base os sites hosts state engine app)
set(allowed_cli base os platform/posix platform/linux platform/windows sites hosts state engine app
    server backend)

# The layer of a path below src/: its first folder, or its first two for platform/.
function(layer_of path out)
  string(REGEX MATCH "^platform/[^/]+" layer "${path}")
  if(NOT layer)
    string(REGEX MATCH "^[^/]+" layer "${path}")
  endif()
  set(${out} "${layer}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}/src" "${SOURCE_DIR}/src/*.h"
     "${SOURCE_DIR}/src/*.cc")
set(problems "")
foreach(source IN LISTS sources)
  layer_of("${source}" layer)
  if(NOT DEFINED allowed_${layer})
    string(APPEND problems "  src/${source}: folder ${layer} is in no layer\n")
    continue()
  endif()
  file(STRINGS "${SOURCE_DIR}/src/${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">].*$" "\\1" header "${line}")
    layer_of("${header}" target)
    if(target STREQUAL layer OR target IN_LIST allowed_${layer})
      continue()
    endif()
    # A file's own generated neighbours (the embedded page) name no folder; a system or library
    # header in <...> names none of ours.
    if(NOT header MATCHES "/")
      continue()
    endif()
    if(line MATCHES "include[ \t]*<" AND NOT DEFINED allowed_${target})
      continue()
    endif()
    string(APPEND problems "  src/${source} (${layer}) includes ${header} (${target})\n")
  endforeach()
endforeach()

if(problems)
  message(FATAL_ERROR "A lower layer includes a higher one:\n${problems}")
endif()
file(WRITE "${STAMP}" "layers hold\n")
