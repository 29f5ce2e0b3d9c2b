/*
 * Reads fault rules from JSON, checks them and hands them out to requests. standin_fault_from_json
 * checks the form and the types of the text, and standin_fault_table::add checks the ranges, so a
 * rule built in code meets the same limits as one that came as JSON. take searches the rules under
 * m_lock and returns a copy, which the caller can act on, even for many seconds, without holding
 * up other requests.
 */
#include "tools/standin_faults.h"

#include <cerrno>
#include <json/json.h>
#include <memory>

namespace {

// One table serves both directions, name to kind and kind to name. A kind without an entry here
// would print as "?" and could not be named in JSON.
struct kind_name {
    standin_fault_kind kind;
    const char* name;
};

constexpr kind_name kind_names[] = {
    { standin_fault_kind::status, "status" },
    { standin_fault_kind::delay, "delay" },
    { standin_fault_kind::stall, "stall" },
    { standin_fault_kind::cut, "cut" },
    { standin_fault_kind::corrupt, "corrupt" },
    { standin_fault_kind::slow, "slow" },
    { standin_fault_kind::wrong_length, "wrong_length" },
    { standin_fault_kind::endless, "endless" },
    { standin_fault_kind::drip, "drip" },
};

bool path_matches(const std::string& pattern, std::string_view path)
{
    if (!pattern.empty() && pattern.back() == '*')
        return path.substr(0, pattern.size() - 1) == std::string_view(pattern).substr(0, pattern.size() - 1);
    return path == pattern;
}

} // namespace

const char* standin_fault_kind_name(standin_fault_kind kind)
{
    for (const kind_name& k : kind_names)
        if (k.kind == kind)
            return k.name;
    return "?";
}

err_code_t standin_fault_from_json(std::string_view text, standin_fault& out)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    // The object test has to come before the lookups below, since indexing any other JSON type by
    // name, apart from null, is an error in JsonCpp.
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) || !root.isObject())
        return err_from_errno(EINVAL, "a fault must be a JSON object");
    // Indexing a non-const Json::Value adds a null member for an absent key, so a missing key
    // fails isString just as a wrong type does. The optional keys below are asked for with
    // isMember first, so that their defaults survive.
    if (!root["path"].isString() || !root["kind"].isString())
        return err_from_errno(EINVAL, "a fault needs the texts \"path\" and \"kind\"");
    standin_fault f;
    f.path = root["path"].asString();
    std::string kind = root["kind"].asString();
    bool known = false;
    for (const kind_name& k : kind_names)
        if (kind == k.name) {
            f.kind = k.kind;
            known = true;
        }
    if (!known)
        return err_from_errno(EINVAL, "unknown fault kind \"" + kind + "\"");
    if (root.isMember("method")) {
        if (!root["method"].isString())
            return err_from_errno(EINVAL, "\"method\" must be a text");
        f.method = root["method"].asString();
    }
    // An absent key counts as success and leaves the field's default. isIntegral looks at the
    // value and not at its spelling, so 3.0 passes and 3.5 does not.
    auto read_int = [&](const char* key, auto& target) -> bool {
        if (!root.isMember(key))
            return true;
        if (!root[key].isIntegral())
            return false;
        target = static_cast<std::remove_reference_t<decltype(target)>>(root[key].asInt64());
        return true;
    };
    if (!read_int("status", f.status) || !read_int("at", f.at) || !read_int("rate", f.rate)
        || !read_int("delta", f.delta) || !read_int("count", f.count))
        return err_from_errno(EINVAL, "a fault's numbers must be integers");
    // The sign is checked on the JSON value because the field is unsigned: there -1 would already
    // have turned into 18446744073709551615.
    if (root.isMember("at") && root["at"].asInt64() < 0)
        return err_from_errno(EINVAL, "\"at\" must not be negative");
    if (root.isMember("rate") && root["rate"].asInt64() < 0)
        return err_from_errno(EINVAL, "\"rate\" must not be negative");
    if (root.isMember("seconds")) {
        if (!root["seconds"].isNumeric())
            return err_from_errno(EINVAL, "\"seconds\" must be a number");
        f.seconds = root["seconds"].asDouble();
    }
    // The rule is built in a local and moved out last, so out is untouched on every error return.
    out = std::move(f);
    return err_no_error;
}

err_code_t standin_fault_table::add(standin_fault fault)
{
    if (fault.path.empty())
        return err_from_errno(EINVAL, "a fault needs a path");
    if (fault.kind == standin_fault_kind::status && (fault.status < 100 || fault.status > 599))
        return err_from_errno(EINVAL, "a fault's status must lie between 100 and 599");
    // Written as a negated range so that NaN is refused too: each comparison with NaN is false,
    // and a test for "below 0 or above 300" would let it pass.
    if (!(fault.seconds >= 0 && fault.seconds <= standin_fault_max_seconds))
        return err_from_errno(EINVAL, "a fault's seconds must lie between 0 and 300");
    if (fault.kind == standin_fault_kind::slow && fault.rate == 0)
        return err_from_errno(EINVAL, "a slow fault needs a rate of at least one byte per second");
    if (fault.kind == standin_fault_kind::drip && !(fault.seconds > 0))
        return err_from_errno(EINVAL, "a drip fault needs the seconds between two bytes");
    if (fault.count < 0 || fault.count > 1000000)
        return err_from_errno(EINVAL, "a fault's count must lie between 0 and 1000000");
    std::lock_guard lock(m_lock);
    m_faults.push_back(std::move(fault));
    return err_no_error;
}

void standin_fault_table::clear()
{
    std::lock_guard lock(m_lock);
    m_faults.clear();
}

std::optional<standin_fault> standin_fault_table::take(std::string_view method, std::string_view path)
{
    std::lock_guard lock(m_lock);
    for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
        if (!it->method.empty() && it->method != method)
            continue;
        if (!path_matches(it->path, path))
            continue;
        // Copied before the use is spent, because erase destroys the element. The copy shows the
        // count from before: a rule with 2 uses is returned with 2 while the table keeps 1.
        standin_fault found = *it;
        // A count of 0 fails the first test, so it is neither decremented nor erased and the rule
        // stays.
        if (it->count > 0 && --it->count == 0)
            m_faults.erase(it);
        return found;
    }
    return std::nullopt;
}

size_t standin_fault_table::size() const
{
    std::lock_guard lock(m_lock);
    return m_faults.size();
}
