# Script mode: writes INPUT's bytes as `const unsigned char NAME[]` to OUTPUT.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
# Break the single line up so compilers and editors stay comfortable.
string(REGEX REPLACE "((0x..,){32})" "\\1\n" body "${body}")
file(WRITE ${OUTPUT} "#include \"${HEADER}\"\nalignas(16) extern const unsigned char ${NAME}[] = {\n${body}0};\nextern const std::size_t ${NAME}_SIZE = ${size};\n")
