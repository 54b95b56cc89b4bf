# Writes OUT, a C++ source holding the bytes of IN (the common-password list) exactly as they
# are, CR LF included.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" digits)
if(digits EQUAL 0)
  message(FATAL_ERROR "the common-password list ${IN} is empty")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT}.tmp "// Generated from ${IN}; do not edit.
#include \"auth/common_passwords.hpp\"

namespace {
const unsigned char kBytes[] = {${bytes}};
}  // namespace

std::string_view ulvo::common_passwords() {
  return {reinterpret_cast<const char*>(kBytes), sizeof kBytes};
}
")
file(RENAME ${OUT}.tmp ${OUT})
