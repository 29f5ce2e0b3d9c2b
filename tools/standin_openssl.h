#pragma once
// OpenSSL ownership wrappers and certificate making shared by the stand-in's sources. Private to tools/: only
// .cpp files include it, so OpenSSL's headers stay out of the public ones. Any thread may call these.

#include <memory>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <string>
#include <vector>

struct standin_pkey_free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct standin_x509_free {
    void operator()(X509* p) const { X509_free(p); }
};
struct standin_bio_free {
    void operator()(BIO* p) const { BIO_free(p); }
};
using standin_pkey = std::unique_ptr<EVP_PKEY, standin_pkey_free>;
using standin_x509 = std::unique_ptr<X509, standin_x509_free>;
using standin_bio = std::unique_ptr<BIO, standin_bio_free>;

// The text of OpenSSL's most recent error on this thread, emptied from its queue; "unknown" when none.
std::string standin_openssl_error();

enum class standin_key_kind { rsa_2048, ec_p256 };
standin_pkey standin_new_key(standin_key_kind kind);

enum class standin_cert_role { authority, server, signing };

// A certificate for key, signed by issuer_key; issuer_cert null makes it self-signed. A server certificate
// names its hosts as subject alternative names: "IP:127.0.0.1", "DNS:localhost".
standin_x509 standin_make_cert(EVP_PKEY* key, const std::string& common_name, standin_cert_role role,
    const std::vector<std::string>& alt_names, EVP_PKEY* issuer_key, X509* issuer_cert, int valid_days);

std::string standin_pem_of_cert(X509* cert);
std::string standin_pem_of_private_key(EVP_PKEY* key);
std::string standin_der_of_cert(X509* cert);
standin_pkey standin_private_key_from_pem(const std::string& pem);
standin_x509 standin_cert_from_pem(const std::string& pem);
