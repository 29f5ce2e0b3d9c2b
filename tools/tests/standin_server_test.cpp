#include "tools/standin_analytics.h"
#include "tools/standin_build.h"
#include "tools/standin_crypto.h"
#include "tools/standin_signing.h"
#include "tools/tests/standin_test_support.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {


// A root with two builds (made by the fixture), their server lists and one page.
struct build_root {
    // Must stay the first member: root is computed from it, and members are initialised in the
    // order of their declaration.
    temp_folder temp;
    std::string root = temp / "root";
    std::string big; // a file large enough to be cut, stalled and slowed in the middle

    build_root()
    {
        // Random bytes make a missing, shifted or changed part show up in a comparison, where a
        // run of equal bytes could hide it.
        big = standin_random_bytes(200000);
        // big.bin is the same in both builds and a.txt differs, so "alpha" or "alpha 2" tells
        // which build answered. The space in "Data Files" makes requests for big.bin depend on
        // percent-encoding.
        write_tree(temp / "t1", { { "a.txt", "alpha" }, { "Data Files/big.bin", big } });
        write_tree(temp / "t2", { { "a.txt", "alpha 2" }, { "Data Files/big.bin", big } });
        standin_build_options options;
        options.root = root;
        options.builds = { { 1, temp / "t1" }, { 2, temp / "t2" } };
        // With raw packing the mirrors hand out a.txt and big.bin with the bytes written above, so
        // tests can compare replies with them directly.
        options.default_packing = standin_packing::raw;
        standin_build_result result;
        err_code_t e = standin_make_builds(options, &result);
        // EXPECT and not ASSERT, because a fatal assertion returns from the function in a way that
        // a constructor does not allow.
        EXPECT_TRUE(e.ok()) << e.message;
        // Comes after the builds, since it works from their result. The lookup test then finds
        // build_2 in server_list_12.txt and build_1 in server_list_12_1.txt.
        e = standin_write_server_lists(options, result, 2);
        EXPECT_TRUE(e.ok()) << e.message;
        // Goes into the root that the build step filled; the lookup server offers it under
        // /_lookup_12_/ without the "pages" part.
        write_tree(root, { { "pages/installer_support_400.html", "<p>support</p>" } });
    }
};

// Returns the decoded value of one query parameter, or an empty string when it is missing. Without
// a '?' the find gives npos, and npos + 1 wraps to 0, so the whole text is read as a form; an
// empty Location thus gives an empty value and no exception.
std::string location_param(const std::string& location, const std::string& name)
{
    size_t q = location.find('?');
    std::map<std::string, std::string> params = standin_parse_form(location.substr(q + 1));
    return params.count(name) ? params[name] : std::string();
}

// The redirect goes into the query unescaped. That works for addresses like the one used below, as
// ':' and '/' may stand in a query, but one with '&' or '#' would be cut short.
std::string authorize_path(const std::string& redirect_uri, const std::string& challenge)
{
    return "/oauth2/authorize?client_id=7c41e2a95b0d38f6c1a7e04b92d5f613&scope=sim&response_type=code"
           "&code_challenge="
        + challenge + "&code_challenge_method=S256&redirect_uri=" + redirect_uri + "&state=st-1&iap=0";
}

std::string sign_body(const std::vector<std::string>& urls)
{
    Json::Value root(Json::objectValue);
    // Typed as an array from the start, so that an empty vector gives "urls": [] and not null; the
    // "empty urls" row of the signing test needs that.
    Json::Value list(Json::arrayValue);
    for (const std::string& u : urls)
        list.append(u);
    root["urls"] = list;
    return Json::writeString(Json::StreamWriterBuilder(), root);
}

// A client that is slow to speak, as one on a busy machine may be: it connects, then waits `pause` before it sends
// anything (over TLS before its hello, and again between the handshake and its request), asks for the path with
// "Connection: close" and reads until the stand-in closes. The whole answer as it came; empty when the stand-in
// closed the connection without one.
std::string slow_client_answer(int port, bool tls, std::chrono::milliseconds pause, const std::string& path)
{
    // A bare socket instead of the HTTP library, because the pauses have to fall between
    // connecting, the handshake and the first byte of the request.
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sock < 0 || ::connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (sock >= 0)
            ::close(sock);
        // Failures on this side also end in an empty string. The caller expects a status line at
        // the front, so they fail the test like a missing answer.
        return {};
    }
    // The connection is already open here, so during this pause the server faces a client that has
    // connected and says nothing.
    std::this_thread::sleep_for(pause);
    SSL_CTX* context = nullptr;
    SSL* session = nullptr;
    if (tls) {
        context = SSL_CTX_new(TLS_client_method());
        session = context && SSL_CTX_load_verify_locations(context, shared_test_ca().ca_cert.c_str(), nullptr) == 1
            ? SSL_new(context)
            : nullptr;
        // An OpenSSL client does not check the certificate by default; without this line the
        // handshake would succeed with any certificate and the CA loaded above would not matter.
        if (session)
            SSL_set_verify(session, SSL_VERIFY_PEER, nullptr);
        if (!session || SSL_set_fd(session, sock) != 1 || SSL_connect(session) != 1) {
            // Both free functions accept null, so this one path serves a failure at whichever step
            // it happened.
            SSL_free(session);
            SSL_CTX_free(context);
            ::close(sock);
            return {};
        }
        std::this_thread::sleep_for(pause);
    }
    // "Connection: close" makes the server end the connection after its answer. The read loop
    // below relies on that, as it does not look at the length of the body.
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // On the plain socket MSG_NOSIGNAL turns writing to a closed connection into an error return;
    // otherwise SIGPIPE could end the whole test program.
    const bool sent = tls
        ? SSL_write(session, request.data(), static_cast<int>(request.size())) > 0
        : ::send(sock, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    std::string answer;
    char buffer[4096];
    // sent does not change inside the loop: it just skips reading when the request did not go out.
    // The way out is the break, on a close as well as on an error, so an answer that was cut off
    // is returned as far as it came.
    while (sent) {
        const ssize_t n = tls ? SSL_read(session, buffer, sizeof buffer) : ::recv(sock, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        answer.append(buffer, static_cast<size_t>(n));
    }
    // Freeing the session does not close the socket, because SSL_set_fd leaves the descriptor with
    // the caller; hence the separate close.
    SSL_free(session);
    SSL_CTX_free(context);
    ::close(sock);
    return answer;
}

} // namespace

TEST(standin_server, https_answers_only_clients_that_trust_the_test_ca)
{
    build_root r;
    running_standin s(r.root);
    ASSERT_TRUE(s.ok());
    auto trusted = s.https();
    auto res = trusted->Get("/");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);

    // A client that trusts another authority must refuse the stand-in's certificate.
    temp_folder other;
    // An authority made in the same way but with keys of its own, so the server's certificate does
    // not chain to it.
    standin_tls_files other_ca;
    ASSERT_TRUE(standin_make_test_ca(other.path(), other_ca).ok());
    httplib::SSLClient stranger("127.0.0.1", s->https_port());
    stranger.enable_server_certificate_verification(true);
    stranger.set_ca_cert_path(other_ca.ca_cert.c_str());
    auto refused = stranger.Get("/");
    // The handshake fails, so there is no response at all, not even one with an error status.
    EXPECT_FALSE(refused);

    auto plain = s.http().Get("/");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 200);
    // The base address must carry the port the running server really listens on, since clients
    // build their requests from it.
    EXPECT_EQ(s->service_base(), "https://127.0.0.1:" + std::to_string(s->https_port()));
}

TEST(standin_server, lookup_server_serves_the_server_list_pages_and_nothing_else)
{
    build_root r;
    running_standin s(r.root);
    ASSERT_TRUE(s.ok());
    auto http = s.http();
    auto list = http.Get("/_lookup_12_/server_list_12.txt");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->status, 200);
    EXPECT_EQ(list->body.rfind("I\n1100 Version\nSERVERS\n", 0), 0u);
    // The leading newline ties the match to the start of a line, so the text cannot be found in
    // the middle of another entry.
    EXPECT_NE(list->body.find("\nFINAL build_2\n"), std::string::npos);
    // Host and ports are known only once the server runs, so they are filled in when the list is
    // served and cannot be fixed in the file.
    EXPECT_NE(list->body.find("\nSERVER " + s->http_host() + "\n/mirrors/m1/\n"), std::string::npos);
    EXPECT_NE(list->body.find("\nFULL " + s->https_base() + "/cdn/build_2\n"), std::string::npos);
    EXPECT_EQ(list->body.find('@'), std::string::npos) << "every placeholder filled";

    // A test switches builds by replacing the list; an empty text goes back to the root's file.
    auto set = http.Post("/_standin/server_list", read_whole_file(r.root + "/server_list_12_1.txt"), "text/plain");
    ASSERT_TRUE(set);
    // The request is the same as before, so the change in the answer shows that the posted list
    // replaced the file's.
    EXPECT_NE(http.Get("/_lookup_12_/server_list_12.txt")->body.find("\nFINAL build_1\n"), std::string::npos);
    s->set_server_list_text("");
    EXPECT_NE(http.Get("/_lookup_12_/server_list_12.txt")->body.find("\nFINAL build_2\n"), std::string::npos);

    // Without a list file the list is made from the newest build folder.
    fs::remove(r.root + "/server_list_12.txt");
    int status = 0;
    std::string made = s->server_list_text(&status);
    EXPECT_EQ(status, 200);
    // The root holds build_1 and build_2, so the newest is 2, and it is used for FINAL, BETA and
    // FINAL_VERSION alike.
    EXPECT_NE(made.find("\nFINAL build_2\nBETA http://" + s->http_host() + "/mirrors/m1/build_2\n"), std::string::npos);
    EXPECT_NE(made.find("\nFINAL_VERSION 2\n"), std::string::npos);

    struct page_case {
        const char* path;
        int status;
        const char* body_part;
    };
    // The fixture writes just the support page. The full installer page is not in the root, yet it
    // is answered with 200 and a body that holds its own name, while other names get 404.
    const page_case pages[] = {
        { "/_lookup_12_/installer_support_400.html", 200, "<p>support</p>" },
        { "/_lookup_12_/new_full_installer_400.html", 200, "new_full_installer_400.html" },
        { "/_lookup_12_/secret.bin", 404, "" },
        { "/_lookup_12_/../server_list_12_1.txt", 404, "" },
        { "/nowhere", 404, "" },
    };
    for (const page_case& p : pages) {
        SCOPED_TRACE(p.path);
        auto res = http.Get(p.path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, p.status);
        // An empty body_part is found at position 0 of whatever comes back, so for the 404 rows
        // the status is the real check.
        EXPECT_NE(res->body.find(p.body_part), std::string::npos);
    }
}

TEST(standin_server, mirrors_serve_the_root_and_nothing_outside_it)
{
    build_root r;
    // Lies one level above the root, exactly where "../outside.txt" would lead if a mirror
    // followed it.
    write_tree(r.temp.path(), { { "outside.txt", "private" } });
    running_standin s(r.root);
    ASSERT_TRUE(s.ok());
    auto http = s.http();
    struct mirror_case {
        std::string path;
        int status;
        std::string body;
    };
    // m1 and m2 are two names for the same root. A folder is not listed but answered with 404. The
    // last three rows write the way out in different forms: plain dots, dots as %2e and slashes as
    // %2f. A check made before decoding would miss the last two.
    const mirror_case cases[] = {
        { "/mirrors/m1/build_2/a.txt", 200, "alpha 2" },
        { "/mirrors/m2/build_1/a.txt", 200, "alpha" },
        { "/mirrors/m1/build_2/Data%20Files/big.bin", 200, r.big },
        { "/mirrors/m1/build_2/missing.txt", 404, "" },
        { "/mirrors/m1/build_2", 404, "" },
        { "/mirrors/m1/../outside.txt", 404, "" },
        { "/mirrors/m1/%2e%2e/outside.txt", 404, "" },
        { "/mirrors/m1/build_2/..%2f..%2foutside.txt", 404, "" },
    };
    for (const mirror_case& c : cases) {
        SCOPED_TRACE(c.path);
        auto res = http.Get(c.path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        if (c.status == 200) {
            // Compared with == inside EXPECT_TRUE, so that a mismatch does not print 200000 random
            // bytes as EXPECT_EQ would.
            EXPECT_TRUE(res->body == c.body);
        } else {
            // Besides the status, the error page itself must not contain the text of the outside
            // file.
            EXPECT_EQ(res->body.find("private"), std::string::npos);
        }
    }
}

TEST(standin_server, content_network_serves_only_urls_the_signing_service_signed)
{
    build_root r;
    running_standin s(r.root);
    ASSERT_TRUE(s.ok());
    auto https = s.https();
    const std::string base = s->https_base() + "/cdn/build_2/";
    // Signed with the plain space in the URL but fetched with %20, so the server has to compare
    // the signature with the decoded path.
    const std::string good = s->sign_url(base + "Data Files/big.bin", 600);
    const std::string other = s->sign_url(base + "a.txt", 600);
    auto path_of = [&](const std::string& url) {
        std::string p = url.substr(s->https_base().size());
        // Ends because "%20" contains no space: each round leaves one space fewer.
        for (size_t at; (at = p.find(' ')) != std::string::npos;)
            p.replace(at, 1, "%20"); // what the client does before it fetches
        return p;
    };
    std::string tampered_signature = good;
    // Picks a digit that surely differs from the one there: '0' becomes '1' and anything else
    // becomes '0'.
    tampered_signature.back() = tampered_signature.back() == '0' ? '1' : '0';
    std::string other_query = other.substr(other.find('?'));
    std::string moved_expiry = path_of(good);
    // "Expires=" has 8 characters, so this is the position of the first digit of the time.
    size_t expiry_digit = moved_expiry.find("Expires=") + 8;
    // A time that starts with '1' then starts with '9' and lies far in the future. The link is not
    // expired, so a refusal shows that the signature covers the time.
    moved_expiry[expiry_digit] = moved_expiry[expiry_digit] == '9' ? '8' : '9';
    struct cdn_case {
        const char* name;
        std::string path;
        int status;
    };
    // An existing file without a signature gives 403, and a missing one with a good signature
    // gives 404, so the 404 is told only to a client that holds a valid link. The signature of
    // a.txt must not open big.bin, although both were signed by the same service.
    const cdn_case cases[] = {
        { "signed", path_of(good), 200 },
        { "unsigned", "/cdn/build_2/a.txt", 403 },
        { "signature of another file", "/cdn/build_2/Data%20Files/big.bin" + other_query, 403 },
        { "tampered signature", path_of(tampered_signature), 403 },
        { "expired", path_of(s->sign_url(base + "a.txt", -10)), 403 },
        { "moved expiry", moved_expiry, 403 },
        { "signed but missing", path_of(s->sign_url(base + "none.txt", 600)), 404 },
    };
    for (const cdn_case& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = https->Get(c.path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        if (c.status == 200) {
            EXPECT_TRUE(res->body == r.big);
        }
    }
}

TEST(standin_server, signing_service_signs_for_tokens_of_the_identity_service)
{
    build_root r;
    running_standin s(r.root);
    ASSERT_TRUE(s.ok());
    auto https = s.https();
    // Taken straight from the identity service inside the running server, which spares this test
    // the sign-in.
    const std::string token = s->identity().issue_access_token(standin_user {}, 600);
    const std::string base = s->https_base() + "/cdn/build_2/";
    // directory.txt.zip is not written by the fixture but made by the build step; the download at
    // the end needs it to be there.
    const std::vector<std::string> urls = { base + "a.txt", base + "Data Files/big.bin", base + "directory.txt.zip" };

    struct sign_case {
        const char* name;
        std::string authorization;
        std::string content_type;
        std::string body;
        int status;
    };
    // One thing is wrong in each row: the 401 rows send a good body with a bad or missing token,
    // and the 400 rows send a good token with a bad body or content type.
    const sign_case cases[] = {
        { "no token", "", "application/json", sign_body(urls), 401 },
        { "not a token", "Bearer abc", "application/json", sign_body(urls), 401 },
        { "expired token", "Bearer " + s->identity().issue_access_token(standin_user {}, -5), "application/json",
            sign_body(urls), 401 },
        { "token of another issuer",
            "Bearer "
                + s->identity().sign_token(R"({"alg":"RS256","kid":")" + s->identity().current_kid() + R"("})",
                    R"({"iss":"https://elsewhere","sub":"x","exp":9999999999})"),
            "application/json", sign_body(urls), 401 },
        { "not JSON", "Bearer " + token, "application/json", "urls=1", 400 },
        { "no urls", "Bearer " + token, "application/json", "{}", 400 },
        { "empty urls", "Bearer " + token, "application/json", sign_body({}), 400 },
        { "not a URL", "Bearer " + token, "application/json", sign_body({ "build_2/a.txt" }), 400 },
        { "form body", "Bearer " + token, "application/x-www-form-urlencoded", sign_body(urls), 400 },
    };
    for (const sign_case& c : cases) {
        SCOPED_TRACE(c.name);
        httplib::Headers headers;
        // An empty string means that the header is left out, which is a different case from
        // sending it without a value.
        if (!c.authorization.empty())
            headers.emplace("Authorization", c.authorization);
        auto res = https->Post("/v1/sim-download", headers, c.body, c.content_type.c_str());
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << res->body;
    }

    // Styled (indented) JSON, as the program sends it.
    auto res = https->Post("/v1/sim-download", { { "Authorization", "Bearer " + token } },
        Json::writeString(Json::StreamWriterBuilder(), parse_json_text(sign_body(urls))), "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    Json::Value reply = parse_json_text(res->body);
    ASSERT_EQ(reply["urls"].size(), urls.size());
    for (Json::ArrayIndex i = 0; i < urls.size(); ++i) {
        SCOPED_TRACE(urls[i]);
        std::string signed_url = reply["urls"][i].asString();
        // The URL comes back as it was sent, with its space, and the signature is added as a
        // query. The order matters because the reply holds nothing but the list to match answers
        // to requests.
        EXPECT_EQ(signed_url.rfind(urls[i] + "?Expires=", 0), 0u) << "URL i is signed at index i";
        std::string path = signed_url.substr(s->https_base().size());
        for (size_t at; (at = path.find(' ')) != std::string::npos;)
            path.replace(at, 1, "%20");
        // The download shows that the two services agree: what one signs, the other accepts, for
        // names with a space as well.
        auto file = https->Get(path);
        ASSERT_TRUE(file);
        EXPECT_EQ(file->status, 200);
    }
}

TEST(standin_server, analytics_uploads_are_checked_and_recorded)
{
    build_root r;
    running_standin s(r.root);
    ASSERT_TRUE(s.ok());
    auto https = s.https();
    const std::string session = "3f2a6c1e-9b7d-4e58-a1c3-5d8f0b2e4a69";
    const std::string user = "0123456789abcdef0123456789abcdef";
    Json::Value doc(Json::objectValue);
    doc["session_uuid"] = session;
    doc["user_id"] = user;
    doc["install_events"] = Json::Value(Json::arrayValue);
    const std::string body = Json::writeString(Json::StreamWriterBuilder(), doc);
    // The header is derived from session and user together, and their order counts: the same two
    // values swapped serve as the wrong header below.
    const std::string auth = standin_analytics_auth(session, user);

    struct upload_case {
        const char* name;
        std::string header;
        const char* content_type;
        std::string body;
        int status;
    };
    const upload_case cases[] = {
        { "good", auth, "application/json", body, 200 },
        { "header of another session", standin_analytics_auth(user, session), "application/json", body, 400 },
        { "no header", "", "application/json", body, 400 },
        { "not JSON", auth, "application/json", "hello", 400 },
        { "wrong content type", auth, "text/plain", body, 415 },
    };
    for (const upload_case& c : cases) {
        SCOPED_TRACE(c.name);
        httplib::Headers headers;
        // As with the token above, an empty string leaves the header out.
        if (!c.header.empty())
            headers.emplace("corvida", c.header);
        auto res = https->Post("/_lookup_12_/analytics.html", headers, c.body, c.content_type);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << res->body;
    }
    // Refused uploads are kept as well, in the order they came: five rows give five records, and
    // uploads[1] is the one with the wrong header.
    std::vector<standin_analytics_upload> uploads = s->analytics_uploads();
    // Has to be fatal, since the lines below index into the list.
    ASSERT_EQ(uploads.size(), std::size(cases));
    EXPECT_EQ(uploads[0].body, body);
    EXPECT_EQ(uploads[0].header, auth);
    EXPECT_EQ(uploads[1].status, 400);
    EXPECT_FALSE(uploads[1].reason.empty());
    auto listed = https->Get("/_standin/analytics");
    ASSERT_TRUE(listed);
    EXPECT_EQ(parse_json_text(listed->body).size(), std::size(cases));
}

TEST(standin_server, sign_in_round_trip_gives_tokens_the_signing_service_accepts)
{
    build_root r;
    running_standin s(r.root);
    ASSERT_TRUE(s.ok());
    auto https = s.https();
    // No one listens here. The client does not follow the redirect, so the code is read from the
    // Location header, as the program would get it on its own port.
    const std::string redirect_uri = "http://127.0.0.1:40123/login/redirect";

    auto authorized = https->Get(authorize_path(redirect_uri, rfc_challenge));
    ASSERT_TRUE(authorized);
    ASSERT_EQ(authorized->status, 302);
    std::string location = authorized->get_header_value("Location");
    EXPECT_EQ(location.rfind(redirect_uri + "?code=", 0), 0u) << location;
    // The state comes back unchanged; a client compares it with the one it sent to know that the
    // answer belongs to its own request.
    EXPECT_EQ(location_param(location, "state"), "st-1");
    std::string code = location_param(location, "code");

    // The program's form: values as they are, without percent-encoding.
    auto form = [&](const std::string& verifier, const std::string& the_code) {
        return "grant_type=authorization_code&client_id=7c41e2a95b0d38f6c1a7e04b92d5f613&code_verifier=" + verifier
            + "&redirect_uri=" + redirect_uri + "&code=" + the_code;
    };
    // Fifty characters are within the 43 to 128 that PKCE allows, so this verifier is well formed
    // and fails just because it does not match.
    auto refused = https->Post("/oauth2/token", form(std::string(50, 'x'), code), "application/x-www-form-urlencoded");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(parse_json_text(refused->body)["reason_code"].asInt(), 3);

    // The failed try has spent the first code, so the right verifier needs a new one.
    code
        = location_param(https->Get(authorize_path(redirect_uri, rfc_challenge))->get_header_value("Location"), "code");
    auto granted = https->Post("/oauth2/token", form(rfc_verifier, code), "application/x-www-form-urlencoded");
    ASSERT_TRUE(granted);
    ASSERT_EQ(granted->status, 200) << granted->body;
    Json::Value tokens = parse_json_text(granted->body);
    const std::string access = tokens["access_token"].asString();
    const std::string refresh = tokens["refresh_token"].asString();

    // Fetched over the connection like a real client would, not taken from the server object.
    auto keys = https->Get("/.well-known/jwks.json");
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->status, 200);
    EXPECT_TRUE(verifies_with_key_set(access, keys->body));

    // The token from the sign-in is accepted by another service of the same server, which joins
    // the two halves of the round trip.
    auto signed_urls = https->Post("/v1/sim-download", { { "Authorization", "Bearer " + access } },
        sign_body({ s->https_base() + "/cdn/build_2/a.txt" }), "application/json");
    ASSERT_TRUE(signed_urls);
    EXPECT_EQ(signed_urls->status, 200);

    // The page needs the access token too: it shows the user's name with it and answers 401
    // without it.
    auto page = https->Get(
        "/oauth2/login-complete?title=Corvida%2012%20Installer%2FUpdater", { { "Authorization", "Bearer " + access } });
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("Test Pilot"), std::string::npos);
    EXPECT_EQ(https->Get("/oauth2/login-complete")->status, 401);

    // The token is put in unescaped, like the values in the form above; this works as long as it
    // holds no characters that a form treats specially.
    std::string refresh_form
        = "grant_type=refresh_token&client_id=7c41e2a95b0d38f6c1a7e04b92d5f613&refresh_token=" + refresh;
    auto renewed = https->Post("/oauth2/token", refresh_form, "application/x-www-form-urlencoded");
    ASSERT_TRUE(renewed);
    EXPECT_EQ(renewed->status, 200);
    // The first use spent this token, so the same form is refused the second time.
    EXPECT_EQ(https->Post("/oauth2/token", refresh_form, "application/x-www-form-urlencoded")->status, 400);
}

TEST(standin_server, faults_spoil_replies_as_scripted)
{
    build_root r;
    running_standin s(r.root);
    ASSERT_TRUE(s.ok());
    // The rule names the path with a plain space while the client asks for it with %20, so rules
    // are matched against the decoded path.
    const std::string path = "/mirrors/m1/build_2/Data Files/big.bin";
    const std::string wire = "/mirrors/m1/build_2/Data%20Files/big.bin";
    // broken means that the client can see the damage: no response, or fewer bytes than expected.
    // The last two look like a success to the client, and just the content gives them away.
    enum class outcome { whole, broken, short_by_5, corrupted_at_3 };
    struct fault_case {
        const char* name;
        standin_fault fault;
        outcome want;
    };
    // Sets the path and the kind and leaves the rest at its defaults, among them the count that
    // makes a rule good for one reply.
    auto f = [&](standin_fault_kind kind) {
        standin_fault x;
        x.path = path;
        x.kind = kind;
        return x;
    };
    standin_fault cut = f(standin_fault_kind::cut);
    // An offset in the middle of the 200000 bytes, so the reply has well begun when it breaks off.
    cut.at = 100000;
    standin_fault corrupt = f(standin_fault_kind::corrupt);
    corrupt.at = 3;
    standin_fault shorter = f(standin_fault_kind::wrong_length);
    // Announces 199995 for 200000 bytes. The client stops there and takes the reply for complete,
    // with status 200.
    shorter.delta = -5;
    standin_fault longer = f(standin_fault_kind::wrong_length);
    // Announces 200005 for 200000 bytes, so the client waits for five bytes that do not come and
    // sees a broken transfer.
    longer.delta = 5;
    standin_fault slow = f(standin_fault_kind::slow);
    slow.rate = 2000000;
    standin_fault stall = f(standin_fault_kind::stall);
    stall.at = 1000;
    // Long enough to be a real pause and short enough to stay within the client's timeout, so the
    // body still arrives whole.
    stall.seconds = 0.2;
    standin_fault delay = f(standin_fault_kind::delay);
    delay.seconds = 0.2;
    standin_fault post_only = f(standin_fault_kind::status);
    // The requests below are GETs, so this rule must not touch them.
    post_only.method = "POST";
    const fault_case cases[] = {
        { "cut", cut, outcome::broken },
        { "corrupt", corrupt, outcome::corrupted_at_3 },
        { "length short", shorter, outcome::short_by_5 },
        { "length long", longer, outcome::broken },
        { "slow", slow, outcome::whole },
        { "stall", stall, outcome::whole },
        { "delay", delay, outcome::whole },
        { "other method", post_only, outcome::whole },
    };
    auto http = s.http();
    for (const fault_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Leaves the rule of this row as the only one in force; one that no request has used up
        // would otherwise stay for the next row.
        s->clear_faults();
        ASSERT_TRUE(s->add_fault(c.fault).ok());
        auto res = http.Get(wire);
        switch (c.want) {
        case outcome::whole:
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, 200);
            EXPECT_TRUE(res->body == r.big);
            break;
        case outcome::broken:
            // Both ways of failing count, because it depends on the library whether a cut transfer
            // gives an error or the part that came.
            EXPECT_TRUE(!res || res->body.size() < r.big.size());
            break;
        case outcome::short_by_5:
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, 200);
            EXPECT_TRUE(res->body == r.big.substr(0, r.big.size() - 5));
            break;
        case outcome::corrupted_at_3: {
            ASSERT_TRUE(res);
            std::string want = r.big;
            // Inverting the bits always gives a different byte, for example 0x41 becomes 0xBE. The
            // cast is needed because ~ works on an int.
            want[3] = static_cast<char>(~want[3]);
            EXPECT_TRUE(res->body == want);
            break;
        }
        }
        // Every rule above spoils one reply only.
        auto next = s.http().Get(wire);
        ASSERT_TRUE(next);
        EXPECT_TRUE(next->body == r.big);
    }
    s->clear_faults();

    // A status for the next two requests to any file of the build, then success: "N failures before success".
    standin_fault unavailable;
    // A '*' at the end stands for the rest of the path, so the rule covers every file of the
    // build. The kind is left at its default, which the 503 below shows to be a status fault.
    unavailable.path = "/mirrors/m1/build_2/*";
    unavailable.status = 503;
    unavailable.count = 2;
    ASSERT_TRUE(s->add_fault(unavailable).ok());
    // The count belongs to the rule and not to a file: a.txt uses the first of the two failures
    // and big.bin the second, so the next request for a.txt succeeds.
    EXPECT_EQ(http.Get("/mirrors/m1/build_2/a.txt")->status, 503);
    EXPECT_EQ(http.Get(wire)->status, 503);
    EXPECT_EQ(http.Get("/mirrors/m1/build_2/a.txt")->status, 200);
    EXPECT_EQ(http.Get("/mirrors/m2/build_2/a.txt")->status, 200);

    // The same through the control route, as a script would.
    auto added = http.Post(
        "/_standin/faults", R"({"path": "/v1/sim-download", "kind": "status", "status": 500})", "application/json");
    ASSERT_TRUE(added);
    EXPECT_EQ(added->status, 200);
    // Without a token this request would get 401. The 500 shows that a fault takes effect before
    // the route makes its own checks.
    EXPECT_EQ(http.Post("/v1/sim-download", "{}", "application/json")->status, 500);

    // Each rule has one defect: a status out of range, too long a stall, a rate of zero, a drip
    // without its wait, a negative count, an unknown kind, no path, and text that is not JSON.
    // They must be refused when added, so that a script learns of a mistake at once and not from a
    // test that quietly runs without its fault.
    const char* bad_rules[] = {
        R"({"path": "/x", "kind": "status", "status": 42})",
        R"({"path": "/x", "kind": "stall", "seconds": 1000})",
        R"({"path": "/x", "kind": "slow", "rate": 0})",
        R"({"path": "/x", "kind": "drip"})",
        R"({"path": "/x", "kind": "status", "count": -1})",
        R"({"path": "/x", "kind": "explode"})",
        R"({"kind": "status"})",
        R"(not json)",
    };
    for (const char* rule : bad_rules) {
        SCOPED_TRACE(rule);
        auto res = http.Post("/_standin/faults", rule, "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
    }
}

TEST(standin_server, faults_that_never_let_a_transfer_end)
{
    build_root r;
    running_standin s(r.root);
    ASSERT_TRUE(s.ok());
    const std::string wire = "/mirrors/m1/build_2/Data%20Files/big.bin";

    // An endless body: far more than the file, until the client gives up.
    standin_fault endless;
    // Read from JSON here, so the test also covers the way from a script's text to a working rule.
    ASSERT_TRUE(standin_fault_from_json(R"({"path": "/mirrors/*", "kind": "endless"})", endless).ok());
    ASSERT_TRUE(s->add_fault(endless).ok());
    size_t received = 0;
    auto res = s.http().Get(wire, [&](const char*, size_t length) {
        received += length;
        // Returning false makes the library give up the transfer. With a file of 200000 bytes that
        // happens at 800000 or more; without this limit the call would not come back.
        return received < 4 * r.big.size();
    });
    // Giving up counts as an error in the library, so a missing result is the expected outcome
    // here.
    EXPECT_FALSE(res);
    EXPECT_GE(received, 4 * r.big.size());

    // A drip: one byte at a time with a wait between, whole in the end.
    standin_fault drip;
    ASSERT_TRUE(
        standin_fault_from_json(R"({"path": "/mirrors/m1/build_2/a.txt", "kind": "drip", "seconds": 0.01})", drip)
            .ok());
    ASSERT_TRUE(s->add_fault(drip).ok());
    std::vector<size_t> pieces;
    res = s.http().Get("/mirrors/m1/build_2/a.txt", [&](const char*, size_t length) {
        pieces.push_back(length);
        return true;
    });
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // Seven pieces of one byte each. The wait between the bytes is what keeps them apart; without
    // it several could arrive in one read.
    EXPECT_EQ(pieces, std::vector<size_t>(7, 1)); // "alpha 2"

    // A cut kept until cleared breaks every request, not only the first.
    s->clear_faults();
    standin_fault cut;
    // A count of 0 means that the rule holds until it is cleared, unlike the default that ends
    // after one reply.
    ASSERT_TRUE(standin_fault_from_json(R"({"path": "/mirrors/*", "kind": "cut", "at": 1000, "count": 0})", cut).ok());
    ASSERT_TRUE(s->add_fault(cut).ok());
    for (int i = 0; i < 3; ++i) {
        // A new client for each round, so that a connection broken by the cut before does not play
        // a part.
        auto broken = s.http().Get(wire);
        EXPECT_TRUE(!broken || broken->body.size() < r.big.size());
    }
}

TEST(standin_server, serves_names_that_need_percent_encoding)
{
    // Names a client must escape: sent raw, '#' and '?' would end the path and '%' would start an escape.
    temp_folder temp;
    // This folder is the root itself and holds no build, since the mirrors serve plain files and
    // need no server list. The two bytes in the last name are 'é' in UTF-8.
    const std::map<std::string, std::string> files = {
        { "b/issue #4.txt", "hash" },
        { "b/why?.txt", "question" },
        { "b/100% done.txt", "percent" },
        { "b/caf\xc3\xa9.txt", "accent" },
    };
    write_tree(temp.path(), files);
    running_standin s(temp.path());
    ASSERT_TRUE(s.ok());
    // Each escape stands for one byte of the name, so 'é' becomes %C3%A9. "100%25%20done.txt"
    // decodes to "100% done.txt", which itself holds a '%', so the server must decode once and no
    // more.
    const std::pair<const char*, const char*> wires[] = {
        { "/mirrors/m1/b/issue%20%234.txt", "hash" },
        { "/mirrors/m1/b/why%3F.txt", "question" },
        { "/mirrors/m1/b/100%25%20done.txt", "percent" },
        { "/mirrors/m1/b/caf%C3%A9.txt", "accent" },
    };
    for (const auto& [wire, want] : wires) {
        SCOPED_TRACE(wire);
        auto res = s.http().Get(wire);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body, want);
    }
}

TEST(standin_server, request_log_records_requests_without_their_secrets)
{
    build_root r;
    temp_folder logs;
    // Static, so that the lambda below can use it without a capture. It is assigned on a line of
    // its own because a static initialiser runs once, while a repeated test needs the path of its
    // new folder.
    static std::string log_file;
    log_file = logs / "requests.jsonl";
    running_standin s(r.root, [](standin_config& c) { c.request_log_file = log_file; });
    ASSERT_TRUE(s.ok());
    auto https = s.https();
    const std::string token = s->identity().issue_access_token(standin_user {}, 600);
    ASSERT_TRUE(https->Post("/v1/sim-download", { { "Authorization", "Bearer " + token } },
        sign_body({ s->https_base() + "/cdn/build_2/a.txt" }), "application/json"));
    // Signed by a direct call and not by a request, so it leaves no record and the count below
    // stays at two.
    std::string signed_path = s->sign_url(s->https_base() + "/cdn/build_2/a.txt", 600).substr(s->https_base().size());
    ASSERT_TRUE(https->Get(signed_path));
    ASSERT_TRUE(https->Get("/_standin/requests"));

    std::vector<standin_request_record> records = s->requests();
    ASSERT_EQ(records.size(), 2u) << "the control route stays out of the log";
    EXPECT_EQ(records[0].method, "POST");
    EXPECT_EQ(records[0].path, "/v1/sim-download");
    EXPECT_EQ(records[0].status, 200);
    EXPECT_TRUE(records[0].tls);
    EXPECT_GT(records[0].body_size, 0u);
    // Found although the name is asked for in lower case, so the lookup ignores case. The word
    // "Bearer" stays, which shows what kind of header it was, and just the token is replaced.
    EXPECT_EQ(records[0].header("authorization"), "Bearer {redacted}");
    EXPECT_EQ(records[1].path, "/cdn/build_2/a.txt");
    // "Signature={redacted}" has 20 characters, so a match at size - 20 means that it ends the
    // query and nothing of the real signature follows it.
    EXPECT_EQ(records[1].query.find("Signature={redacted}"), records[1].query.size() - 20) << records[1].query;

    std::string file = read_whole_file(log_file);
    // One line for each request. The server is still running, so the lines must already have been
    // written out and not wait for its end.
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 2);
    // Searches the whole file, so the token must not turn up under another name or in another
    // field either.
    EXPECT_EQ(file.find(token), std::string::npos);
    Json::Value first = parse_json_text(file.substr(0, file.find('\n')));
    EXPECT_EQ(first["path"].asString(), "/v1/sim-download");
    EXPECT_EQ(first["headers"]["Authorization"].asString(), "Bearer {redacted}");
}

TEST(standin_server, stopping_ends_a_stalled_reply_at_once)
{
    build_root r;
    running_standin s(r.root);
    ASSERT_TRUE(s.ok());
    standin_fault stall;
    stall.path = "/mirrors/m1/build_2/a.txt";
    stall.kind = standin_fault_kind::stall;
    // As long as the client's timeout below, so neither of them can end the wait within the test;
    // that is left to stop().
    stall.seconds = 300;
    ASSERT_TRUE(s->add_fault(stall).ok());
    httplib::Client client = s.http();
    client.set_read_timeout(300, 0);
    // Starts as true, so the check at the end passes only if the reader has run and found the
    // reply incomplete.
    bool whole = true;
    std::thread reader([&] {
        auto res = client.Get("/mirrors/m1/build_2/a.txt");
        whole = res && res->body == "alpha 2";
    });
    // Give the request time to reach the stall; should the stop come first, the reply is refused just the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Called while the reply is still held back. If it did not wake the stall, the join below
    // would wait for up to 300 seconds.
    s->stop();
    // The result is read after the join, so the two threads do not use it at the same time.
    reader.join();
    EXPECT_FALSE(whole);
}

TEST(standin_server, a_new_connection_is_answered_however_late_its_request_comes)
{
    build_root r;
    running_standin s(r.root);
    ASSERT_TRUE(s.ok());
    // Longer than the second for which a kept-alive connection may idle between two requests: the first request
    // of a connection is no such wait.
    const auto pause = std::chrono::milliseconds(1500);
    // Over TLS the pause comes twice, before the handshake and before the request, so that round
    // takes about three seconds.
    for (const bool tls : { false, true }) {
        SCOPED_TRACE(tls ? "https" : "http");
        const std::string answer
            = slow_client_answer(tls ? s->https_port() : s->http_port(), tls, pause, "/mirrors/m1/build_2/a.txt");
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
        // Takes the last 7 characters, or fewer if the answer is shorter. For an empty answer that
        // is substr(0), so the check fails with a message instead of throwing.
        EXPECT_EQ(answer.substr(answer.size() - std::min<size_t>(answer.size(), 7)), "alpha 2") << answer;
    }
}
