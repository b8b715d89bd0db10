# Writes a C++ source that holds a file's bytes as an array (the player's built-in closing
# picture).  cmake -DIN=FILE -DOUT=SOURCE.cpp -DNAME=kName -P embed_file.cmake
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp" "// Generated from ${IN} at build time.\n#include <cstddef>\n\nnamespace vell {\n\nextern const unsigned char ${NAME}[];\nextern const size_t ${NAME}Size;\nalignas(32) const unsigned char ${NAME}[${size}] = {\n${bytes}\n};\nconst size_t ${NAME}Size = ${size};\n\n}  // namespace vell\n")
file(RENAME "${OUT}.tmp" "${OUT}")
