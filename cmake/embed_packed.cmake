# Writes a C++ header that holds one file gzip-compressed, as bytes: a text
# that travels with every remote call goes at a third of its size.
#   cmake -DINPUT=<file> -DOUTPUT=<header> -DSYMBOL=<name> -P embed_packed.cmake
get_filename_component(shown "${INPUT}" NAME)
set(packed "${OUTPUT}.gz")
file(ARCHIVE_CREATE OUTPUT "${packed}" PATHS "${INPUT}" FORMAT raw COMPRESSION GZip
     COMPRESSION_LEVEL 9)
file(READ "${packed}" hex HEX)
file(REMOVE "${packed}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT "// Generated from @shown@ at build time: its gzip stream.
#pragma once

namespace ostrel::embedded {
inline constexpr unsigned char @SYMBOL@[] = {@bytes@};
}
" @ONLY)
