/*
 * Builds a small certificate chain with OpenSSL: a self-signed CA and one server certificate
 * signed by it, with a P-256 key for each. A failed check throws, so a caller of test_pki() gets a
 * complete chain or an exception.
 */
#include "pki.hpp"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <mutex>
#include <stdexcept>

namespace ulvo::fake {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so the extension made here is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* make_cert(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuer_key) {
  X509* cert = X509_new();
  check(cert != nullptr, "certificate");
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago, which tolerates a slightly slow clock, until 30 days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("ULVO tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // The subject must be filled in by now, because a certificate without an issuer copies its own
  // name.
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert;
  if (!issuer) {
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // "hash" is computed from the public key, so the key has to be set before this. The server's
    // "keyid" below is then taken from the CA's identifier.
    add_ext(cert, signer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert, signer, NID_key_usage, "critical,digitalSignature");
    add_ext(cert, signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_ext(cert, signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers everything set above.
  check(X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signature");
  return cert;
}

std::string to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(bio && PEM_write_bio_X509(bio, cert), "PEM");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The data pointer refers to the BIO's own memory, so the text is copied before the BIO is
  // freed.
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return pem;
}

TestPki make_pki() {
  TestPki p;
  p.ca_key = EVP_EC_gen("P-256");
  p.server_key = EVP_EC_gen("P-256");
  check(p.ca_key && p.server_key, "key");
  p.ca = make_cert(p.ca_key, "ULVO Test CA", 1, nullptr, nullptr);
  p.server = make_cert(p.server_key, "127.0.0.1", 2, p.ca, p.ca_key);
  p.ca_pem = to_pem(p.ca);
  return p;
}

}  // namespace

const TestPki& test_pki() {
  // A function-local static is initialised once even when threads race for it. If make_pki throws,
  // the next call tries again.
  static const TestPki pki = make_pki();
  return pki;
}

}  // namespace ulvo::fake
