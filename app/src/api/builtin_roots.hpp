// The built-in root certificates (PEM), generated at build time from Debian's ca-certificates.
#pragma once

#include <cstddef>

extern const char ulvo_builtin_roots_pem[];
extern const std::size_t ulvo_builtin_roots_size;
