# Writes a C++ header that holds one Python source file as a string, so that
# code which must run where `ostrel` is not installed can live in a .py file
# of its own (read, linted and tested directly) and still be compiled into
# its module.
#   cmake -DINPUT=<file.py> -DOUTPUT=<header> -DSYMBOL=<name> -P embed_python.cmake
file(READ "${INPUT}" source)
string(FIND "${source}" ")ostrel_py\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the raw string's end marker")
endif()
get_filename_component(shown "${INPUT}" NAME)
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT "// Generated from @shown@ at build time.
#pragma once

namespace ostrel::embedded {
inline constexpr const char @SYMBOL@[] = R\"ostrel_py(@source@)ostrel_py\";
}
" @ONLY)
