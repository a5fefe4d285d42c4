# Writes a C++ source that holds the bytes of a file, for compiling resources into the library.
# cmake -DINPUT=file -DOUTPUT=source.cpp -DSYMBOL=Name -P embed-resource.cmake
# The source defines `const unsigned char <SYMBOL>Data[]` and `const std::size_t <SYMBOL>Size`.
foreach(var INPUT OUTPUT SYMBOL)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed-resource.cmake: ${var} is not set")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
if(size EQUAL 0)
  set(bytes "0")
else()
  # Sixteen bytes a line.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
endif()

get_filename_component(input_name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
"// Made from ${input_name} by tools/embed-resource.cmake at build time; not to be edited.
#include <cstddef>

extern const unsigned char ${SYMBOL}Data[] = {
${bytes}
};
extern const std::size_t ${SYMBOL}Size = ${size};
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
