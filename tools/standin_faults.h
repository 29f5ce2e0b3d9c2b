#pragma once
// Fault injection of the stand-in services: a table of rules that spoil the replies to chosen paths, so that
// the HTTP client's error paths and the download driver's retries can be tested against a real server.
//
// Owned by the stand-in server; tests add rules through standin_server or the control route, from any thread.
// Every request takes at most one rule (the first that matches, in the order they were added) and spends one
// of its uses; a rule whose uses are spent is dropped.

#include "core/types/err_code.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class standin_fault_kind {
    status, // answer `status` with a short text body instead of the route's reply
    delay, // wait `seconds` before the route runs: the client sees nothing at all meanwhile
    stall, // send the headers and `at` bytes of the body, wait `seconds`, then the rest
    cut, // send the headers and `at` bytes of the body, then close the connection
    corrupt, // send the whole body with the byte at `at` inverted (the last byte when `at` lies beyond)
    slow, // send the body at `rate` bytes per second
    wrong_length, // announce a Content-Length of the real length + `delta`: more closes the connection early,
                  // less cuts the body short behind a complete-looking reply
    endless, // send the headers and then a chunked body that never ends, as fast as the client takes it
    drip, // send the body one byte every `seconds`, a server that looks alive and never finishes
};

struct standin_fault {
    std::string path; // the request's decoded path; a trailing '*' makes it a prefix
    std::string method; // "GET", "POST", ...; empty matches every method
    standin_fault_kind kind = standin_fault_kind::status;
    int status = 503;
    double seconds = 0;
    uint64_t at = 0;
    uint64_t rate = 0;
    int64_t delta = 0;
    int count = 1; // replies spoiled before the rule is spent; 0 keeps it until the table is cleared
};

inline constexpr double standin_fault_max_seconds = 300;

// The rule as JSON: {"path": "/cdn/*", "method": "GET", "kind": "status", "status": 503, "seconds": 0,
// "at": 0, "rate": 0, "delta": 0, "count": 1}; only "path" and "kind" are required.
[[nodiscard]] err_code_t standin_fault_from_json(std::string_view text, standin_fault& out);
const char* standin_fault_kind_name(standin_fault_kind kind);

class standin_fault_table {
public:
    // Refuses a rule whose values are out of bounds: an empty path, a status outside 100-599, seconds outside
    // 0-300, a slow rate of 0, a drip without seconds, a count outside 0-1000000.
    [[nodiscard]] err_code_t add(standin_fault fault);
    void clear();
    // The rule for this request, with one of its uses spent.
    std::optional<standin_fault> take(std::string_view method, std::string_view path);
    size_t size() const;

private:
    mutable std::mutex m_lock;
    std::vector<standin_fault> m_faults; // in the order they were added
};
