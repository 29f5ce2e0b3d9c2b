/*
 * Makes keys and X.509 certificates with OpenSSL, converts them to and from PEM and DER, and keeps
 * a small test authority in a folder. standin_use_test_ca() is the entry that reuses files: it
 * falls back to standin_make_test_ca(), which creates two keys, a self-signed authority and a
 * server certificate issued by it, then writes them out. standin_make_cert() does the building for
 * both certificates. The makers and readers return null on failure and the PEM and DER writers an
 * empty string; the cause stays in OpenSSL's error queue, from which standin_openssl_error() takes
 * it.
 */
#include "tools/standin_tls.h"

#include "tools/standin_crypto.h"
#include "tools/standin_files.h"
#include "tools/standin_openssl.h"

#include <cerrno>
#include <filesystem>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

std::string standin_openssl_error()
{
    // Takes the oldest queued error, usually the closest to the cause. The rest of this thread's
    // queue is cleared below so that a later failure is not reported with a stale text.
    unsigned long e = ERR_get_error();
    if (e == 0)
        return "unknown";
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    ERR_clear_error();
    return text;
}

standin_pkey standin_new_key(standin_key_kind kind)
{
    if (kind == standin_key_kind::rsa_2048)
        return standin_pkey(EVP_RSA_gen(2048));
    return standin_pkey(EVP_EC_gen("P-256"));
}

namespace {

// Builds one extension from OpenSSL's configuration syntax, such as "critical,CA:TRUE", and
// appends it. X509_add_ext stores a copy, so the extension is freed here whether or not that
// worked.
bool add_extension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value)
{
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
    if (!ext)
        return false;
    int ok = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    return ok == 1;
}

std::string bio_text(BIO* bio)
{
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the text is copied out before the caller's
    // BIO is freed.
    long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

} // namespace

// A null issuer_cert makes the certificate self-signed, and issuer_key must then be the same key
// as key. Otherwise issuer_key must belong to issuer_cert, or clients cannot verify the signature.
standin_x509 standin_make_cert(EVP_PKEY* key, const std::string& common_name, standin_cert_role role,
    const std::vector<std::string>& alt_names, EVP_PKEY* issuer_key, X509* issuer_cert, int valid_days)
{
    // Version numbers count from zero, so 2 means X.509 v3, the version that allows the extensions
    // added below.
    standin_x509 cert(X509_new());
    if (!cert || X509_set_version(cert.get(), 2) != 1)
        return nullptr;
    // A random serial: a client that cached an older authority of the same name must not confuse the two.
    std::string serial_bytes = standin_random_bytes(16);
    // Clearing the top bit, so that 0xFF becomes 0x7F, lets the serial fit 16 bytes in DER; with
    // the bit set, a leading zero byte would be needed to keep it positive.
    serial_bytes[0] = static_cast<char>(static_cast<uint8_t>(serial_bytes[0]) & 0x7F);
    BIGNUM* serial = BN_bin2bn(reinterpret_cast<const unsigned char*>(serial_bytes.data()), 16, nullptr);
    bool serial_ok = serial && BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) != nullptr;
    BN_free(serial);
    if (!serial_ok)
        return nullptr;
    // Back-dated by an hour so that a client clock slightly behind still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    // Counted from now and not from the back-dated start: 30 days gives 2592000 seconds ahead.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(valid_days) * 86400);
    if (X509_set_pubkey(cert.get(), key) != 1)
        return nullptr;
    // This is the certificate's own name object, so the entries go straight into it. They must be
    // in place before the issuer name is set, because a self-signed certificate copies its issuer
    // from this subject.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(
        name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Corvida stand-in"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(
        name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
    X509* issuer = issuer_cert ? issuer_cert : cert.get();
    if (X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer)) != 1)
        return nullptr;

    X509V3_CTX ctx;
    // The context starts uninitialised on the stack; this records that there is no configuration
    // database to look values up in.
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert.get(), nullptr, nullptr, 0);
    bool ok = true;
    switch (role) {
    case standin_cert_role::authority:
        ok = add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE")
            && add_extension(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
        break;
    case standin_cert_role::server:
        ok = add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE")
            && add_extension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment")
            && add_extension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
        break;
    case standin_cert_role::signing:
        ok = add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE")
            && add_extension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature");
        break;
    }
    // "hash" is derived from the subject's public key, which therefore has to be set by now.
    ok = ok && add_extension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
    // "keyid:always" copies the issuer's subject key identifier and fails if it has none; an
    // authority made by this function has one.
    if (issuer_cert)
        ok = ok && add_extension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
    if (!alt_names.empty()) {
        std::string list;
        for (const std::string& n : alt_names)
            list += (list.empty() ? "" : ",") + n;
        ok = ok && add_extension(cert.get(), &ctx, NID_subject_alt_name, list);
    }
    if (!ok)
        return nullptr;
    // Signing comes last because the signature covers all fields and extensions. X509_sign returns
    // the signature's size, so success is any positive value and not just 1.
    if (X509_sign(cert.get(), issuer_key, EVP_sha256()) <= 0)
        return nullptr;
    return cert;
}

std::string standin_pem_of_cert(X509* cert)
{
    standin_bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1)
        return {};
    return bio_text(bio.get());
}

std::string standin_pem_of_private_key(EVP_PKEY* key)
{
    standin_bio bio(BIO_new(BIO_s_mem()));
    // The null cipher writes the key unencrypted, which is why standin_make_test_ca() stores it
    // with owner-only access.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return {};
    return bio_text(bio.get());
}

std::string standin_der_of_cert(X509* cert)
{
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself, and it must be released with
    // OPENSSL_free.
    int size = i2d_X509(cert, &der);
    if (size <= 0)
        return {};
    std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(size));
    OPENSSL_free(der);
    return out;
}

standin_pkey standin_private_key_from_pem(const std::string& pem)
{
    // The BIO reads the caller's string in place without copying it; that works because the BIO is
    // gone before this function returns.
    standin_bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio)
        return nullptr;
    return standin_pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

standin_x509 standin_cert_from_pem(const std::string& pem)
{
    standin_bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio)
        return nullptr;
    // Reads the first certificate in the text; further ones in a chain are ignored.
    return standin_x509(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

namespace {

standin_tls_files files_in(const std::string& folder)
{
    std::filesystem::path base(folder);
    return { (base / "ca.pem").string(), (base / "ca.key").string(), (base / "server.pem").string(),
        (base / "server.key").string() };
}

} // namespace

err_code_t standin_make_test_ca(const std::string& folder, standin_tls_files& out)
{
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // An existing folder is no error, so the error code is tested and not the return value, which
    // is false in that case.
    if (ec)
        return err_from_errno(ec.value(), "cannot create " + folder);
    // P-256 keys: made in microseconds, where RSA keys would slow every test that starts a listener.
    standin_pkey ca_key = standin_new_key(standin_key_kind::ec_p256);
    standin_pkey server_key = standin_new_key(standin_key_kind::ec_p256);
    if (!ca_key || !server_key)
        return err_from_errno(EIO, "key generation failed: " + standin_openssl_error());
    standin_x509 ca_cert = standin_make_cert(
        ca_key.get(), "Corvida stand-in test authority", standin_cert_role::authority, {}, ca_key.get(), nullptr, 30);
    if (!ca_cert)
        return err_from_errno(EIO, "cannot make the authority's certificate: " + standin_openssl_error());
    // Clients match the address they connect to against the alternative names, so both the IP
    // address and "localhost" are listed.
    standin_x509 server_cert = standin_make_cert(server_key.get(), "127.0.0.1", standin_cert_role::server,
        { "IP:127.0.0.1", "DNS:localhost" }, ca_key.get(), ca_cert.get(), 30);
    if (!server_cert)
        return err_from_errno(EIO, "cannot make the server certificate: " + standin_openssl_error());

    // Nothing is written until both certificates exist, so a failure in key or certificate making
    // leaves earlier files in the folder untouched.
    standin_tls_files files = files_in(folder);
    TRY_ERR(
        standin_write_file(files.ca_key, standin_pem_of_private_key(ca_key.get()), standin_file_access::owner_only));
    TRY_ERR(standin_write_file(
        files.server_key, standin_pem_of_private_key(server_key.get()), standin_file_access::owner_only));
    TRY_ERR(standin_write_file(files.ca_cert, standin_pem_of_cert(ca_cert.get())));
    TRY_ERR(standin_write_file(files.server_cert, standin_pem_of_cert(server_cert.get())));
    out = files;
    return err_no_error;
}

err_code_t standin_use_test_ca(const std::string& folder, standin_tls_files& out)
{
    standin_tls_files files = files_in(folder);
    std::error_code ec;
    bool all_there = true;
    // A path that cannot be examined counts as absent. If one file is absent all four are made
    // anew, since a new key or certificate would not match the old ones.
    for (const std::string* p : { &files.ca_cert, &files.ca_key, &files.server_cert, &files.server_key })
        all_there = all_there && std::filesystem::is_regular_file(*p, ec);
    if (!all_there)
        return standin_make_test_ca(folder, out);
    out = files;
    return err_no_error;
}
