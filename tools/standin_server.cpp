// The stand-in web services: routes, fault application, the request log and the listeners' lifecycle.
//
// [SECTION] helpers: paths under the root, MIME types, redaction
// [SECTION] connections: from accept to close, each request awaited as the client sends it
// [SECTION] the server's state
// [SECTION] replies: turning a standin_answer into a response, faults included
// [SECTION] routes
// [SECTION] lifecycle

#include "tools/standin_server.h"

#include "platform/socket_stream.h"
#include "tools/httplib_workers.h"
#include "tools/standin_build.h"
#include "tools/standin_crypto.h"
#include "tools/standin_files.h"
#include "tools/standin_http.h"
#include "tools/standin_signing.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <httplib.h>
#include <json/json.h>
#include <memory>
#include <mutex>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <optional>
#include <thread>
#include <type_traits>

namespace fs = std::filesystem;

namespace {

// A client that opens a dozen connections at once (an install does) must not find the queue of pending
// connections full: the kernel drops the attempts past it, and a dropped attempt is only tried again a second
// later. The compiled HTTP library listens with room for 5, so each server notes its listening socket as the
// library makes it, and the queue is raised once the socket listens (listen() again only changes the queue).
constexpr int pending_connections = 128;

httplib::SocketOptions noting_listening_socket(const std::shared_ptr<socket_t>& noted)
{
    return [noted](socket_t sock) {
        httplib::default_socket_options(sock);
        *noted = sock;
    };
}

void raise_pending_connections(socket_t sock)
{
    if (sock != INVALID_SOCKET)
        (void)::listen(sock, pending_connections);
}

// ---------------------------------------------------------------------------------------------------------
// [SECTION] helpers
// ---------------------------------------------------------------------------------------------------------

constexpr const char* loopback = "127.0.0.1";
constexpr size_t max_records = 100000; // request log and analytics entries kept in memory
constexpr size_t max_body = 64u << 20;

bool iequals(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// A file of the root named by a request's decoded relative path. Refuses anything that could leave the root:
// "." and ".." parts, empty parts, backslashes, NUL, and links that point outside.
std::optional<fs::path> file_under(const std::string& root, const std::string& relative)
{
    if (root.empty() || relative.empty() || relative.find('\0') != std::string::npos
        || relative.find('\\') != std::string::npos)
        return std::nullopt;
    size_t start = 0;
    while (start <= relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos)
            end = relative.size();
        std::string_view part = std::string_view(relative).substr(start, end - start);
        if (part.empty() || part == "." || part == "..")
            return std::nullopt;
        start = end + 1;
    }
    std::error_code ec;
    fs::path base = fs::canonical(root, ec);
    if (ec)
        return std::nullopt;
    fs::path file = fs::canonical(base / relative, ec);
    if (ec)
        return std::nullopt;
    std::string b = base.generic_string() + "/";
    if (file.generic_string().rfind(b, 0) != 0 || !fs::is_regular_file(file, ec))
        return std::nullopt;
    return file;
}

std::string mime_type_of(const std::string& path)
{
    std::string ext = fs::path(path).extension().string();
    if (ext == ".zip")
        return "application/zip";
    if (ext == ".txt")
        return "text/plain";
    if (ext == ".html" || ext == ".htm")
        return "text/html; charset=utf-8";
    if (ext == ".json")
        return "application/json";
    if (ext == ".png")
        return "image/png";
    if (ext == ".jpg" || ext == ".jpeg")
        return "image/jpeg";
    return "application/octet-stream";
}

standin_answer file_answer(const fs::path& file)
{
    standin_answer a;
    std::error_code ec;
    a.file_size = fs::file_size(file, ec);
    if (ec)
        return standin_answer::text(404, "Not Found\n");
    a.file_path = file.string();
    a.content_type = mime_type_of(a.file_path);
    return a;
}

bool is_secret_name(std::string_view name)
{
    for (std::string_view secret :
        { "signature", "code", "code_verifier", "refresh_token", "access_token", "token", "password", "client_secret" })
        if (iequals(name, secret))
            return true;
    return false;
}

std::string redact_query(const std::string& query)
{
    std::string out;
    size_t start = 0;
    while (start <= query.size() && !query.empty()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos)
            end = query.size();
        std::string pair = query.substr(start, end - start);
        size_t eq = pair.find('=');
        if (eq != std::string::npos && is_secret_name(standin_percent_decode(pair.substr(0, eq), true)))
            pair = pair.substr(0, eq + 1) + "{redacted}";
        out += (out.empty() && start == 0 ? "" : "&") + pair;
        start = end + 1;
    }
    return out;
}

std::string redact_header(const std::string& name, const std::string& value)
{
    if (iequals(name, "Authorization") || iequals(name, "Proxy-Authorization")) {
        size_t blank = value.find(' ');
        return blank == std::string::npos ? "{redacted}" : value.substr(0, blank) + " {redacted}";
    }
    if (iequals(name, "Cookie"))
        return "{redacted}";
    return value;
}

std::map<std::string, std::string> first_params(const httplib::Params& params)
{
    std::map<std::string, std::string> out;
    for (const auto& [name, value] : params)
        out.emplace(name, value);
    return out;
}

} // namespace

std::string standin_request_record::json_line() const
{
    Json::Value v(Json::objectValue);
    v["time"] = time;
    v["tls"] = tls;
    v["method"] = method;
    v["path"] = path;
    v["query"] = query;
    v["status"] = status;
    v["body_size"] = static_cast<Json::UInt64>(body_size);
    Json::Value h(Json::objectValue);
    for (const auto& [name, value] : headers)
        h[name] = value;
    v["headers"] = h;
    return standin_compact_json(v);
}

std::string standin_request_record::header(const std::string& name) const
{
    for (const auto& [n, value] : headers)
        if (iequals(n, name))
            return value;
    return {};
}

// ---------------------------------------------------------------------------------------------------------
// [SECTION] connections
// ---------------------------------------------------------------------------------------------------------

namespace {

using clock_type = std::chrono::steady_clock;

// How long a new connection may take to send its first request, and a TLS client its part of the handshake: as
// long as the program's own clients wait for a server that has taken their connection. The library would wait
// for a first request only as long as for the next request on a kept-alive connection (a second here) and then
// close the connection unanswered; a client on a busy machine may well send its request later than that after
// its connection was made, and would read an empty reply. Stopping ends the wait at once.
constexpr auto first_request_wait = std::chrono::seconds(60);

// One accepted connection as the library's request processing reads and writes it: a socket that never blocks,
// through a TLS session when it has one. Each read or write waits at most the library's read or write time-out,
// and every wait ends when the stand-in stops. One worker thread.
class connection_stream final : public httplib::Stream {
public:
    connection_stream(int sock, SSL* tls, const socket_wake_event& stopped, clock_type::duration read_timeout,
        clock_type::duration write_timeout)
        : m_sock(sock)
        , m_tls(tls)
        , m_stopped(stopped)
        , m_read_timeout(read_timeout)
        , m_write_timeout(write_timeout)
    {
    }

    // The server's side of the TLS handshake, done by `until`.
    bool accept_tls(clock_type::time_point until)
    {
        return tls_call([this] { return SSL_accept(m_tls); }, until) > 0;
    }

    // Waits until a request begins to come, or the client ends the connection (the next read tells which), by
    // `until`; false when the time passes or the stand-in stops first.
    bool wait_for_request(clock_type::time_point until) const
    {
        if (m_tls && SSL_pending(m_tls) > 0)
            return true;
        return socket_wait_ready(m_sock, socket_wait_for::readable, &m_stopped, until);
    }

    bool is_readable() const override { return wait_for_request(clock_type::now() + m_read_timeout); }
    bool is_writable() const override
    {
        return socket_wait_ready(m_sock, socket_wait_for::writable, &m_stopped, clock_type::now() + m_write_timeout);
    }

    ssize_t read(char* ptr, size_t size) override
    {
        const auto until = clock_type::now() + m_read_timeout;
        if (m_tls)
            return tls_call([&] { return SSL_read(m_tls, ptr, clamped(size)); }, until);
        for (;;) {
            const std::ptrdiff_t n = socket_receive_now(m_sock, ptr, size);
            if (n != socket_would_block)
                return n;
            if (!socket_wait_ready(m_sock, socket_wait_for::readable, &m_stopped, until))
                return -1;
        }
    }

    ssize_t write(const char* ptr, size_t size) override
    {
        const auto until = clock_type::now() + m_write_timeout;
        if (m_tls)
            return tls_call([&] { return SSL_write(m_tls, ptr, clamped(size)); }, until);
        for (;;) {
            const std::ptrdiff_t n = socket_send_now(m_sock, ptr, size);
            if (n != socket_would_block)
                return n;
            if (!socket_wait_ready(m_sock, socket_wait_for::writable, &m_stopped, until))
                return -1;
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override
    {
        socket_endpoint peer;
        (void)socket_peer_endpoint(m_sock, peer);
        ip = peer.ip;
        port = peer.port;
    }

    void get_local_ip_and_port(std::string& ip, int& port) const override
    {
        socket_endpoint local;
        (void)socket_local_endpoint(m_sock, local);
        ip = local.ip;
        port = local.port;
    }

    socket_t socket() const override { return m_sock; }

private:
    static int clamped(size_t size) { return static_cast<int>(std::min<size_t>(size, INT_MAX)); }

    // One TLS call, made again each time the session asks to wait for the socket, until `until`: its result
    // (bytes, or 1 for the handshake), 0 when the client closed the session, -1 on a failure or when the wait
    // ended first.
    template <typename Call> int tls_call(Call call, clock_type::time_point until)
    {
        for (;;) {
            ERR_clear_error();
            const int n = call();
            if (n > 0)
                return n;
            const int error = SSL_get_error(m_tls, n);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
                return error == SSL_ERROR_ZERO_RETURN ? 0 : -1;
            const socket_wait_for what
                = error == SSL_ERROR_WANT_READ ? socket_wait_for::readable : socket_wait_for::writable;
            if (!socket_wait_ready(m_sock, what, &m_stopped, until))
                return -1;
        }
    }

    const int m_sock;
    SSL* const m_tls; // not owned; null for plain HTTP
    const socket_wake_event& m_stopped;
    const clock_type::duration m_read_timeout;
    const clock_type::duration m_write_timeout;
};

// A listener of the library (HTTP, or HTTPS with its certificate) whose connections the stand-in serves itself
// from accept to close: the first request is awaited as long as a client may take to send it (and over TLS the
// handshake before it), each later one on a kept-alive connection for the keep-alive time-out; the library reads
// and answers each request. A worker thread of the listener serves each connection.
template <typename Base> class standin_listener final : public Base {
public:
    template <typename... Args>
    explicit standin_listener(const socket_wake_event& stopped, Args&&... args)
        : Base(std::forward<Args>(args)...)
        , m_stopped(stopped)
    {
    }

private:
    bool process_and_close_socket(socket_t sock) override
    {
        SSL* tls = nullptr;
        if constexpr (std::is_base_of_v<httplib::SSLServer, Base>) {
            tls = SSL_new(this->ssl_context());
            if (!tls || SSL_set_fd(tls, sock) != 1 || BIO_socket_nbio(sock, 1) != 1) {
                SSL_free(tls);
                close(sock);
                return false;
            }
        }
        connection_stream stream(sock, tls, m_stopped, timeout(this->read_timeout_sec_, this->read_timeout_usec_),
            timeout(this->write_timeout_sec_, this->write_timeout_usec_));
        const auto idle = std::chrono::seconds(this->keep_alive_timeout_sec_);
        auto until = clock_type::now() + first_request_wait;
        bool answered = false;
        if (!tls || stream.accept_tls(until)) {
            while (stream.wait_for_request(until)) {
                bool closed = false;
                answered = this->process_request(stream, false, closed, [tls](httplib::Request& request) {
                    if constexpr (std::is_base_of_v<httplib::SSLServer, Base>)
                        request.ssl = tls;
                });
                if (!answered || closed)
                    break;
                until = clock_type::now() + idle;
            }
        }
        if (tls) {
            // A session that ended well is closed with the client's knowledge; the socket takes the rest.
            if (answered)
                (void)SSL_shutdown(tls);
            SSL_free(tls);
        }
        close(sock);
        return answered;
    }

    static clock_type::duration timeout(time_t seconds, time_t microseconds)
    {
        return std::chrono::seconds(seconds) + std::chrono::microseconds(microseconds);
    }

    static void close(socket_t sock)
    {
        socket_shutdown(sock, socket_shutdown_side::both);
        socket_close(sock);
    }

    const socket_wake_event& m_stopped;
};

} // namespace

// ---------------------------------------------------------------------------------------------------------
// [SECTION] the server's state
// ---------------------------------------------------------------------------------------------------------

struct standin_server::impl {
    standin_config config;
    std::unique_ptr<standin_identity> identity;
    standin_url_signer signer;
    standin_fault_table faults;
    std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();

    // Declared before the listeners: a listener's threads may still use them while it is destroyed.
    mutable std::mutex records_lock;
    std::vector<standin_request_record> records;
    std::vector<standin_analytics_upload> uploads;
    std::ofstream request_log;
    std::string server_list_override;

    std::mutex stop_lock;
    std::condition_variable stop_signal;
    bool stopping = false;
    // Signalled by the stop: ends every connection's wait for its client at once.
    socket_wake_event connections_stopped;

    std::unique_ptr<httplib::Server> http;
    std::unique_ptr<httplib::SSLServer> https;
    std::thread http_thread;
    std::thread https_thread;
    int http_port = -1;
    int https_port = -1;

    // Waits, or returns false at once when the server is stopping.
    bool wait(double seconds)
    {
        std::unique_lock lock(stop_lock);
        return !stop_signal.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stopping; });
    }

    bool is_stopping()
    {
        std::lock_guard lock(stop_lock);
        return stopping;
    }

    std::string http_host() const { return std::string(loopback) + ":" + std::to_string(http_port); }
    std::string service_base() const
    {
        if (https_port > 0)
            return "https://" + std::string(loopback) + ":" + std::to_string(https_port);
        return "http://" + http_host();
    }

    void record(const httplib::Request& req, const httplib::Response& res, bool tls);
    std::string server_list(int& status) const;

    void reply(httplib::Response& res, standin_answer answer, const std::optional<standin_fault>& fault);
    template <typename Service> void serve(const httplib::Request& req, httplib::Response& res, Service&& service);

    standin_answer lookup(const httplib::Request& req, const std::string& name);
    standin_answer analytics(const httplib::Request& req);
    standin_answer mirror(const std::string& relative);
    standin_answer content_network(const httplib::Request& req, const std::string& relative);
    standin_answer control(const httplib::Request& req);

    void install_routes(httplib::Server& server);
};

void standin_server::impl::record(const httplib::Request& req, const httplib::Response& res, bool tls)
{
    if (req.path.rfind("/_standin/", 0) == 0)
        return; // the tests' own reads of the log stay out of it
    standin_request_record r;
    r.time = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at).count();
    r.tls = tls;
    r.method = req.method;
    r.path = req.path;
    size_t q = req.target.find('?');
    r.query = q == std::string::npos ? std::string() : redact_query(req.target.substr(q + 1));
    for (const auto& [name, value] : req.headers) {
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT")
            continue; // the library's own notes, not sent by the client
        r.headers.emplace_back(name, redact_header(name, value));
    }
    r.body_size = req.body.size();
    r.status = res.status;
    std::lock_guard lock(records_lock);
    if (request_log.is_open()) {
        request_log << r.json_line() << '\n';
        request_log.flush();
    }
    if (records.size() >= max_records)
        records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(max_records / 10));
    records.push_back(std::move(r));
}

std::string standin_server::impl::server_list(int& status) const
{
    status = 200;
    std::string text;
    {
        std::lock_guard lock(records_lock);
        text = server_list_override;
    }
    std::string cdn = service_base() + "/cdn";
    if (!text.empty())
        return standin_expand_placeholders(text, http_host(), cdn);
    std::string file = config.server_list_file;
    std::error_code ec;
    if (file.empty() && !config.root.empty() && fs::is_regular_file(fs::path(config.root) / "server_list_12.txt", ec))
        file = (fs::path(config.root) / "server_list_12.txt").string();
    if (!file.empty()) {
        if (standin_read_file(file, text).failed()) {
            status = 500;
            return "the configured server list cannot be read\n";
        }
        return standin_expand_placeholders(text, http_host(), cdn);
    }

    // Made from the builds: the newest folder that holds a manifest, unless the configuration names one.
    standin_server_list_spec spec;
    spec.mirrors = config.mirrors;
    spec.final_folder = config.final_folder;
    if (spec.final_folder.empty() && !config.root.empty()) {
        int32_t best = -1;
        for (fs::directory_iterator it(config.root, ec), end; !ec && it != end; it.increment(ec)) {
            std::string name = it->path().filename().string();
            if (!fs::is_regular_file(it->path() / "directory.txt.zip", ec))
                continue;
            int32_t number = 0;
            if (standin_highest_build((it->path() / "directory.txt.zip").string(), number).ok() && number > best) {
                best = number;
                spec.final_folder = name;
            }
        }
    }
    if (spec.final_folder.empty()) {
        status = 404;
        return "no build folder to list\n";
    }
    spec.beta_folder = config.beta_folder.empty() ? spec.final_folder : config.beta_folder;
    auto version_of = [&](const std::string& folder) {
        int32_t number = 0;
        if (standin_highest_build((fs::path(config.root) / folder / "directory.txt.zip").string(), number).failed())
            number = 0;
        return number;
    };
    spec.final_version = version_of(spec.final_folder);
    spec.beta_version = version_of(spec.beta_folder);
    return standin_expand_placeholders(standin_server_list_text(spec), http_host(), cdn);
}

// ---------------------------------------------------------------------------------------------------------
// [SECTION] replies
// ---------------------------------------------------------------------------------------------------------

namespace {

// The body of one reply, from memory or from a file, read piece by piece as the library asks for it.
struct body_source {
    std::string data;
    std::FILE* file = nullptr;
    uint64_t size = 0;
    bool stalled = false;

    ~body_source()
    {
        if (file)
            std::fclose(file);
    }

    // Fills out with up to n bytes from offset; false when the file no longer has them.
    bool read(uint64_t offset, size_t n, std::string& out)
    {
        if (!file) {
            if (offset > data.size())
                return false;
            out.assign(data, static_cast<size_t>(offset), n);
            return out.size() == n || offset + out.size() == data.size();
        }
        out.resize(n);
        if (std::fseek(file, static_cast<long>(offset), SEEK_SET) != 0)
            return false;
        size_t got = std::fread(out.data(), 1, n, file);
        out.resize(got);
        return got == n;
    }
};

} // namespace

void standin_server::impl::reply(
    httplib::Response& res, standin_answer answer, const std::optional<standin_fault>& fault)
{
    res.status = answer.status;
    for (const auto& [name, value] : answer.headers)
        res.set_header(name, value);
    const bool body_fault
        = fault && fault->kind != standin_fault_kind::status && fault->kind != standin_fault_kind::delay;
    if (!body_fault && answer.file_path.empty()) {
        // These statuses end at their headers: a body after them would be read as the next reply on the connection.
        if (answer.status == 204 || answer.status == 304)
            return;
        if (!answer.body.empty() || answer.status != 302)
            res.set_content(answer.body, answer.content_type);
        return;
    }

    if (body_fault && fault->kind == standin_fault_kind::endless) {
        // No length and no last chunk: only the client hanging up, or the server stopping, ends it.
        impl* self = this;
        res.set_chunked_content_provider(answer.content_type, [self](size_t, httplib::DataSink& sink) {
            static const std::string block(64 * 1024, 'e');
            return !self->is_stopping() && sink.write(block.data(), block.size());
        });
        return;
    }

    auto source = std::make_shared<body_source>();
    if (!answer.file_path.empty()) {
        source->file = std::fopen(answer.file_path.c_str(), "rb");
        if (!source->file) {
            res.status = 404;
            res.set_content("Not Found\n", "text/plain");
            return;
        }
        source->size = answer.file_size;
    } else {
        source->data = std::move(answer.body);
        source->size = source->data.size();
    }
    standin_fault f = body_fault ? *fault : standin_fault {};
    uint64_t announced = source->size;
    if (body_fault) {
        uint64_t last = source->size > 0 ? source->size - 1 : 0;
        if ((f.kind == standin_fault_kind::stall || f.kind == standin_fault_kind::corrupt) && f.at > last)
            f.at = last; // past the end there is nothing left to hold back or spoil: take the last byte
        if (f.kind == standin_fault_kind::cut && f.at >= source->size) {
            f.at = last;
            if (source->size == 0)
                announced = 1; // an empty body can only be cut short by promising a byte
        }
        if (f.kind == standin_fault_kind::wrong_length)
            announced = f.delta < 0 && static_cast<uint64_t>(-f.delta) > source->size
                ? 0
                : static_cast<uint64_t>(static_cast<int64_t>(source->size) + f.delta);
    }
    if (announced == 0) {
        res.set_content("", answer.content_type);
        return;
    }

    impl* self = this;
    res.set_content_provider(static_cast<size_t>(announced), answer.content_type,
        [self, source, f, body_fault](size_t offset, size_t length, httplib::DataSink& sink) -> bool {
            size_t chunk = std::min<size_t>(length, 64 * 1024);
            if (body_fault) {
                switch (f.kind) {
                case standin_fault_kind::cut:
                    if (offset >= f.at)
                        return false;
                    chunk = std::min<size_t>(chunk, static_cast<size_t>(f.at - offset));
                    break;
                case standin_fault_kind::stall:
                    if (offset == f.at && !source->stalled) {
                        source->stalled = true;
                        if (!self->wait(f.seconds))
                            return false;
                    }
                    if (offset < f.at)
                        chunk = std::min<size_t>(chunk, static_cast<size_t>(f.at - offset));
                    break;
                case standin_fault_kind::slow: {
                    chunk = std::min<size_t>(chunk, std::max<size_t>(1, static_cast<size_t>(f.rate / 10)));
                    if (!self->wait(static_cast<double>(chunk) / static_cast<double>(f.rate)))
                        return false;
                    break;
                }
                case standin_fault_kind::drip:
                    chunk = 1;
                    if (!self->wait(f.seconds))
                        return false;
                    break;
                case standin_fault_kind::wrong_length:
                    if (offset >= source->size)
                        return false; // promised more than there is: the connection ends short
                    chunk = std::min<size_t>(chunk, static_cast<size_t>(source->size - offset));
                    break;
                default:
                    break;
                }
            }
            std::string piece;
            if (!source->read(offset, chunk, piece) || piece.empty())
                return false;
            if (body_fault && f.kind == standin_fault_kind::corrupt && f.at >= offset && f.at < offset + piece.size())
                piece[static_cast<size_t>(f.at - offset)]
                    = static_cast<char>(~piece[static_cast<size_t>(f.at - offset)]);
            return sink.write(piece.data(), piece.size());
        });
}

template <typename Service>
void standin_server::impl::serve(const httplib::Request& req, httplib::Response& res, Service&& service)
{
    std::optional<standin_fault> fault = faults.take(req.method, req.path);
    if (fault && fault->kind == standin_fault_kind::status) {
        reply(res,
            standin_answer::text(fault->status, "stand-in fault: status " + std::to_string(fault->status) + "\n"),
            std::nullopt);
        return;
    }
    if (config.request_delay_ms > 0)
        wait(config.request_delay_ms / 1000.0);
    if (fault && fault->kind == standin_fault_kind::delay)
        wait(fault->seconds);
    standin_answer answer;
    // Library calls below may throw (jsoncpp, the file system); a request must never take the listener down.
    try {
        answer = service();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "standin: %s %s failed: %s\n", req.method.c_str(), req.path.c_str(), e.what());
        answer = standin_answer::text(500, "internal error\n");
    }
    reply(res, std::move(answer), fault);
}

// ---------------------------------------------------------------------------------------------------------
// [SECTION] routes
// ---------------------------------------------------------------------------------------------------------

standin_answer standin_server::impl::lookup(const httplib::Request&, const std::string& name)
{
    if (name == "server_list_12.txt") {
        int status = 200;
        std::string text = server_list(status);
        return standin_answer::text(status, std::move(text));
    }
    if (auto file = file_under((fs::path(config.root) / "pages").string(), name))
        return file_answer(*file);
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".html") == 0)
        return standin_answer::html(200,
            "<!DOCTYPE html><html><head><title>" + standin_html_escape(name) + "</title></head><body><h1>"
                + standin_html_escape(name) + "</h1><p>Page of the stand-in lookup server.</p></body></html>");
    return standin_answer::text(404, "Not Found\n");
}

standin_answer standin_server::impl::analytics(const httplib::Request& req)
{
    standin_analytics_upload upload;
    upload.content_type = req.get_header_value("Content-Type");
    upload.header = req.get_header_value("corvida");
    upload.body = req.body;
    standin_answer answer = standin_check_analytics(upload);
    std::lock_guard lock(records_lock);
    if (uploads.size() >= max_records)
        uploads.erase(uploads.begin());
    uploads.push_back(std::move(upload));
    return answer;
}

standin_answer standin_server::impl::mirror(const std::string& relative)
{
    if (auto file = file_under(config.root, relative))
        return file_answer(*file);
    return standin_answer::text(404, "Not Found\n");
}

standin_answer standin_server::impl::content_network(const httplib::Request& req, const std::string& relative)
{
    switch (
        signer.check(req.path, req.get_param_value("Expires"), req.get_param_value("Signature"), standin_unix_now())) {
    case standin_signature_check::missing:
        return standin_answer::text(403, "Forbidden: this URL is not signed\n");
    case standin_signature_check::bad:
        return standin_answer::text(403, "Forbidden: the signature does not match\n");
    case standin_signature_check::expired:
        return standin_answer::text(403, "Forbidden: the signed URL has expired\n");
    case standin_signature_check::good:
        break;
    }
    return mirror(relative);
}

standin_answer standin_server::impl::control(const httplib::Request& req)
{
    const std::string what = req.path.substr(std::string("/_standin/").size());
    if (req.method == "GET" && what == "requests") {
        std::string lines;
        std::lock_guard lock(records_lock);
        for (const standin_request_record& r : records)
            lines += r.json_line() + "\n";
        return standin_answer::text(200, lines);
    }
    if (req.method == "GET" && what == "analytics") {
        Json::Value all(Json::arrayValue);
        std::lock_guard lock(records_lock);
        for (const standin_analytics_upload& u : uploads) {
            Json::Value v(Json::objectValue);
            v["content_type"] = u.content_type;
            v["header"] = u.header;
            v["body"] = u.body;
            v["status"] = u.status;
            v["reason"] = u.reason;
            all.append(v);
        }
        return standin_answer::json(200, standin_compact_json(all));
    }
    if (req.method == "GET" && what == "token") {
        int64_t lifetime = config.identity.access_lifetime;
        if (req.has_param("lifetime"))
            lifetime = std::stoll(req.get_param_value("lifetime"));
        return standin_answer::text(200, identity->issue_access_token(config.identity.user, lifetime));
    }
    if (req.method != "POST")
        return standin_answer::text(404, "Not Found\n");
    if (what == "faults") {
        standin_fault fault;
        err_code_t e = standin_fault_from_json(req.body, fault);
        if (e.ok())
            e = faults.add(std::move(fault));
        return e.ok() ? standin_answer::text(200, "OK\n") : standin_answer::text(400, e.message + "\n");
    }
    if (what == "faults/clear") {
        faults.clear();
        return standin_answer::text(200, "OK\n");
    }
    if (what == "server_list") {
        std::lock_guard lock(records_lock);
        server_list_override = req.body;
        return standin_answer::text(200, "OK\n");
    }
    if (what == "reset") {
        faults.clear();
        std::lock_guard lock(records_lock);
        records.clear();
        uploads.clear();
        server_list_override.clear();
        return standin_answer::text(200, "OK\n");
    }
    if (what == "rotate_key") {
        Json::Value body;
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        bool same_kid = req.body.empty()
            ? false
            : (reader->parse(req.body.data(), req.body.data() + req.body.size(), &body, &errors) && body.isObject()
                && body["same_kid"].asBool());
        err_code_t e = identity->rotate_key(same_kid ? standin_key_rotation::same_kid : standin_key_rotation::new_kid);
        return e.ok() ? standin_answer::text(200, identity->current_kid() + "\n")
                      : standin_answer::text(500, e.message + "\n");
    }
    return standin_answer::text(404, "Not Found\n");
}

void standin_server::impl::install_routes(httplib::Server& server)
{
    impl* self = this;
    server.Get("/", [self](const httplib::Request& req, httplib::Response& res) {
        self->serve(req, res, [] {
            return standin_answer::html(200,
                "<!DOCTYPE html><html><head><title>Corvida stand-in services</title></head><body>"
                "<h1>Corvida stand-in services</h1></body></html>");
        });
    });
    server.Get(R"(/_lookup_12_/(.+))", [self](const httplib::Request& req, httplib::Response& res) {
        self->serve(req, res, [&] { return self->lookup(req, req.matches[1].str()); });
    });
    server.Post("/_lookup_12_/analytics.html", [self](const httplib::Request& req, httplib::Response& res) {
        self->serve(req, res, [&] { return self->analytics(req); });
    });
    server.Get(R"(/mirrors/[A-Za-z0-9_.-]+/(.+))", [self](const httplib::Request& req, httplib::Response& res) {
        self->serve(req, res, [&] { return self->mirror(req.matches[1].str()); });
    });
    server.Get(R"(/cdn/(.+))", [self](const httplib::Request& req, httplib::Response& res) {
        self->serve(req, res, [&] { return self->content_network(req, req.matches[1].str()); });
    });
    server.Post("/v1/sim-download", [self](const httplib::Request& req, httplib::Response& res) {
        self->serve(req, res, [&] {
            return self->signer.sign_request(*self->identity, req.get_header_value("Authorization"),
                req.get_header_value("Content-Type"), req.body, self->config.url_lifetime);
        });
    });
    server.Get("/oauth2/authorize", [self](const httplib::Request& req, httplib::Response& res) {
        self->serve(req, res, [&] { return self->identity->authorize("GET", first_params(req.params)); });
    });
    server.Post("/oauth2/authorize", [self](const httplib::Request& req, httplib::Response& res) {
        self->serve(req, res, [&] { return self->identity->authorize("POST", standin_parse_form(req.body)); });
    });
    server.Post("/oauth2/token", [self](const httplib::Request& req, httplib::Response& res) {
        self->serve(req, res, [&] { return self->identity->token(req.get_header_value("Content-Type"), req.body); });
    });
    server.Get("/.well-known/jwks.json", [self](const httplib::Request& req, httplib::Response& res) {
        self->serve(req, res, [&] { return self->identity->key_set(); });
    });
    server.Get("/oauth2/login-complete", [self](const httplib::Request& req, httplib::Response& res) {
        self->serve(req, res, [&] { return self->identity->login_complete(req.get_header_value("Authorization")); });
    });
    auto control = [self](const httplib::Request& req, httplib::Response& res) {
        standin_answer answer;
        try {
            answer = self->control(req);
        } catch (const std::exception& e) {
            answer = standin_answer::text(400, std::string(e.what()) + "\n");
        }
        self->reply(res, std::move(answer), std::nullopt);
    };
    server.Get(R"(/_standin/.*)", control);
    server.Post(R"(/_standin/.*)", control);
    // Everything else still passes the fault table and the log, so tests can spoil an unknown path too.
    auto unknown = [self](const httplib::Request& req, httplib::Response& res) {
        self->serve(req, res, [] { return standin_answer::text(404, "Not Found\n"); });
    };
    server.Get(".*", unknown);
    server.Post(".*", unknown);
    server.Put(".*", unknown);
    server.Delete(".*", unknown);

    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content("internal error\n", "text/plain");
    });
    server.set_payload_max_length(max_body);
    server.set_keep_alive_max_count(100000);
    // Headers and body go out as separate writes: with Nagle's algorithm the body would wait for the client's
    // delayed acknowledgement, some 40 ms for every answer after the first on a kept-alive connection.
    server.set_tcp_nodelay(true);
    // An idle kept-alive connection holds its worker until this runs out: a short wait leaves the workers to the
    // connections in use. Clients simply reconnect after it. (A new connection's first request is awaited
    // longer: see the connections.)
    server.set_keep_alive_timeout(1);
    // Up to 32 workers, enough that the stalled and slowed replies of a test do not starve the rest, and that a
    // client's kept-alive connections (an install runs about a dozen) leave workers for everyone else; started
    // as connections come.
    server.new_task_queue = [] { return new httplib_workers(32); };
}

// ---------------------------------------------------------------------------------------------------------
// [SECTION] lifecycle
// ---------------------------------------------------------------------------------------------------------

standin_server::standin_server(std::unique_ptr<impl> state)
    : m(std::move(state))
{
}

standin_server::~standin_server() { stop(); }

err_code_t standin_server::create(standin_config config, std::unique_ptr<standin_server>& out)
{
    auto state = std::make_unique<impl>();
    TRY_ERR(standin_identity::create(config.identity, state->identity));
    config.identity.signing_key_pem.clear();
    state->config = std::move(config);
    out.reset(new standin_server(std::move(state)));
    return err_no_error;
}

err_code_t standin_server::start()
{
    if (m->http)
        return err_from_errno(EALREADY, "the stand-in was started already");
    if (!m->config.request_log_file.empty()) {
        m->request_log.open(m->config.request_log_file, std::ios::app);
        if (!m->request_log)
            return err_from_errno(errno, "cannot open " + m->config.request_log_file);
    }

    m->http = std::make_unique<standin_listener<httplib::Server>>(m->connections_stopped);
    const auto http_socket = std::make_shared<socket_t>(INVALID_SOCKET);
    m->http->set_socket_options(noting_listening_socket(http_socket));
    m->install_routes(*m->http);
    impl* self = m.get();
    // Recorded just before the reply goes out (the logger would run after it), so a client that has seen a
    // reply always finds its record.
    m->http->set_post_routing_handler(
        [self](const httplib::Request& req, httplib::Response& res) { self->record(req, res, false); });
    if (m->config.http_port == 0)
        m->http_port = m->http->bind_to_any_port(loopback);
    else
        m->http_port = m->http->bind_to_port(loopback, m->config.http_port) ? m->config.http_port : -1;
    if (m->http_port <= 0) {
        m->http.reset();
        return err_from_errno(EADDRINUSE, "cannot listen on 127.0.0.1:" + std::to_string(m->config.http_port));
    }
    raise_pending_connections(*http_socket);

    if (m->config.https_port >= 0) {
        m->https = std::make_unique<standin_listener<httplib::SSLServer>>(
            m->connections_stopped, m->config.tls_cert_file.c_str(), m->config.tls_key_file.c_str());
        if (!m->https->is_valid()) {
            m->https.reset();
            m->http.reset();
            return err_from_errno(EINVAL,
                "cannot use the certificate " + m->config.tls_cert_file + " with the key " + m->config.tls_key_file);
        }
        const auto https_socket = std::make_shared<socket_t>(INVALID_SOCKET);
        m->https->set_socket_options(noting_listening_socket(https_socket));
        m->install_routes(*m->https);
        m->https->set_post_routing_handler(
            [self](const httplib::Request& req, httplib::Response& res) { self->record(req, res, true); });
        if (m->config.https_port == 0)
            m->https_port = m->https->bind_to_any_port(loopback);
        else
            m->https_port = m->https->bind_to_port(loopback, m->config.https_port) ? m->config.https_port : -1;
        if (m->https_port <= 0) {
            m->https.reset();
            m->http.reset();
            return err_from_errno(EADDRINUSE, "cannot listen on 127.0.0.1:" + std::to_string(m->config.https_port));
        }
        raise_pending_connections(*https_socket);
    }
    if (m->identity->issuer().empty())
        m->identity->set_issuer(m->service_base());

    // The sockets listen from the bind on, so clients may connect at once; the threads only start accepting.
    // stop() must not run before both loops have started, or it would find nothing to stop and the join
    // would wait forever: wait for them here.
    httplib::Server* http = m->http.get();
    m->http_thread = std::thread([http] { http->listen_after_bind(); });
    if (m->https) {
        httplib::SSLServer* https = m->https.get();
        m->https_thread = std::thread([https] { https->listen_after_bind(); });
    }
    for (int i = 0; i < 1000; ++i) {
        if (m->http->is_running() && (!m->https || m->https->is_running()))
            return err_no_error;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop();
    return err_from_errno(ETIMEDOUT, "the stand-in's listeners did not start");
}

void standin_server::stop()
{
    {
        std::lock_guard lock(m->stop_lock);
        m->stopping = true;
    }
    m->stop_signal.notify_all();
    m->connections_stopped.signal();
    if (m->http)
        m->http->stop();
    if (m->https)
        m->https->stop();
    if (m->http_thread.joinable())
        m->http_thread.join();
    if (m->https_thread.joinable())
        m->https_thread.join();
}

int standin_server::http_port() const { return m->http_port; }

int standin_server::https_port() const { return m->https_port; }

std::string standin_server::http_host() const { return m->http_host(); }

std::string standin_server::http_base() const { return "http://" + m->http_host(); }

std::string standin_server::https_base() const
{
    return m->https_port > 0 ? "https://" + std::string(loopback) + ":" + std::to_string(m->https_port) : std::string();
}

std::string standin_server::service_base() const { return m->service_base(); }

err_code_t standin_server::add_fault(standin_fault fault) { return m->faults.add(std::move(fault)); }

void standin_server::clear_faults() { m->faults.clear(); }

std::vector<standin_request_record> standin_server::requests() const
{
    std::lock_guard lock(m->records_lock);
    return m->records;
}

void standin_server::clear_requests()
{
    std::lock_guard lock(m->records_lock);
    m->records.clear();
}

std::vector<standin_analytics_upload> standin_server::analytics_uploads() const
{
    std::lock_guard lock(m->records_lock);
    return m->uploads;
}

void standin_server::set_server_list_text(std::string text)
{
    std::lock_guard lock(m->records_lock);
    m->server_list_override = std::move(text);
}

std::string standin_server::server_list_text(int* status) const
{
    int s = 200;
    std::string text = m->server_list(s);
    if (status)
        *status = s;
    return text;
}

standin_identity& standin_server::identity() { return *m->identity; }

const standin_url_signer& standin_server::url_signer() const { return m->signer; }

std::string standin_server::sign_url(const std::string& url, int64_t lifetime_seconds) const
{
    return m->signer.sign(url, standin_unix_now() + lifetime_seconds);
}
