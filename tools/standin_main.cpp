// corvida-standin: runs the stand-in web services on 127.0.0.1 until it is interrupted.
//
// The first line of standard output is "listening http=<port> https=<port>" (https=0 without HTTPS), so that
// a script can start it with --port=0 and read the ports it got.

#include "tools/standin_args.h"
#include "tools/standin_files.h"
#include "tools/standin_server.h"
#include "tools/standin_tls.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

namespace {

// Turns command-line options into a server configuration, starts the server and then waits. The
// options are checked first; then the configuration is filled, key and certificate files are read
// or prepared, and the server is created from it, given its fault rules and started. Until the
// server exists, each failing step prints its message to standard error and returns at once. Exit
// status 2 means options that were refused before any work began, 1 means a later step failed, and
// 0 follows --help or an orderly stop.
constexpr const char* usage = R"(Usage: corvida-standin [options]

Runs the stand-in web services (lookup server, mirrors, content network, signing service, identity
service) on 127.0.0.1 until SIGINT or SIGTERM. Prints "listening http=N https=M" first.

  --port=N              HTTP port; 0 (the default) takes any free port
  --tls_port=N          HTTPS port; 0 takes any free port; -1 turns HTTPS off. Default: 0 with --ca_dir,
                        else off
  --ca_dir=DIR          the test certificate authority: ca.pem, ca.key, server.pem, server.key; made there
                        when missing. Clients trust DIR/ca.pem
  --root=DIR            the build folders, server_list_12.txt and pages/ (default: the working folder)
  --server_list=FILE    serve this server list (placeholders @HTTP_HOST@ and @CDN_URL@ are filled in)
  --final=NAME          build folder named by a generated server list (default: the newest)
  --beta=NAME           beta build folder of a generated server list (default: the final one)
  --mirrors=N           mirror entries of a generated server list (default 2)
  --request_log=FILE    append one JSON line per request
  --url_lifetime=S      seconds a signed URL stays valid (default 3600)
  --client_id=ID        the OAuth2 client id accepted (default: the installer's)
  --issuer=URL          the tokens' "iss" (default: the HTTPS base, or the HTTP base without HTTPS)
  --signing_key=FILE    RSA private key (PEM) to sign tokens with (default: a new key each start)
  --no_key_certificate  publish the key set without "x5c"
  --token_lifetime=S    access token lifetime (default 3600)
  --refresh_lifetime=S  refresh token lifetime (default 2592000)
  --code_lifetime=S     authorisation code lifetime (default 60)
  --auto_approve=0|1    1 (default): the authorisation endpoint redirects at once; 0: it shows a sign-in page
  --user_name=, --user_email=, --user_nickname=, --user_sub=UUID, --user_avatar=URL, --user_password=
                        the test user (a password is only asked for when one is given)
  --fault=JSON          a fault rule, as POST /_standin/faults takes it; repeatable
  --help                this text
)";

// Written by the signal handler and polled by main's wait loop. It is atomic because the handler
// may run on another thread than the loop.
std::atomic<bool> interrupted { false };

// Only sets the flag, since little else is allowed inside a signal handler; main's thread does the
// actual stopping.
extern "C" void on_signal(int) { interrupted = true; }

// An absent option counts as success and leaves value untouched, so the caller's initial value is
// the default. False means the message has already been printed and the caller only has to exit.
bool integer_option(const standin_args& args, const char* name, long long low, long long high, long long& value)
{
    auto text = args.last(name);
    if (!text)
        return true;
    auto parsed = standin_parse_integer(*text, low, high);
    if (!parsed) {
        std::fprintf(stderr, "corvida-standin: --%s needs a whole number from %lld to %lld\n", name, low, high);
        return false;
    }
    value = *parsed;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    standin_args args(argc, argv);
    // Comes before the option check, so --help prints the text even beside options that would be
    // refused.
    if (args.has("help")) {
        std::fputs(usage, stdout);
        return 0;
    }
    // Names every option read further down, so a new option needs an entry here as well as in the
    // usage text.
    std::vector<std::string> problems = args.errors({ "port", "tls_port", "ca_dir", "root", "server_list", "final",
        "beta", "mirrors", "request_log", "url_lifetime", "client_id", "issuer", "signing_key", "no_key_certificate",
        "token_lifetime", "refresh_lifetime", "code_lifetime", "auto_approve", "user_name", "user_email",
        "user_nickname", "user_sub", "user_avatar", "user_password", "fault", "help" });
    for (const std::string& p : problems)
        std::fprintf(stderr, "corvida-standin: %s\n", p.c_str());
    if (!problems.empty())
        return 2;

    standin_config config;
    config.root = args.last("root").value_or(".");
    config.server_list_file = args.last("server_list").value_or("");
    config.final_folder = args.last("final").value_or("");
    config.beta_folder = args.last("beta").value_or("");
    config.request_log_file = args.last("request_log").value_or("");
    // These initial values are the defaults that integer_option leaves in place. The one for
    // tls_port depends on --ca_dir: 0 (any free port) with it, -1 (HTTPS off) without.
    long long port = 0, tls_port = args.has("ca_dir") ? 0 : -1, mirrors = 2, url_lifetime = 3600;
    long long token_lifetime = 3600, refresh_lifetime = 30 * 86400, code_lifetime = 60, auto_approve = 1;
    // Stops at the first bad number. The lifetimes may be negative, so that codes, tokens and
    // signed URLs can be issued already expired.
    if (!integer_option(args, "port", 0, 65535, port) || !integer_option(args, "tls_port", -1, 65535, tls_port)
        || !integer_option(args, "mirrors", 0, 100, mirrors)
        || !integer_option(args, "url_lifetime", -31536000, 31536000, url_lifetime)
        || !integer_option(args, "token_lifetime", -31536000, 31536000, token_lifetime)
        || !integer_option(args, "refresh_lifetime", -31536000, 315360000, refresh_lifetime)
        || !integer_option(args, "code_lifetime", -3600, 86400, code_lifetime)
        || !integer_option(args, "auto_approve", 0, 1, auto_approve))
        return 2;
    // The range checks above make these narrowing casts lossless: a port is at most 65535 and
    // mirrors at most 100.
    config.http_port = static_cast<int>(port);
    config.https_port = static_cast<int>(tls_port);
    config.mirrors = static_cast<int>(mirrors);
    config.url_lifetime = url_lifetime;

    // Refers into config, so it must not be used after config is moved into the server.
    standin_identity_config& id = config.identity;
    // Assigned only when given, because an empty fallback would wipe out the default that the
    // configuration struct already holds.
    if (auto v = args.last("client_id"))
        id.client_id = *v;
    id.issuer = args.last("issuer").value_or("");
    id.key_certificate = !args.has("no_key_certificate");
    id.access_lifetime = token_lifetime;
    id.refresh_lifetime = refresh_lifetime;
    id.code_lifetime = code_lifetime;
    id.auto_approve = auto_approve != 0;
    if (auto v = args.last("user_name"))
        id.user.name = *v;
    if (auto v = args.last("user_email"))
        id.user.email = *v;
    if (auto v = args.last("user_nickname"))
        id.user.nickname = *v;
    if (auto v = args.last("user_sub"))
        id.user.sub = *v;
    if (auto v = args.last("user_avatar"))
        id.user.avatar = *v;
    if (auto v = args.last("user_password"))
        id.user.password = *v;
    if (auto key_file = args.last("signing_key")) {
        err_code_t e = standin_read_file(*key_file, id.signing_key_pem);
        if (e.failed()) {
            std::fprintf(stderr, "corvida-standin: %s\n", e.message.c_str());
            return 1;
        }
    }

    // Also reached when --tls_port is given alone: --tls_port=8443 without --ca_dir ends with
    // status 2. With --tls_port=-1 the directory is not touched, even if it is named.
    if (config.https_port >= 0) {
        auto ca_dir = args.last("ca_dir");
        if (!ca_dir) {
            std::fprintf(stderr, "corvida-standin: HTTPS needs --ca_dir\n");
            return 2;
        }
        standin_tls_files tls;
        err_code_t e = standin_use_test_ca(*ca_dir, tls);
        if (e.failed()) {
            std::fprintf(stderr, "corvida-standin: %s\n", e.message.c_str());
            return 1;
        }
        config.tls_cert_file = tls.server_cert;
        config.tls_key_file = tls.server_key;
    }

    std::unique_ptr<standin_server> server;
    err_code_t e = standin_server::create(std::move(config), server);
    if (e.ok()) {
        // Rules are added in command-line order before start(), so they are in place for the first
        // request. The first bad rule ends the loop, and its error skips start() and is reported
        // below with status 1.
        for (const std::string& fault_json : args.all("fault")) {
            standin_fault fault;
            e = standin_fault_from_json(fault_json, fault);
            if (e.ok())
                e = server->add_fault(std::move(fault));
            if (e.failed())
                break;
        }
    }
    if (e.ok())
        e = server->start();
    if (e.failed()) {
        std::fprintf(stderr, "corvida-standin: %s\n", e.message.c_str());
        return 1;
    }

    // Installed before the ports are announced, so a script that signals right after reading that
    // line still gets an orderly stop. A signal during the start-up above has its default effect.
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    // Asks the server for its ports instead of using the configured ones, which may be 0 for any
    // free port.
    std::printf(
        "listening http=%d https=%d\n", server->http_port(), server->https_port() > 0 ? server->https_port() : 0);
    // Standard output to a pipe is usually buffered in full; without the flush a script waiting
    // for the line would not see it while the loop below runs.
    std::fflush(stdout);
    // Polling delays the stop by about 100 ms at most after the signal.
    while (!interrupted)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server->stop();
    return 0;
}
