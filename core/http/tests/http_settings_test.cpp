#include "core/debug/app_settings.h"
#include "core/debug/debug_log.h"
#include "core/http/http_settings.h"
#include "core/types/base64.h"
#include "core/types/command_line_options.h"
#include "core/types/output_filter.h"
#include "tools/tests/loopback_server.h"
#include "tools/tests/standin_test_support.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <mutex>
#include <thread>

namespace {

struct reply {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
};

size_t collect(char* data, size_t size, size_t count, void* target)
{
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// connect_to ("HOST:PORT:127.0.0.1:PORT") sends a request for another name to our loopback server.
reply fetch(const std::string& url, const UTL_http_transfer_settings& settings = {},
    const std::vector<std::string>& headers = {}, const char* connect_to = nullptr)
{
    reply r;
    CURL* h = curl_easy_init();
    EXPECT_TRUE(UTL_http_apply_settings(h, settings).ok());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
    curl_slist* list = nullptr;
    for (const std::string& line : headers)
        list = curl_slist_append(list, line.c_str());
    if (list)
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_slist* connect = connect_to ? curl_slist_append(nullptr, connect_to) : nullptr;
    if (connect)
        curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect);
    r.code = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(list);
    curl_slist_free_all(connect);
    curl_easy_cleanup(h);
    return r;
}

// Puts the process-wide settings back after each test.
class http_settings_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        UTL_http_set_proxy("");
        UTL_http_set_beta_builds(false);
        UTL_http_set_service_settings(UTL_http_default_service_settings());
    }
    void TearDown() override { SetUp(); }
};

} // namespace

TEST_F(http_settings_test, redaction_hides_every_secret_key_and_keeps_the_rest)
{
    struct redact_case {
        const char* name;
        const char* text;
        const char* want;
    };
    const redact_case cases[] = {
        { "form body", "grant_type=refresh_token&refresh_token=abc&client_id=xyz",
            "grant_type=refresh_token&refresh_token={redacted}&client_id={redacted}" },
        { "key at the end without a value", "a=1&password=", "a=1&password={redacted}" },
        { "other capitals are another key", "Password=hunter2", "Password=hunter2" },
        { "token= after access_token=", "access_token=secret&x=1", "access_token={redacted}&x=1" },
        { "url query", "https://h/p?client_secret=s&token=t", "https://h/p?client_secret={redacted}&token={redacted}" },
        { "repeated keys", "password=a&password=b", "password={redacted}&password={redacted}" },
        { "authorisation code and verifier", "code=c0de&code_verifier=v&redirect_uri=u",
            "code={redacted}&code_verifier={redacted}&redirect_uri=u" },
        { "json members", R"({"access_token": "eyJ.a.b", "token_type":"Bearer", "refresh_token" :"r\"x"})",
            R"({"access_token": "{redacted}", "token_type":"Bearer", "refresh_token" :"{redacted}"})" },
        { "json id token", R"({"id_token":"j.w.t","scope":"sim"})", R"({"id_token":"{redacted}","scope":"sim"})" },
        { "a pair inside the value of another", R"("access_token" :"access_token":"Q7SECRETz9")",
            R"("access_token" :"{redacted}":"{redacted}")" },
        { "json value running to the end", R"({"password":"unterminated)", R"({"password":"{redacted})" },
        { "nothing secret", "urls=a&b=c", "urls=a&b=c" },
    };
    for (const redact_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UTL_http_redact(c.text), c.want);
    }
}

TEST_F(http_settings_test, json_member_names_are_matched_as_json_reads_them)
{
    struct redact_case {
        const char* name;
        const char* text;
        const char* want;
    };
    const redact_case cases[] = {
        { "unicode escape", R"({"access\u005ftoken":"s1"})", R"({"access\u005ftoken":"{redacted}"})" },
        { "capital hex digits", R"({"refresh\u005Ftoken" : "s2"})", R"({"refresh\u005Ftoken" : "{redacted}"})" },
        { "every letter escaped", R"({"\u0063\u006f\u0064\u0065":"s3"})",
            R"({"\u0063\u006f\u0064\u0065":"{redacted}"})" },
        { "solidus escape", R"({"client\/secret":"x","client_secret":"s4"})",
            R"({"client\/secret":"x","client_secret":"{redacted}"})" },
        { "escaped name beside a plain one", R"({"id\u005ftoken":"s5","password":"s6"})",
            R"({"id\u005ftoken":"{redacted}","password":"{redacted}"})" },
        { "a pair inside a value, escaped", R"({"note":"\"","code\u005fverifier":"s7"})",
            R"({"note":"\"","code\u005fverifier":"{redacted}"})" },
        { "another name that escapes spell", R"({"token\u005ftype":"Bearer"})", R"({"token\u005ftype":"Bearer"})" },
        { "an escape that is no name", R"({"access\u00e9token":"kept"})", R"({"access\u00e9token":"kept"})" },
        { "a cut escape", R"({"access\u005)", R"({"access\u005)" },
        { "other capitals are another name", R"({"Access\u005ftoken":"kept"})", R"({"Access\u005ftoken":"kept"})" },
    };
    for (const redact_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UTL_http_redact(c.text), c.want);
    }
}

// Request texts (urls and bodies) as a failed POST logs them: the secret S3cr3t goes in no spelling whatever the
// key's encoding or the JSON strings it sits in, and every other byte stays as written.
TEST_F(http_settings_test, redaction_reads_keys_through_percent_encoding_and_json_escapes)
{
    struct redact_case {
        const char* name;
        const char* text;
        const char* want;
    };
    const redact_case cases[] = {
        { "percent-encoded letter in a form key", "grant_type=password&username=ann&pass%77ord=S3cr3t&scope=sim",
            "grant_type=password&username=ann&pass%77ord={redacted}&scope=sim" },
        { "percent-encoded first letter", "%70assword=S3cr3t&scope=sim", "%70assword={redacted}&scope=sim" },
        { "percent-encoded underscore, capital hex", "client%5Fsecret=S3cr3t&client_id=ann",
            "client%5Fsecret={redacted}&client_id={redacted}" },
        { "percent-encoded underscore, small hex", "code%5fverifier=S3cr3t&redirect_uri=u",
            "code%5fverifier={redacted}&redirect_uri=u" },
        { "every letter percent-encoded", "%70%61%73%73%77%6F%72%64=S3cr3t", "%70%61%73%73%77%6F%72%64={redacted}" },
        { "a form blank after the key", "username=ann&password+=S3cr3t&scope=a+b",
            "username=ann&password+={redacted}&scope=a+b" },
        { "encoded blanks around the key", "+password%20=S3cr3t&x=1", "+password%20={redacted}&x=1" },
        { "percent-encoded value", "password=S3%63r3t%26x&scope=sim", "password={redacted}&scope=sim" },
        { "url query", "https://id.example/oauth2/token?client%5Fsecret=S3cr3t&state=st1",
            "https://id.example/oauth2/token?client%5Fsecret={redacted}&state=st1" },
        { "escaped member name", R"({"pass\u0077ord":"S3cr3t","user":"ann"})",
            R"({"pass\u0077ord":"{redacted}","user":"ann"})" },
        { "escaped name and value", R"({"client\u005fsecret":"S3\u0063r3t","scope":"sim"})",
            R"({"client\u005fsecret":"{redacted}","scope":"sim"})" },
        { "value with an escaped quote and backslash", R"({"password":"S3cr3t\"\\","user":"ann"})",
            R"({"password":"{redacted}","user":"ann"})" },
        // A string ends at the first quote with an even number of backslashes before it, at every level.
        { "value ending in an escaped backslash", R"({"password":"S3cr3t\\","user":"ann"})",
            R"({"password":"{redacted}","user":"ann"})" },
        { "value of one escaped backslash", R"({"password":"\\","user":"ann"})",
            R"({"password":"{redacted}","user":"ann"})" },
        { "value ending in two escaped backslashes", R"({"token":"S3cr3t\\\\","n":1})",
            R"({"token":"{redacted}","n":1})" },
        { "escaped backslash ending a value inside a JSON string",
            R"({"data":"{\"password\":\"S3cr3t\\\\\",\"user\":\"ann\"}"})",
            R"({"data":"{\"password\":\"{redacted}\",\"user\":\"ann\"}"})" },
        { "value of two escaped backslashes inside a JSON string", R"({"data":"{\"password\":\"\\\\\\\\\",\"n\":1}"})",
            R"({"data":"{\"password\":\"{redacted}\",\"n\":1}"})" },
        { "escaped backslash ending a value two strings deep",
            R"({"a":"{\"b\":\"{\\\"refresh_token\\\":\\\"S3cr3t\\\\\\\\\\\",\\\"user\\\":\\\"ann\\\"}\"}"})",
            R"({"a":"{\"b\":\"{\\\"refresh_token\\\":\\\"{redacted}\\\",\\\"user\\\":\\\"ann\\\"}\"}"})" },
        { "form value ending a JSON string that ends the text", R"("grant_type=password&password=S3cr3t\\" )",
            R"("grant_type=password&password={redacted}\\" )" },
        { "JSON inside a JSON string", R"({"data":"{\"password\":\"S3cr3t\"}","user":"ann"})",
            R"({"data":"{\"password\":\"{redacted}\"}","user":"ann"})" },
        { "escaped name inside a JSON string", R"({"data":"{\"pass\\u0077ord\":\"S3cr3t\"}"})",
            R"({"data":"{\"pass\\u0077ord\":\"{redacted}\"}"})" },
        { "escaped value inside a JSON string", R"({"data":"{\"token\":\"S3\\\"cr3t\",\"n\":1}"})",
            R"({"data":"{\"token\":\"{redacted}\",\"n\":1}"})" },
        { "JSON two strings deep", R"({"a":"{\"b\":\"{\\\"refresh_token\\\":\\\"S3cr3t\\\"}\"}"})",
            R"({"a":"{\"b\":\"{\\\"refresh_token\\\":\\\"{redacted}\\\"}\"}"})" },
        { "form inside a JSON string", R"({"form":"a=1&pass%77ord=S3cr3t","user":"ann"})",
            R"({"form":"a=1&pass%77ord={redacted}","user":"ann"})" },
        { "form inside a string inside a string",
            R"({"data":"{\"form\":\"client%5Fsecret=S3cr3t&x=1\",\"user\":\"ann\"}"})",
            R"({"data":"{\"form\":\"client%5Fsecret={redacted}&x=1\",\"user\":\"ann\"}"})" },
        { "form value ending a string inside a string", R"({"data":"{\"form\":\"password=S3cr3t\"}","user":"ann"})",
            R"({"data":"{\"form\":\"password={redacted}\"}","user":"ann"})" },
        { "form with an escaped key and separator", R"({"form":"x=1\u0026pass\u0077ord=S3cr3t"})",
            R"({"form":"x=1\u0026pass\u0077ord={redacted}"})" },
        { "form value before blanks and a comma", "{\"form\": \"token=S3cr3t\" ,\n \"user\":\"ann\"}",
            "{\"form\": \"token={redacted}\" ,\n \"user\":\"ann\"}" },
        { "plain form", "grant_type=refresh_token&refresh_token=S3cr3t&client_id=ann",
            "grant_type=refresh_token&refresh_token={redacted}&client_id={redacted}" },
        { "plain JSON", R"({"access_token":"S3cr3t","token_type":"Bearer"})",
            R"({"access_token":"{redacted}","token_type":"Bearer"})" },
        { "nothing secret inside strings", R"({"data":"{\"user\":\"ann\"}","note":"a=1&b=2"})",
            R"({"data":"{\"user\":\"ann\"}","note":"a=1&b=2"})" },
        { "other keys that decode close", "pass%77ort=kept&Pass%77ord=kept&%50assword=kept&pass+word=kept",
            "pass%77ort=kept&Pass%77ord=kept&%50assword=kept&pass+word=kept" },
        { "other capitals inside a string", R"({"data":"{\"Password\":\"kept\"}"})",
            R"({"data":"{\"Password\":\"kept\"}"})" },
    };
    for (const redact_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string logged = UTL_http_redact(c.text);
        EXPECT_EQ(logged, c.want);
        for (const char* spelling : { "S3", "cr3t", "%53%33", "\\u0053" })
            EXPECT_EQ(logged.find(spelling), std::string::npos) << spelling;
    }
}

TEST_F(http_settings_test, redaction_reads_strings_inside_strings_eight_deep)
{
    // The text as the value of a member "data" beside a member "user".
    auto inside_a_string = [](const std::string& text) {
        std::string out = R"({"data":")";
        for (char c : text) {
            if (c == '"' || c == '\\')
                out += '\\';
            out += c;
        }
        return out + R"(","user":"ann"})";
    };
    std::string json = R"({"pass\u0077ord":"S3cr3t","n":1})";
    std::string json_want = R"({"pass\u0077ord":"{redacted}","n":1})";
    std::string form = "a=1&client%5Fid=S3cr3t";
    std::string form_want = "a=1&client%5Fid={redacted}";
    for (int depth = 1; depth <= 8; ++depth) {
        SCOPED_TRACE(depth);
        json = inside_a_string(json);
        json_want = inside_a_string(json_want);
        form = inside_a_string(form);
        form_want = inside_a_string(form_want);
        EXPECT_EQ(UTL_http_redact(json), json_want);
        EXPECT_EQ(UTL_http_redact(form), form_want);
    }
}

TEST_F(http_settings_test, urls_for_the_log_lose_their_query)
{
    EXPECT_EQ(UTL_http_url_for_log("https://cdn/x/a.zip?Expires=1&Signature=ab"), "https://cdn/x/a.zip?{redacted}");
    EXPECT_EQ(UTL_http_url_for_log("http://m/build/a b.zip"), "http://m/build/a b.zip");
    EXPECT_EQ(UTL_http_url_for_log("http://m/a#frag"), "http://m/a?{redacted}");
    EXPECT_EQ(UTL_http_url_for_log("http://ann:pw@m/a?sig=1"), "http://{redacted}@m/a?{redacted}");
}

TEST_F(http_settings_test, addresses_in_a_text_lose_their_credentials_and_query)
{
    struct address_case {
        const char* name;
        const char* text;
        const char* want;
    };
    const address_case cases[] = {
        { "both", "cannot fetch from http://ann:pw@h:8/list?token=t&x=1: refused",
            "cannot fetch from http://{redacted}@h:8/list?{redacted} refused" },
        { "query ends at a blank", "at https://h/a.zip?Signature=s (404)", "at https://h/a.zip?{redacted} (404)" },
        { "fragment", "see http://h/p#secret.", "see http://h/p?{redacted}" },
        { "two addresses", "'http://u:p@a/x?1' then 'http://b/y?2'",
            "'http://{redacted}@a/x?{redacted}' then "
            "'http://b/y?{redacted}'" },
        { "no address", "a?b=c and user@host", "a?b=c and user@host" },
        { "an address without a scheme", "a?b=c and user:pw@host", "a?b=c and {redacted}@host" },
        { "plain address", "http://h:80/build_100/", "http://h:80/build_100/" },
    };
    for (const address_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UTL_http_redact_addresses(c.text), c.want);
    }
}

TEST_F(http_settings_test, a_long_line_of_addresses_loses_each_user_name_and_password_in_one_reading)
{
    // The output filter hides the credentials of every line that leaves the program, a line of megabytes
    // included: each word is read once, however many addresses or '@'s it holds and wherever its last '@' stands.
    // A reading that went back over the line for each address would take hours.
    const auto repeated = [](std::string_view piece, size_t times) {
        std::string text;
        text.reserve(piece.size() * times);
        for (size_t i = 0; i < times; ++i)
            text += piece;
        return text;
    };
    struct long_case {
        const char* name;
        std::string text;
        std::string want;
    };
    const long_case cases[] = {
        { "a scheme, a word of ports, then the '@' that ends the line", "a://" + repeated(":", 2000000) + "x@h",
            "a://{redacted}@h" },
        { "a word of '@'s without a scheme", repeated("a:b@", 2000000) + "h", "{redacted}@h" },
        { "words of schemes between blanks, one '@' at the end", repeated(":// ", 2000000) + "a:b@h",
            repeated(":// ", 2000000) + "{redacted}@h" },
        { "an address with a user name and password after another", repeated("a://ann:pw@h/ ", 300000),
            repeated("a://{redacted}@h/ ", 300000) },
    };
    for (const long_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(UTL_http_redact_address_credentials(c.text) == c.want);
        std::vector<output_filter_place> places;
        EXPECT_TRUE(UTL_http_hide_address_credentials(c.text, places));
        EXPECT_TRUE(UTL_output_filter_hide_places(c.text, places) == c.want);
    }
}

// Credentials as users type them: with and without a scheme, with quotes, '#', '?', '@' and '/' in the password
// (libcurl and the proxy reading take the user information up to the last '@'), an account named by its mail
// address, and percent-encoded.
struct credential_case {
    const char* address;
    const char* user;
    const char* password; // as written
    const char* decoded; // the password with its percent-encoding undone
};
const credential_case credentials[] = {
    { "dave:Pr0xyPa55@127.0.0.1:3128", "dave", "Pr0xyPa55", "Pr0xyPa55" },
    { "carol:Tr0ub4dor@127.0.0.1:3128", "carol", "Tr0ub4dor", "Tr0ub4dor" },
    { "http://pilot:O'Brien77@127.0.0.1:8080", "pilot", "O'Brien77", "O'Brien77" },
    { "http://erin:It'sMe2024@127.0.0.1:3128", "erin", "It'sMe2024", "It'sMe2024" },
    { "http://gail:Ha#sh3d#pw@127.0.0.1:3128", "gail", "Ha#sh3d#pw", "Ha#sh3d#pw" },
    { "http://hank:Wh?at?n0w9@127.0.0.1:3128", "hank", "Wh?at?n0w9", "Wh?at?n0w9" },
    { "ivy:p@ss@w0rd99@127.0.0.1:3128", "ivy", "p@ss@w0rd99", "p@ss@w0rd99" },
    { "pilot@corp.example:Winter2026@127.0.0.1:3128", "pilot@corp.example", "Winter2026", "Winter2026" },
    { "ops@corp.example:p@ss@w0rd98@127.0.0.1:3128", "ops@corp.example", "p@ss@w0rd98", "p@ss@w0rd98" },
    { "https://jon:sl/ash/pw9@127.0.0.1:443", "jon", "sl/ash/pw9", "sl/ash/pw9" },
    { "http://kim:pa%40ss%2Fw9@127.0.0.1:3128", "kim", "pa%40ss%2Fw9", "pa@ss/w9" },
    { "socks5h://lee:say\"hi\"99@127.0.0.1:1080", "lee", "say\"hi\"99", "say\"hi\"99" },
};

TEST_F(http_settings_test, the_address_reading_takes_the_user_information_up_to_the_last_at)
{
    // Where the program writes such an address: alone, as a UI script types it and as the command's echo shows it,
    // in the services' log line, in libcurl's note of an environment proxy.
    const char* contexts[] = { "%s", "type \"%s\"", "type '%s'", "Executing:     type %s",
        "Services: lookup %s, identity https://id.example", "* Uses proxy env variable http_proxy == '%s'" };
    for (const credential_case& c : credentials) {
        const std::string address = c.address;
        const std::string userinfo = std::string(c.user) + ":" + c.password;
        for (const char* context : contexts) {
            const std::string format = context;
            const size_t slot = format.find("%s");
            const std::string text = format.substr(0, slot) + address + format.substr(slot + 2);
            SCOPED_TRACE(text);
            std::string want = text;
            want.replace(want.find(userinfo), userinfo.size(), "{redacted}");
            EXPECT_EQ(UTL_http_redact_address_credentials(text), want);
            std::vector<output_filter_place> places;
            EXPECT_TRUE(UTL_http_hide_address_credentials(text, places));
            EXPECT_EQ(UTL_output_filter_hide_places(text, places), want);
        }
    }

    // What is no address with a password stays.
    const char* kept[] = { "mail pilot@example.com", "ssh ann@host:22", "10 @ 12", "a:b @ c", "ends with @",
        "typed so far: dave:Pr0xy@", "'\"@", "a://b/c",
        // An '@' in a path or a query is no end of a user information, and a JSON member's name is no user name.
        "https://cdn.example.com/pkg@1.2.3/file.zip", "http://127.0.0.1:1/mirror@v2/", "https://[fe80::1]:8443/a@b",
        "url=https://cdn.example.com/a.zip,contact=admin@example.com",
        // A mail address with a port, a path's name with '@'s and a ':', a JSON member holding a mail address.
        "bob@example.com:8080", "contact bob@example.com:8080.", "/cache/pkg@1.2:80@mirror",
        "{'hint':'bob@example.com','to':'a@b'}", "{'error':'invalid_grant','login_hint':'bob@example.com'}",
        "{\"error\":\"invalid_grant\",\"login_hint\":\"bob@example.com\"}" };
    for (const char* text : kept) {
        SCOPED_TRACE(text);
        EXPECT_EQ(UTL_http_redact_address_credentials(text), text);
        std::vector<output_filter_place> places;
        EXPECT_FALSE(UTL_http_hide_address_credentials(text, places));
    }
}

// The registry is the process's: the values registered here are this test's own.
TEST_F(http_settings_test, a_registered_address_hides_its_password_wherever_it_stands)
{
    for (const credential_case& c : credentials) {
        SCOPED_TRACE(c.address);
        UTL_http_register_address_secrets(c.address);
        const std::string pair = std::string(c.user) + ":" + c.password;
        const std::string plain_pair = std::string(c.user) + ":" + c.decoded;
        // Text the address reading does not read: the password alone, the pair without an '@', the Basic credential.
        for (const std::string& value : { std::string(c.password), std::string(c.decoded), pair, plain_pair,
                 base64_encode(pair.data(), pair.size()), base64_encode(plain_pair.data(), plain_pair.size()) }) {
            SCOPED_TRACE(value);
            EXPECT_EQ(UTL_filtered_output("the value is " + value + " here"), "the value is {redacted} here");
            EXPECT_EQ(UTL_filtered_output("(" + value + ")"), "({redacted})");
        }
    }

    // A user name is no secret by itself; a password too short to hide everywhere is hidden in its pair.
    UTL_http_register_address_secrets("http://onlyauser9@127.0.0.1:3128");
    UTL_http_register_address_secrets("emptypassw0rd:@127.0.0.1:3128");
    UTL_http_register_address_secrets("annabel:pw@127.0.0.1:3128");
    EXPECT_EQ(UTL_filtered_output("onlyauser9 emptypassw0rd: pw"), "onlyauser9 emptypassw0rd: pw");
    EXPECT_EQ(UTL_filtered_output("as annabel:pw"), "as {redacted}");

    // A service address's host ends at its path: an '@' in the path registers nothing, and its host stays shown.
    UTL_http_register_address_secrets("http://127.0.0.1:1/mirror@v2/");
    EXPECT_EQ(UTL_filtered_output("127.0.0.1:1/mirror and 1/mirror"), "127.0.0.1:1/mirror and 1/mirror");
}

TEST_F(http_settings_test, the_environment_proxies_are_registered_as_libcurl_reads_them)
{
    struct variable {
        const char* name;
        const char* value; // the proxy, "user:" + password + "@..." with or without a scheme, or empty
        const char* password;
        bool read; // libcurl uses it for an http or https transfer
    };
    const auto run = [](std::initializer_list<variable> variables) {
        const char* names[] = { "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY" };
        for (const char* name : names)
            ::unsetenv(name);
        for (const variable& v : variables)
            ::setenv(v.name, v.value, 1);
        UTL_http_register_environment_proxy_secrets();
        for (const char* name : names)
            ::unsetenv(name);
        for (const variable& v : variables) {
            SCOPED_TRACE(v.name);
            const std::string text = std::string("password ") + v.password;
            EXPECT_EQ(UTL_filtered_output(text), v.read ? "password {redacted}" : text);
        }
    };
    // http only in lower case; https in either case, lower first; all_proxy for a scheme without its own.
    run({ { "http_proxy", "carol:EnvHttpLower1@127.0.0.1:3128", "EnvHttpLower1", true },
        { "HTTP_PROXY", "carol:EnvHttpUpper1@127.0.0.1:3128", "EnvHttpUpper1", false },
        { "https_proxy", "http://carol:EnvHttpsLower1@127.0.0.1:3128", "EnvHttpsLower1", true },
        { "HTTPS_PROXY", "http://carol:EnvHttpsUpper1@127.0.0.1:3128", "EnvHttpsUpper1", false },
        { "all_proxy", "carol:EnvAllLower1@127.0.0.1:3128", "EnvAllLower1", false } });
    // An empty variable counts as unset.
    run({ { "http_proxy", "", "", false },
        { "HTTP_PROXY", "carol:EnvHttpUpper2@127.0.0.1:3128", "EnvHttpUpper2", false },
        { "https_proxy", "", "", false },
        { "HTTPS_PROXY", "socks5h://carol:EnvHttpsUpper2@127.0.0.1:1080", "EnvHttpsUpper2", true },
        { "all_proxy", "carol:EnvAllLower2@127.0.0.1:3128", "EnvAllLower2", true },
        { "ALL_PROXY", "carol:EnvAllUpper2@127.0.0.1:3128", "EnvAllUpper2", false } });
    run({ { "ALL_PROXY", "http://carol:EnvAllUpper3@127.0.0.1:3128", "EnvAllUpper3", true } });
}

TEST_F(http_settings_test, the_command_line_and_the_settings_register_their_addresses)
{
    // Every option with an address, and the proxy options without a scheme; no other option's value.
    UTL_http_register_program_secrets("--identity_url=http://opt:0ptionPass1@127.0.0.1:9 "
                                      "--proxy=opt:ProxyOpt55@127.0.0.1:3128 "
                                      "\"--pref:_proxy_host=opt:PrefProxy77@127.0.0.1:3128\" "
                                      "--lookup_server=http://pilot:O'Brien99@127.0.0.1:8080 "
                                      "--report=/tmp/a:NotAnAddr9@b");
    EXPECT_EQ(UTL_filtered_output("0ptionPass1 ProxyOpt55 PrefProxy77 O'Brien99 NotAnAddr9"),
        "{redacted} {redacted} {redacted} {redacted} NotAnAddr9");

    // The proxy and the services as the program sets them, however it learnt them.
    UTL_http_set_proxy("setter:SetProxy123@127.0.0.1:3128");
    UTL_http_service_settings services = UTL_http_default_service_settings();
    services.signing_server = "https://svc:SignSetter9@127.0.0.1:9";
    UTL_http_set_service_settings(services);
    EXPECT_EQ(UTL_filtered_output("SetProxy123 SignSetter9"), "{redacted} {redacted}");
}

TEST_F(http_settings_test, service_options_replace_the_defaults_and_refuse_what_is_not_an_address)
{
    command_line_options options;
    options.parse_only("--lookup_server=http://127.0.0.1:8080/ --signing_server=HTTPS://127.0.0.1:8443 "
                       "--ca_bundle=/tmp/ca.pem");
    EXPECT_TRUE(UTL_http_apply_service_options(options).ok());
    UTL_http_service_settings s = UTL_http_get_service_settings();
    EXPECT_EQ(s.lookup_server, "http://127.0.0.1:8080");
    EXPECT_EQ(s.signing_server, "HTTPS://127.0.0.1:8443");
    EXPECT_EQ(s.ca_bundle, "/tmp/ca.pem");
    EXPECT_EQ(s.identity_server, UTL_http_default_service_settings().identity_server);
    EXPECT_EQ(UTL_http_lookup_base(false), "http://127.0.0.1:8080");
    EXPECT_EQ(UTL_http_lookup_base(true), UTL_http_default_service_settings().staging_server);

    for (const char* bad : { "--identity_server=file:///etc/passwd", "--staging_server=127.0.0.1:80",
             "--lookup_server=http://", "--ca_bundle=" }) {
        SCOPED_TRACE(bad);
        command_line_options o;
        o.parse_only(std::string(bad) + " --identity_server=https://127.0.0.1:9");
        const err_code_t e = UTL_http_apply_service_options(o);
        if (std::strncmp(bad, "--identity", 10) == 0) {
            // The later, good value of the same key wins.
            EXPECT_TRUE(e.ok());
            continue;
        }
        EXPECT_TRUE(e.failed());
        EXPECT_NE(e.message.find(std::string(bad).substr(0, std::string(bad).find('='))), std::string::npos);
        EXPECT_EQ(UTL_http_get_service_settings().identity_server, "https://127.0.0.1:9");
    }
    // The defaults name no real host.
    const UTL_http_service_settings d = UTL_http_default_service_settings();
    for (const std::string& base : { d.lookup_server, d.staging_server, d.signing_server, d.identity_server })
        EXPECT_EQ(base.rfind("https://", 0), 0u) << base;
}

TEST_F(http_settings_test, user_agent_names_the_build_choice_and_the_system_unless_the_request_gives_one)
{
    loopback_server server { loopback_server::idle_connections::keep };
    std::mutex lock;
    std::string seen;
    server.server().Get("/ua", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> g(lock);
        seen = req.get_header_value("User-Agent");
        res.set_content("ok", "text/plain");
    });
    std::strncpy(get_app_settings().os_text, "LIN6.1_64_64bit", sizeof get_app_settings().os_text - 1);

    EXPECT_EQ(fetch(server.base() + "/ua").status, 200);
    EXPECT_EQ(seen, "Corvida Installer 5.3.0-b1-final-LIN6.1_64_64bit");
    UTL_http_set_beta_builds(true);
    EXPECT_EQ(fetch(server.base() + "/ua").status, 200);
    EXPECT_EQ(seen, "Corvida Installer 5.3.0-b1-beta-LIN6.1_64_64bit");
    UTL_http_transfer_settings own;
    own.user_agent = "sign-in/1";
    EXPECT_EQ(fetch(server.base() + "/ua", own).status, 200);
    EXPECT_EQ(seen, "sign-in/1");
}

TEST_F(http_settings_test, authorization_never_follows_a_redirect_to_another_host)
{
    loopback_server origin { loopback_server::idle_connections::keep };
    loopback_server other { loopback_server::idle_connections::keep };
    std::mutex lock;
    std::vector<std::string> auth_seen; // "<server>:<header>"
    auto record = [&](const char* who) {
        return [&, who](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> g(lock);
            auth_seen.push_back(std::string(who) + ":" + req.get_header_value("Authorization"));
            res.set_content("landed", "text/plain");
        };
    };
    origin.server().Get("/same", record("origin"));
    other.server().Get("/land", record("other"));
    origin.server().Get("/to_other",
        [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(other.base() + "/land"); });
    origin.server().Get(
        "/to_same", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/same"); });
    origin.server().Get(
        "/to_file", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/passwd"); });
    origin.server().Get("/loop", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });

    const std::vector<std::string> bearer = { "Authorization: Bearer s3cret" };
    reply r = fetch(origin.base() + "/to_other", {}, bearer);
    EXPECT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.body, "landed");
    r = fetch(origin.base() + "/to_same", {}, bearer);
    EXPECT_EQ(r.body, "landed");
    ASSERT_EQ(auth_seen.size(), 2u);
    EXPECT_EQ(auth_seen[0], "other:"); // dropped on the way to the other host
    EXPECT_EQ(auth_seen[1], "origin:Bearer s3cret"); // kept on the same host

    EXPECT_EQ(fetch(origin.base() + "/to_file").code, CURLE_UNSUPPORTED_PROTOCOL);
    EXPECT_EQ(fetch(origin.base() + "/loop").code, CURLE_TOO_MANY_REDIRECTS);
    EXPECT_EQ(fetch("file:///etc/hostname").code, CURLE_UNSUPPORTED_PROTOCOL);
}

TEST_F(http_settings_test, proxy_setting_environment_and_no_proxy_flag)
{
    loopback_server target { loopback_server::idle_connections::keep };
    loopback_server proxy { loopback_server::idle_connections::keep };
    target.server().Get(
        "/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
    // A forward proxy gets the absolute URL as the request target.
    proxy.server().Get(
        ".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("via proxy", "text/plain"); });
    const std::string proxy_address = "127.0.0.1:" + std::to_string(proxy.port());
    const std::string url = target.base() + "/x";
    UTL_http_transfer_settings no_proxy;
    no_proxy.flags = http_flag_no_proxy;

    UTL_http_set_proxy(proxy_address);
    EXPECT_EQ(UTL_http_get_proxy(), proxy_address);
    EXPECT_EQ(fetch(url).body, "via proxy");
    EXPECT_EQ(fetch(url, no_proxy).body, "direct");

    // A handle that once had a proxy follows the setting when it is cleared.
    CURL* h = curl_easy_init();
    std::string body;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    ASSERT_TRUE(UTL_http_apply_settings(h, {}).ok());
    EXPECT_EQ(curl_easy_perform(h), CURLE_OK);
    EXPECT_EQ(body, "via proxy");
    UTL_http_set_proxy("");
    body.clear();
    ASSERT_TRUE(UTL_http_apply_settings(h, {}).ok());
    EXPECT_EQ(curl_easy_perform(h), CURLE_OK);
    EXPECT_EQ(body, "direct");
    curl_easy_cleanup(h);

    // Without a setting the environment's proxy applies; the flag turns it off too.
    ::setenv("http_proxy", ("http://" + proxy_address).c_str(), 1);
    EXPECT_EQ(fetch(url).body, "via proxy");
    EXPECT_EQ(fetch(url, no_proxy).body, "direct");
    ::unsetenv("http_proxy");
}

TEST_F(http_settings_test, https_peers_are_verified_against_the_configured_authorities)
{
    temp_folder root;
    running_standin standin(root.path());
    ASSERT_TRUE(standin.ok());
    const std::string url = standin->https_base() + "/";

    // The test authority is in no system store: the peer is refused.
    EXPECT_EQ(fetch(url).code, CURLE_PEER_FAILED_VERIFICATION);

    UTL_http_service_settings s = UTL_http_default_service_settings();
    s.ca_bundle = shared_test_ca().ca_cert;
    UTL_http_set_service_settings(s);
    const reply trusted = fetch(url);
    EXPECT_EQ(trusted.code, CURLE_OK);
    EXPECT_EQ(trusted.status, 200);
    // The certificate names 127.0.0.1 and localhost; the same peer under another name is refused.
    const std::string port = std::to_string(standin->https_port());
    const std::string other_name = "other.example:" + port + ":127.0.0.1:" + port;
    EXPECT_EQ(
        fetch("https://other.example:" + port + "/", {}, {}, other_name.c_str()).code, CURLE_PEER_FAILED_VERIFICATION);
}

TEST_F(http_settings_test, response_dump_writes_the_redacted_body_and_logs_failures)
{
    temp_folder folder;
    debug_log_init(folder.path() + "/");
    const std::string body_text = R"({"error":"invalid_grant","refresh_token":"r-123"} token=abc)";
    const std::vector<uint8_t> body(body_text.begin(), body_text.end());

    UTL_http_error_file_dump good(folder / "reply.txt");
    good.dump(body);
    EXPECT_EQ(read_whole_file(folder / "reply.txt"),
        R"({"error":"invalid_grant","refresh_token":"{redacted}"} token={redacted})");

    UTL_http_error_file_dump bad(folder / "missing/reply.txt");
    bad.dump(body);
    debug_log_flush_all();
    const std::string log = read_whole_file(folder / "Corvida Installer Log.txt");
    debug_log_shutdown();
    EXPECT_NE(log.find("Full response saved to: " + folder / "reply.txt"), std::string::npos);
    EXPECT_NE(log.find("Cannot save full response to " + folder / "missing/reply.txt"), std::string::npos);
    EXPECT_EQ(log.find("r-123"), std::string::npos);
}

TEST_F(http_settings_test, init_marks_the_settings_ready)
{
    UTL_http_init_proxy_lock();
    EXPECT_TRUE(UTL_http_proxy_lock_ready());
}

TEST_F(http_settings_test, proxy_for_display_drops_the_credentials)
{
    struct display_case {
        const char* proxy;
        const char* want;
    };
    const display_case cases[] = {
        { "http://user:secret@127.0.0.1:3128", "http://127.0.0.1:3128" },
        { "user:secret@proxy.example:8080", "proxy.example:8080" },
        { "socks5h://ann@proxy.example", "socks5h://proxy.example" },
        { "http://us%40er:p@ss/word@proxy:1", "http://proxy:1" },
        { "proxy.example:3128", "proxy.example:3128" },
        { "", "" },
    };
    for (const display_case& c : cases) {
        SCOPED_TRACE(c.proxy);
        EXPECT_EQ(UTL_http_proxy_for_display(c.proxy), c.want);
    }
}

TEST_F(http_settings_test, verbose_trace_keeps_the_exchange_and_hides_every_credential)
{
    temp_folder folder;
    loopback_server target;
    loopback_server proxy;
    std::mutex lock;
    std::vector<std::string> proxy_auth_seen;
    target.server().Get(
        "/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
    proxy.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> g(lock);
        proxy_auth_seen.push_back(req.get_header_value("Proxy-Authorization"));
        res.set_header("Set-Cookie", "session=from-the-proxy-c00kie");
        res.set_content("via proxy", "text/plain");
    });
    const std::string proxy_host = "127.0.0.1:" + std::to_string(proxy.port());
    const std::string url = target.base() + "/x";
    const std::vector<std::string> headers = { "Authorization: Bearer t0ken-value", "Cookie: jar=cl1ent-c00kie" };
    // What must never reach the trace, whichever way the proxy got its credentials.
    const char* secrets[] = { "s3cr%t", "s3cr%25t", "user:s3cr", "dXNlcjpzM2NyJXQ=", "t0ken-value", "cl1ent-c00kie",
        "from-the-proxy-c00kie", "'user'", "envpass", "envuser" };

    struct trace_case {
        const char* name;
        std::string setting; // the program's proxy setting
        std::string environment; // http_proxy, when the setting is empty
        const char* basic; // the credential the proxy must have received
    };
    const trace_case cases[] = {
        { "setting with an encoded password", "http://user:s3cr%25t@" + proxy_host, "", "Basic dXNlcjpzM2NyJXQ=" },
        { "setting without a scheme", "user:s3cr%25t@" + proxy_host, "", "Basic dXNlcjpzM2NyJXQ=" },
        { "environment", "", "http://envuser:envpass@" + proxy_host, "Basic ZW52dXNlcjplbnZwYXNz" },
    };
    int round = 0;
    for (const trace_case& c : cases) {
        SCOPED_TRACE(c.name);
        UTL_http_set_proxy(c.setting);
        if (!c.environment.empty())
            ::setenv("http_proxy", c.environment.c_str(), 1);
        const std::string trace_path = folder / ("trace" + std::to_string(round++) + ".txt");
        FILE* trace = std::fopen(trace_path.c_str(), "w");
        ASSERT_NE(trace, nullptr);
        UTL_http_transfer_settings verbose;
        verbose.flags = http_flag_verbose | http_flag_forbid_reuse;
        verbose.verbose_stream = trace;
        const reply r = fetch(url, verbose, headers);
        std::fclose(trace);
        ::unsetenv("http_proxy");
        EXPECT_EQ(r.body, "via proxy");
        {
            std::lock_guard<std::mutex> g(lock);
            ASSERT_FALSE(proxy_auth_seen.empty());
            EXPECT_EQ(proxy_auth_seen.back(), c.basic) << "the proxy still gets the credentials";
        }

        const std::string text = read_whole_file(trace_path);
        EXPECT_NE(text.find("> GET " + url + " HTTP/1.1"), std::string::npos) << text;
        EXPECT_NE(text.find("> Host: 127.0.0.1:" + std::to_string(target.port())), std::string::npos) << text;
        EXPECT_NE(text.find("< HTTP/1.1 200 OK"), std::string::npos) << text;
        EXPECT_NE(text.find("> Proxy-Authorization: {redacted}\r\n"), std::string::npos) << text;
        EXPECT_NE(text.find("> Authorization: {redacted}\r\n"), std::string::npos) << text;
        EXPECT_NE(text.find("> Cookie: {redacted}\r\n"), std::string::npos) << text;
        EXPECT_NE(text.find("< Set-Cookie: {redacted}\r\n"), std::string::npos) << text;
        EXPECT_NE(text.find("* "), std::string::npos) << "libcurl's notes stay";
        EXPECT_EQ(text.find("via proxy"), std::string::npos) << "no body data";
        for (const char* secret : secrets)
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
    }
}

// The stall rule over a made-up clock: what counts as silence before and after the server's first byte.
TEST(http_stall_clock, silence_counts_from_the_first_byte_of_each_reply)
{
    constexpr uint64_t second = 1000000;
    constexpr uint64_t set_up = UTL_http_connect_timeout_seconds * second;
    struct event {
        uint64_t at;
        const char* header_line; // null: body bytes
    };
    struct stall_case {
        const char* name;
        std::vector<event> events;
        uint64_t now;
        bool stalled;
    };
    const stall_case cases[] = {
        { "nothing yet, the connection may still be set up", {}, set_up + second, false },
        { "nothing after set-up and the stall limit", {}, set_up + second + 1, true },
        { "headers, then silence up to the limit", { { 2 * second, "HTTP/1.1 200 OK\r\n" } }, 3 * second, false },
        { "headers, then silence past the limit", { { 2 * second, "HTTP/1.1 200 OK\r\n" } }, 3 * second + 1, true },
        { "body bytes keep it going",
            { { 2 * second, "HTTP/1.1 200 OK\r\n" }, { 2 * second, "\r\n" }, { 3 * second, nullptr } }, 4 * second,
            false },
        { "the end of a final reply's headers is no new start",
            { { 2 * second, "HTTP/1.1 200 OK\r\n" }, { 2 * second, "\r\n" } }, 3 * second + 1, true },
        { "a redirect waits for the next reply's first byte",
            { { 2 * second, "HTTP/1.1 302 Found\r\n" }, { 2 * second, "Location: /b\r\n" }, { 2 * second, "\r\n" } },
            2 * second + set_up, false },
        { "the next reply gets set-up and the stall limit, no more",
            { { 2 * second, "HTTP/1.1 302 Found\r\n" }, { 2 * second, "\r\n" } }, 3 * second + set_up + 1, true },
        { "an interim reply waits like a redirect",
            { { 2 * second, "HTTP/1.1 100 Continue\r\n" }, { 2 * second, "\r\n" } }, 30 * second, false },
        { "HTTP/2 status lines", { { 2 * second, "HTTP/2 301\r\n" }, { 2 * second, "\n" } }, 30 * second, false },
        { "a clock read before the last byte is no stall", { { 5 * second, nullptr } }, 4 * second, false },
    };
    for (const stall_case& c : cases) {
        SCOPED_TRACE(c.name);
        UTL_http_stall_clock clock;
        clock.start(0, second);
        for (const event& e : c.events) {
            if (e.header_line)
                clock.on_header_line(e.header_line, e.at);
            else
                clock.on_bytes(e.at);
        }
        EXPECT_EQ(clock.stalled(c.now), c.stalled);
    }
}

// The one reading of an address's user information, as a service's address and as a proxy, and what is read after
// it: the host, and an option's value as the log and the analytics show it.
TEST_F(http_settings_test, one_reading_of_the_user_information_serves_every_use)
{
    struct reading_case {
        const char* address;
        UTL_http_address_kind kind;
        const char* userinfo; // null: none
        const char* host;
    };
    constexpr auto service = UTL_http_address_kind::service;
    constexpr auto proxy = UTL_http_address_kind::proxy;
    const reading_case cases[] = {
        // A '#', '?' or '/' in a password with a ':' before it: no host and port stand before the mark.
        { "https://pilot:Tr0ub:4dor#x9@127.0.0.1:8443", service, "pilot:Tr0ub:4dor#x9", "127.0.0.1" },
        { "https://pilot:Tr0ub:4dor?x9@127.0.0.1:8443/p", service, "pilot:Tr0ub:4dor?x9", "127.0.0.1" },
        { "https://pilot:Tr0ub:4dor/x9@127.0.0.1:8443", service, "pilot:Tr0ub:4dor/x9", "127.0.0.1" },
        // A service's host ends at its path: an '@' before the first '/' is the user information's.
        { "https://pilot:Tr0ub@dor/2024x@127.0.0.1:8443", service, "pilot:Tr0ub", "dor" },
        { "http://127.0.0.1:1/mirror@v2/", service, nullptr, "127.0.0.1" },
        { "https://[::1]:8443/a@b", service, nullptr, "::1" },
        { "http://ann:pw@[::1]:3128/x", service, "ann:pw", "::1" },
        { "http://kim:pa%40ss%2Fw9@127.0.0.1:3128", service, "kim:pa%40ss%2Fw9", "127.0.0.1" },
        // Without a scheme, as a mirror is given.
        { "pilot:open sesame7@127.0.0.1:8080/mirrors/m1/", service, "pilot:open sesame7", "127.0.0.1" },
        { "pilot:Tr0ub:4dor#x9@127.0.0.1:8080", service, "pilot:Tr0ub:4dor#x9", "127.0.0.1" },
        { "/tmp/a:NotAnAddr9@b", service, nullptr, "" },
        { "mirror.example:80", service, nullptr, "mirror.example" },
        // A proxy's user information runs to its last '@'.
        { "http://pilot:Tr0ub@dor/2024x@127.0.0.1:3128", proxy, "pilot:Tr0ub@dor/2024x", "127.0.0.1" },
        { "pilot:Tr0ub@dor/2024x@127.0.0.1:3128", proxy, "pilot:Tr0ub@dor/2024x", "127.0.0.1" },
        { "http://pilot:Say\"hello world42@127.0.0.1:3128", proxy, "pilot:Say\"hello world42", "127.0.0.1" },
        { "http://pilot:open se:same@7@127.0.0.1:3128", proxy, "pilot:open se:same@7", "127.0.0.1" },
        { "socks5h://ann@[::1]:1080", proxy, "ann", "::1" },
        { "127.0.0.1:3128", proxy, nullptr, "127.0.0.1" },
    };
    for (const reading_case& c : cases) {
        const std::string_view address = c.address;
        SCOPED_TRACE(c.address);
        size_t begin = 0;
        size_t end = 0;
        const bool found = UTL_http_find_userinfo(address, c.kind, begin, end);
        EXPECT_EQ(found, c.userinfo != nullptr);
        if (found && c.userinfo) {
            EXPECT_EQ(address.substr(begin, end - begin), c.userinfo);
            EXPECT_EQ(address[end], '@');
        }
        EXPECT_EQ(UTL_http_address_host(address, c.kind), c.host);
        // An option of the kind shows the address without its user information.
        std::string shown(address);
        if (c.userinfo)
            shown.replace(shown.find(c.userinfo), std::strlen(c.userinfo), "{redacted}");
        EXPECT_EQ(UTL_http_option_value_without_userinfo(c.kind == proxy ? "--pref:_proxy_host" : "--server", address),
            shown);
    }
}

// An address on a line that names a proxy is read as one, whether the program or libcurl wrote the line.
TEST_F(http_settings_test, an_address_after_the_word_proxy_is_read_as_a_proxy)
{
    const char* addresses[] = { "http://pilot:Tr0ub@dor/2024x@127.0.0.1:3128", "http://mia:a/b@c/d@127.0.0.1:3128" };
    const char* contexts[] = { "* Uses proxy env variable https_proxy == '%s'", "\t'--proxy'='%s'", "\"--proxy=%s\"",
        "Running network checks (proxy server: %s)", "I/INS: Proxy host set to \"%s\"" };
    for (const std::string address : addresses) {
        for (const std::string context : contexts) {
            const size_t slot = context.find("%s");
            const std::string text = context.substr(0, slot) + address + context.substr(slot + 2);
            SCOPED_TRACE(text);
            const std::string want
                = context.substr(0, slot) + "http://{redacted}@127.0.0.1:3128" + context.substr(slot + 2);
            EXPECT_EQ(UTL_http_redact_address_credentials(text), want);
        }
    }
    // libcurl's note quotes the variable whole: blanks in the password stay inside it.
    EXPECT_EQ(UTL_http_redacted_trace(UTL_http_trace_note,
                  "Uses proxy env variable https_proxy == 'http://pilot:open se:same@7@127.0.0.1:3128'\n", {}),
        "* Uses proxy env variable https_proxy == 'http://{redacted}@127.0.0.1:3128'\n");
    // Elsewhere a service's path keeps its '@'.
    EXPECT_EQ(UTL_http_redact_address_credentials("GET http://ann:pw@mirror:1/pkg@2/x"),
        "GET http://{redacted}@mirror:1/pkg@2/x");
}

TEST_F(http_settings_test, every_option_with_user_information_registers_its_password)
{
    // With or without a scheme, whatever the option: mirrors, services and proxies, the passwords holding blanks,
    // quotes, '#', '?', '/' after a ':', and '@' before '/'.
    UTL_http_register_program_secrets("\"--server=pilot:open sesame7@127.0.0.1:8080/mirrors/m1/\" "
                                      "--add_server=ann:Add5erver9@127.0.0.1:8081/m2/ "
                                      "--signing_server=https://pilot:Tr0ub:4dor#x9@127.0.0.1:8443 "
                                      "--staging_server=https://pilot:Sl4sh:ed/x9@127.0.0.1:8443 "
                                      "\"--proxy=http://pilot:Say\"\"hello world42@127.0.0.1:3128\" "
                                      "--pref:_proxy_host=http://pilot:Tr0ub@dor/2024x@127.0.0.1:3128 "
                                      "--report=/tmp/a:NotAnAddr9@b");
    EXPECT_EQ(UTL_filtered_output("[open sesame7] [Add5erver9] [Tr0ub:4dor#x9] [Sl4sh:ed/x9] [Say\"hello world42] "
                                  "[Tr0ub@dor/2024x] [NotAnAddr9]"),
        "[{redacted}] [{redacted}] [{redacted}] [{redacted}] [{redacted}] [{redacted}] [NotAnAddr9]");
}

// A proxy with user information is handed to libcurl read as a proxy, from the setting and from the environment:
// libcurl connects to the proxy's host, never to a piece of the password, and the proxy gets the whole password.
TEST_F(http_settings_test, a_proxy_is_handed_to_libcurl_as_the_program_reads_it)
{
    temp_folder folder;
    loopback_server target;
    loopback_server proxy;
    std::mutex lock;
    std::vector<std::string> proxy_auth_seen;
    target.server().Get(
        "/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
    proxy.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> g(lock);
        proxy_auth_seen.push_back(req.get_header_value("Proxy-Authorization"));
        res.set_content("via proxy", "text/plain");
    });
    const std::string proxy_host = "127.0.0.1:" + std::to_string(proxy.port());
    const std::string url = target.base() + "/x";
    const auto basic = [](const std::string& pair) { return "Basic " + base64_encode(pair.data(), pair.size()); };

    struct proxy_case {
        const char* name;
        std::string setting;
        std::string http_proxy; // the environment's, when set
        const char* no_proxy; // the environment's, when set
        const char* body;
        std::string credential; // what the proxy received
        const char* note; // a line of the trace
    };
    const proxy_case cases[] = {
        { "an '@' then a '/'", "http://pilot:Tr0ub@dor/2024x@" + proxy_host, "", nullptr, "via proxy",
            basic("pilot:Tr0ub@dor/2024x"), "Proxy auth using Basic with user '{redacted}'" },
        { "no scheme, a blank then ':' and '@'", "pilot:open se:same@7@" + proxy_host, "", nullptr, "via proxy",
            basic("pilot:open se:same@7"), "Proxy auth using Basic with user '{redacted}'" },
        { "percent-encoded", "http://pilot:p%40ss%2Fw9@" + proxy_host, "", nullptr, "via proxy", basic("pilot:p@ss/w9"),
            "Proxy auth using Basic with user '{redacted}'" },
        { "a variable libcurl would misread", "", "http://pilot:Tr0ub@dor/2024x@" + proxy_host, nullptr, "via proxy",
            basic("pilot:Tr0ub@dor/2024x"), "Proxy auth using Basic with user '{redacted}'" },
        { "a variable with a blank", "", "pilot:open sesame7@" + proxy_host, nullptr, "via proxy",
            basic("pilot:open sesame7"), "Proxy auth using Basic with user '{redacted}'" },
        { "a misread variable and no_proxy", "", "http://pilot:Tr0ub@dor/2024x@" + proxy_host, "127.0.0.1", "direct",
            "", "Uses proxy env variable no_proxy == '127.0.0.1'" },
        { "a variable libcurl reads as the program does", "", "http://envuser:envpass@" + proxy_host, nullptr,
            "via proxy", basic("envuser:envpass"), "Uses proxy env variable http_proxy == 'http://{redacted}@" },
    };
    int round = 0;
    for (const proxy_case& c : cases) {
        SCOPED_TRACE(c.name);
        UTL_http_set_proxy(c.setting);
        if (!c.http_proxy.empty())
            ::setenv("http_proxy", c.http_proxy.c_str(), 1);
        if (c.no_proxy)
            ::setenv("no_proxy", c.no_proxy, 1);
        const std::string trace_path = folder / ("trace" + std::to_string(round++) + ".txt");
        FILE* trace = std::fopen(trace_path.c_str(), "w");
        ASSERT_NE(trace, nullptr);
        UTL_http_transfer_settings settings;
        settings.flags = http_flag_verbose | http_flag_forbid_reuse;
        settings.verbose_stream = trace;
        settings.url = url;
        {
            std::lock_guard<std::mutex> g(lock);
            proxy_auth_seen.clear();
        }
        const reply r = fetch(url, settings);
        std::fclose(trace);
        ::unsetenv("http_proxy");
        ::unsetenv("no_proxy");
        EXPECT_EQ(r.code, CURLE_OK);
        EXPECT_EQ(r.body, c.body);
        {
            std::lock_guard<std::mutex> g(lock);
            EXPECT_EQ(
                proxy_auth_seen, c.credential.empty() ? std::vector<std::string>() : std::vector { c.credential });
        }
        const std::string text = read_whole_file(trace_path);
        EXPECT_NE(text.find(c.note), std::string::npos) << text;
        for (const char* piece : { "Tr0ub", "dor/2024x", "se:same", "sesame7", "p@ss", "envpass", "'pilot'" })
            EXPECT_EQ(text.find(piece), std::string::npos) << piece << " in\n" << text;

        // The flag still turns every proxy off.
        UTL_http_transfer_settings direct;
        direct.flags = http_flag_no_proxy;
        direct.url = url;
        if (!c.http_proxy.empty())
            ::setenv("http_proxy", c.http_proxy.c_str(), 1);
        EXPECT_EQ(fetch(url, direct).body, "direct");
        ::unsetenv("http_proxy");
    }
}
