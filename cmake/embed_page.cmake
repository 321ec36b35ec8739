# Turns one file of the settings page into a C++ source defining keldrin::server::<FUNCTION>(),
# which returns the file byte for byte. Run as a script:
#   cmake -DINPUT=<page.css> -DOUTPUT=<page_css.cc> -DFUNCTION=PageCSS -P embed_page.cmake
# The bytes are written as a hex array (not a string literal), so no character of the file needs
# escaping and no compiler limit on literal length applies.
if(NOT INPUT OR NOT OUTPUT OR NOT FUNCTION)
  message(FATAL_ERROR "embed_page.cmake needs -DINPUT=..., -DOUTPUT=... and -DFUNCTION=...")
endif()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
# Sixteen bytes a line keeps the generated file readable in a diff of two builds.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# (CMake's regular expressions have no {n} repeat.)
string(REPEAT "0x[0-9a-f][0-9a-f]," 16 line)
string(REGEX REPLACE "(${line})" "\\1\n    " bytes "${bytes}")

get_filename_component(name "${INPUT}" NAME)
set(text "// Generated from ${name} by cmake/embed_page.cmake. Do not edit.
#include \"server/page.h\"

namespace keldrin::server {
namespace {

// One byte more than the file, so that an empty file still makes a valid array.
constexpr unsigned char kBytes[${size} + 1] = {
    ${bytes}0x00};

}  // namespace

std::string_view ${FUNCTION}() {
  return std::string_view(reinterpret_cast<const char*>(kBytes), ${size});
}

}  // namespace keldrin::server
")

# Rewrite only on a change, so that an unchanged file recompiles nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${text}")
