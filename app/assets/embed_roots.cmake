# Writes OUT, a C++ source holding every certificate of Debian's ca-certificates list under DIR
# as one PEM text: the only roots the program trusts.
file(GLOB certs ${DIR}/*.crt)
list(SORT certs)
list(LENGTH certs count)
if(count EQUAL 0)
  message(FATAL_ERROR "no root certificates under ${DIR}")
endif()
set(pem "")
foreach(cert ${certs})
  file(READ ${cert} text)
  string(APPEND pem "${text}\n")
endforeach()
if(pem MATCHES "\\)pem\"")
  message(FATAL_ERROR "a certificate file holds the string delimiter")
endif()
file(WRITE ${OUT}.tmp "// Generated from ${DIR} (${count} certificates); do not edit.
#include \"api/builtin_roots.hpp\"

const char ulvo_builtin_roots_pem[] = R\"pem(${pem})pem\";
const std::size_t ulvo_builtin_roots_size = sizeof ulvo_builtin_roots_pem - 1;
")
file(RENAME ${OUT}.tmp ${OUT})
