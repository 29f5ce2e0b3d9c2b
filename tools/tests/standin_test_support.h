#pragma once
// Shared pieces of the stand-in's tests: temporary folders, file trees, and a stand-in running on loopback for
// the length of one test (stopped and joined by its destructor, also when an assertion fails).

#include "tools/standin_build.h"
#include "tools/standin_server.h"
#include "tools/standin_tls.h"

#include <httplib.h>
#include <functional>
#include <json/value.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

// A fresh folder under the system's temporary folder, removed with everything in it at the end of its scope.
class temp_folder {
public:
    temp_folder();
    ~temp_folder();
    temp_folder(const temp_folder&) = delete;
    temp_folder& operator=(const temp_folder&) = delete;

    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& relative) const { return m_path + "/" + relative; }

private:
    std::string m_path;
};

// Writes each relative path with its content, making folders as needed.
void write_tree(const std::string& folder, const std::map<std::string, std::string>& files);
std::string read_whole_file(const std::string& path);

// Writes the files into the tree folder and makes them build 100 of a stand-in serving root (packed by the rules,
// zip files otherwise), with the server lists naming it through two mirrors; the build's folder is the result's.
[[nodiscard]] err_code_t standin_make_single_build(const std::string& tree,
    const std::map<std::string, std::string>& files, const std::string& root,
    const std::vector<standin_pack_rule>& rules, standin_build_result& result);

// The test CA and an RSA signing key, made once per test program: RSA key generation is slow under the
// sanitizers, and nothing in the tests depends on a key being fresh.
const standin_tls_files& shared_test_ca();
const std::string& shared_signing_key_pem();

Json::Value parse_json_text(const std::string& text);

// The code verifier and its S256 challenge from the example of RFC 7636 (appendix B).
inline constexpr const char* rfc_verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
inline constexpr const char* rfc_challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

// A rule that makes every mirror transfer crawl at 20,000 bytes a second until the table is cleared: a download
// that is still under way when the test stops, kills or cancels it.
standin_fault crawling_mirrors_fault();

// Verifies an RS256 token as a client that only has the published key set would: the RSA key is rebuilt from
// the key's "n" and "e", independently of the stand-in's own verification, and the key's "x5c" certificate
// must carry the same key.
bool verifies_with_key_set(const std::string& token, const std::string& jwks);

// A stand-in with HTTP and HTTPS on ports the system chose, serving `root`.
class running_standin {
public:
    explicit running_standin(const std::string& root, void (*adjust)(standin_config&) = nullptr);
    ~running_standin();
    running_standin(const running_standin&) = delete;
    running_standin& operator=(const running_standin&) = delete;

    standin_server& server() { return *m_server; }
    standin_server* operator->() { return m_server.get(); }
    bool ok() const { return m_server != nullptr; }

    httplib::Client http() const;
    // Trusts only the test CA and verifies the host, as the program's client must.
    std::unique_ptr<httplib::SSLClient> https() const;

private:
    std::unique_ptr<standin_server> m_server;
};

// The user's browser in a sign-in, on a thread of its own while `pump` runs the test's main thread (the loopback
// listener answers only once the main thread has taken the redirect): opens the authorise address on the
// stand-in's identity service (pressing "Sign in" when the service shows its sign-in page), takes the service's
// redirect (into *redirect when asked), edits it when asked, and follows it to the listener on
// 127.0.0.1:listener_port. Returns the listener's HTTP status; -1 when the service
// gave no redirect, -2 when the listener did not answer.
int play_sign_in_browser(running_standin& standin, const std::string& address, int listener_port,
    const std::function<bool(const std::function<bool()>&)>& pump,
    const std::function<std::string(std::string)>& edit = {}, std::string* redirect = nullptr);
