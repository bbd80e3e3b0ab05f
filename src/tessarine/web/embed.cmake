# Turns the web asset files into one C++ source holding their bytes.
# -DSRC=<assets dir> -DLIST=<file with one relative path a line> -DOUT=<.cc>
file(STRINGS "${LIST}" files)
set(body "")
set(table "")
set(i 0)
foreach(rel IN LISTS files)
  file(READ "${SRC}/${rel}" hex HEX)
  string(LENGTH "${hex}" n)
  math(EXPR size "${n} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Break the array into lines of 32 bytes so compilers and diffs stay sane.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
  string(APPEND body "const unsigned char f${i}[] = {\n${bytes}0x00};\n")
  string(APPEND table "    {\"${rel}\", f${i}, ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()
set(text "// Generated from src/tessarine/web/assets at build time; do not edit.
#include \"tessarine/web/embedded.h\"

namespace tessarine::web {
namespace {
${body}}  // namespace

const EmbeddedFile kEmbeddedFiles[] = {
${table}};
const std::size_t kEmbeddedFileCount = ${i};

}  // namespace tessarine::web
")
# Rewrite only on change, so an unchanged tree does not recompile.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
