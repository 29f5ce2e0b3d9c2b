#include "tools/tests/standin_test_support.h"

#include "tools/standin_crypto.h"
#include "tools/standin_files.h"

#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <json/json.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <thread>

namespace fs = std::filesystem;

temp_folder::temp_folder()
{
    // The random suffix keeps test programs that run at the same time out of each other's folders.
    fs::path p = fs::temp_directory_path() / ("corvida-standin-test-" + standin_random_hex(8));
    fs::create_directories(p);
    m_path = p.string();
}

temp_folder::~temp_folder()
{
    // The overload taking an error_code reports a failed removal there instead of throwing; an
    // exception leaving a destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(m_path, ec);
}

void write_tree(const std::string& folder, const std::map<std::string, std::string>& files)
{
    for (const auto& [path, content] : files) {
        fs::path target = fs::path(folder) / path;
        fs::create_directories(target.parent_path());
        // ASSERT_TRUE returns from this function alone, and only works in one returning void. The
        // first failed write leaves the remaining files unwritten, while the caller continues with
        // the test already marked as failed.
        ASSERT_TRUE(standin_write_file(target.string(), content).ok()) << target;
    }
}

std::string read_whole_file(const std::string& path)
{
    std::string data;
    EXPECT_TRUE(standin_read_file(path, data).ok()) << path;
    return data;
}

err_code_t standin_make_single_build(const std::string& tree, const std::map<std::string, std::string>& files,
    const std::string& root, const std::vector<standin_pack_rule>& rules, standin_build_result& result)
{
    write_tree(tree, files);
    standin_build_options options;
    options.root = root;
    options.builds = { { 100, tree } };
    options.rules = rules;
    // The result has to be filled here before the server lists are written from it; when the build
    // fails, its error is returned and no lists are written.
    const err_code_t made = standin_make_builds(options, &result);
    if (!made.ok())
        return made;
    return standin_write_server_lists(options, result, 2);
}

const standin_tls_files& shared_test_ca()
{
    // Made on first use; the folder goes with the program's static objects at its end.
    static const temp_folder folder;
    // The folder above must be constructed first, as the lambda writes into it. The lambda runs
    // once, so a failure is reported in the test that made the first call, and later calls get the
    // same paths without a new attempt.
    static const standin_tls_files files = [] {
        standin_tls_files f;
        err_code_t e = standin_make_test_ca(folder.path(), f);
        EXPECT_TRUE(e.ok()) << e.message;
        return f;
    }();
    return files;
}

const std::string& shared_signing_key_pem()
{
    static const std::string pem = [] {
        EVP_PKEY* key = EVP_RSA_gen(2048);
        BIO* bio = BIO_new(BIO_s_mem());
        // With no cipher and no passphrase the key is written as unencrypted PEM, which can be
        // passed on as plain text.
        PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
        char* data = nullptr;
        // The pointer leads into the BIO's own buffer, which has no terminating zero, so the text
        // is copied by size before BIO_free releases it.
        long size = BIO_get_mem_data(bio, &data);
        std::string text(data, static_cast<size_t>(size));
        BIO_free(bio);
        EVP_PKEY_free(key);
        return text;
    }();
    return pem;
}

running_standin::running_standin(const std::string& root, void (*adjust)(standin_config&))
{
    standin_config config;
    config.root = root;
    config.https_port = 0;
    config.tls_cert_file = shared_test_ca().server_cert;
    config.tls_key_file = shared_test_ca().server_key;
    config.identity.signing_key_pem = shared_signing_key_pem();
    // Runs after the defaults are set, so a test can override any of them, the ports and the
    // signing key included.
    if (adjust)
        adjust(config);
    std::unique_ptr<standin_server> server;
    err_code_t e = standin_server::create(std::move(config), server);
    if (e.ok())
        e = server->start();
    EXPECT_TRUE(e.ok()) << e.message;
    // Ownership is taken only once start() has succeeded. After a failure m_server stays null,
    // which is what ok() reports and what the destructor checks before stopping.
    if (e.ok())
        m_server = std::move(server);
}

running_standin::~running_standin()
{
    if (m_server)
        m_server->stop();
}

httplib::Client running_standin::http() const
{
    httplib::Client c("127.0.0.1", m_server->http_port());
    c.set_read_timeout(30, 0);
    return c;
}

std::unique_ptr<httplib::SSLClient> running_standin::https() const
{
    // The host given here is also the name the certificate is checked against, so the test CA's
    // server certificate has to cover 127.0.0.1.
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", m_server->https_port());
    c->set_ca_cert_path(shared_test_ca().ca_cert.c_str());
    c->enable_server_certificate_verification(true);
    c->set_read_timeout(30, 0);
    return c;
}

Json::Value parse_json_text(const std::string& text)
{
    Json::Value v;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    // Malformed text fails the test but does not end it; the caller still gets a value back.
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &errors)) << text;
    return v;
}

// Verifies a token as a client that only has the published key set would: the RSA key is rebuilt from the
// key's "n" and "e", independently of the stand-in's own verification.
bool verifies_with_key_set(const std::string& token, const std::string& jwks)
{
    Json::Value set = parse_json_text(jwks);
    // The first and last dots split the token. In "aaa.bbb.ccc" they are at 3 and 7: the header is
    // the first 3 characters, the signed input the first 7 ("aaa.bbb"), and the signature starts
    // at 8.
    size_t dot1 = token.find('.'), dot2 = token.rfind('.');
    Json::Value header = parse_json_text(*standin_base64url_decode(token.substr(0, dot1)));
    for (const Json::Value& key : set["keys"]) {
        // The key ID selects the key, and the first match decides the result; no other key is
        // tried after it.
        if (key["kid"].asString() != header["kid"].asString())
            continue;
        std::string n = *standin_base64url_decode(key["n"].asString());
        std::string e = *standin_base64url_decode(key["e"].asString());
        // "n" and "e" are big-endian byte strings, the order BN_bin2bn reads.
        BIGNUM* bn_n = BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr);
        BIGNUM* bn_e = BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr);
        OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e);
        // The builder refers to the pushed numbers until this call, so bn_n and bn_e must not be
        // freed before it.
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        EVP_PKEY* pkey = nullptr;
        EVP_PKEY_fromdata_init(ctx);
        EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params);
        std::string signature = *standin_base64url_decode(token.substr(dot2 + 1));
        std::string input = token.substr(0, dot2);
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        // EVP_DigestVerify gives 1 for a match, 0 for a mismatch and possibly a negative value for
        // an error, so only a comparison with 1 is right. If the key could not be built, pkey is
        // still null and the test stops there.
        bool ok = pkey && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pkey) == 1
            && EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                   reinterpret_cast<const unsigned char*>(input.data()), input.size())
                == 1;
        // The certificate of "x5c" must carry the same key.
        if (ok && key.isMember("x5c")) {
            // "x5c" holds ordinary base64 while the decoder takes the URL alphabet, so the text is
            // converted first: "+/8=" becomes "-_8".
            std::string der = *standin_base64url_decode([&] {
                std::string b64 = key["x5c"][0].asString();
                for (char& c : b64)
                    c = c == '+' ? '-' : c == '/' ? '_' : c;
                while (!b64.empty() && b64.back() == '=')
                    b64.pop_back();
                return b64;
            }());
            // d2i_X509 moves the pointer it is given, hence a separate variable. The key from
            // X509_get0_pubkey belongs to the certificate and is not freed on its own.
            const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
            X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
            ok = cert && EVP_PKEY_eq(X509_get0_pubkey(cert), pkey) == 1;
            X509_free(cert);
        }
        // Reached on success and failure alike; these free functions accept null, so a key that
        // was never built needs no special case.
        EVP_MD_CTX_free(md);
        EVP_PKEY_free(pkey);
        EVP_PKEY_CTX_free(ctx);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(bld);
        BN_free(bn_n);
        BN_free(bn_e);
        return ok;
    }
    return false;
}

standin_fault crawling_mirrors_fault()
{
    standin_fault slow;
    slow.path = "/mirrors/*";
    slow.kind = standin_fault_kind::slow;
    // At this rate a file of 1,000,000 bytes takes 50 seconds, long enough for a test to act in
    // the middle of the transfer.
    slow.rate = 20000;
    slow.count = 0;
    return slow;
}

int play_sign_in_browser(running_standin& standin, const std::string& address, int listener_port,
    const std::function<bool(const std::function<bool()>&)>& pump, const std::function<std::string(std::string)>& edit,
    std::string* redirect)
{
    int status = -1;
    std::string given;
    // Tells the pump that the browser has finished. The plain variables status and given are
    // written by the browser thread and read here only after join().
    std::atomic<bool> done { false };
    std::thread browser([&] {
        const std::string base = standin->https_base();
        std::unique_ptr<httplib::SSLClient> identity = standin.https();
        httplib::Result authorize = identity->Get(address.substr(base.size()));
        // A service that shows its sign-in page first: the user presses "Sign in", which posts the page's form
        // (the authorise request's fields and the approval).
        if (authorize && authorize->status == 200) {
            const std::string query = address.substr(address.find('?') + 1);
            authorize = identity->Post("/oauth2/authorize", query + "&approve=1", "application/x-www-form-urlencoded");
        }
        if (authorize && authorize->status == 302) {
            std::string location = authorize->get_header_value("Location");
            // Stored before the edit, so *redirect receives what the service sent, not what the
            // listener was given.
            given = location;
            if (edit)
                location = edit(location);
            httplib::Client listener("127.0.0.1", listener_port);
            // Only the part from "/login/redirect" on is used, so the request goes to
            // listener_port whatever host and port the redirect names.
            const httplib::Result answer = listener.Get(location.substr(location.find("/login/redirect")));
            status = answer ? answer->status : -2;
        }
        done = true;
    });
    // An expectation, not an early exit: the thread uses this function's locals by reference, and
    // destroying it unjoined would end the program. If the pump gives up, join() still waits for
    // the browser's requests to end.
    EXPECT_TRUE(pump([&] { return done.load(); }));
    browser.join();
    if (redirect)
        *redirect = given;
    return status;
}
