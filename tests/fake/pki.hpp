// A test certificate authority and a server certificate for 127.0.0.1 and localhost, made in
// memory the first time they are asked for in a process.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

namespace ulvo::fake {

struct TestPki {
  X509* ca = nullptr;
  EVP_PKEY* ca_key = nullptr;
  X509* server = nullptr;      // signed by ca, names IP 127.0.0.1 and DNS localhost
  EVP_PKEY* server_key = nullptr;
  std::string ca_pem;          // the CA certificate, for a client's trusted roots
};

// The process's test PKI; lives until the process ends.
const TestPki& test_pki();

}  // namespace ulvo::fake
