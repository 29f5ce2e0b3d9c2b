#include "core/types/output_filter.h"

#include <algorithm>
#include <bitset>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace {

constexpr std::string_view redacted_marker = "{redacted}";

// The last two bytes of a line as one of 1024 keys.
size_t cut_key(char before_last, char last)
{
    return (static_cast<unsigned char>(before_last) * 33u + static_cast<unsigned char>(last)) & 1023u;
}

struct registered_secret {
    std::string value;
    // The keys of the two bytes a line may end with when it ends inside the value with at least its first
    // UTL_output_filter_min_cut_secret_size bytes (cut_key): a line that ends with none of them is let go at a glance.
    std::bitset<1024> cut_ends;
};

// The registered secrets, longest first, so that a secret that holds another is hidden whole.
using secret_list = std::vector<registered_secret>;

// A registration publishes a new list; a line being filtered keeps the list it took, counted, while another
// thread replaces it, and the last holder frees it. The small lock is held only to copy the pointer, as the
// filter's record is (UTL_services), never while a line is searched.
struct secret_registry {
    std::mutex lock; // guards current
    std::shared_ptr<const secret_list> current;
};

secret_registry& registry()
{
    // Never destroyed: threads that are never joined log while static destructors run.
    static auto* r = new secret_registry;
    return *r;
}

std::shared_ptr<const secret_list> current_secrets()
{
    secret_registry& r = registry();
    const std::lock_guard guard(r.lock);
    return r.current;
}

void add_one_secret(std::string_view value)
{
    if (value.size() < UTL_output_filter_min_secret_size)
        return;
    secret_registry& r = registry();
    // Registrations are rare: the list is copied and published under the lock, so that two of them never lose
    // one another's value.
    const std::lock_guard guard(r.lock);
    const std::shared_ptr<const secret_list> current = r.current;
    if (current && std::any_of(current->begin(), current->end(), [&](const registered_secret& secret) {
            return secret.value == value;
        }))
        return;
    registered_secret secret { std::string(value), {} };
    for (size_t end = UTL_output_filter_min_cut_secret_size; end < value.size(); ++end)
        secret.cut_ends.set(cut_key(value[end - 2], value[end - 1]));
    auto next = std::make_shared<secret_list>(current ? *current : secret_list());
    const auto place = std::find_if(
        next->begin(), next->end(), [&](const registered_secret& other) { return other.value.size() < value.size(); });
    next->emplace(place, std::move(secret));
    r.current = std::move(next);
}

// Whether the place changes nothing: it lies beyond the line, or its bytes read as what it shows already.
bool hides_nothing(std::string_view line, const output_filter_place& place)
{
    return place.begin > place.end || place.end > line.size()
        || line.substr(place.begin, place.end - place.begin) == place.shown;
}

// The places of the line where a registered secret stands, [begin, end), added to `places`: each value wherever it
// stands whole, and the beginning of one that the line ends inside (its first UTL_output_filter_min_cut_secret_size
// bytes or more). A marker already in the line is no secret's place: a secret spelt inside "{redacted}" leaves it
// alone. Nor is a place that lies wholly inside one of the places of `own` in the line (UTL_filter_output).
void find_registered_secrets(
    const secret_list& secrets, std::string_view line, std::string_view own, std::vector<output_filter_place>& places)
{
    std::vector<std::pair<size_t, size_t>> markers;
    for (size_t at = line.find(redacted_marker); at != std::string_view::npos;
         at = line.find(redacted_marker, at + redacted_marker.size()))
        markers.emplace_back(at, at + redacted_marker.size());
    std::vector<std::pair<size_t, size_t>> owned; // where own stands
    if (!own.empty())
        for (size_t at = line.find(own); at != std::string_view::npos; at = line.find(own, at + 1))
            owned.emplace_back(at, at + own.size());
    const auto may_hide = [&](size_t begin, size_t end) {
        return std::none_of(markers.begin(), markers.end(), [&](const std::pair<size_t, size_t>& marker) {
            return begin < marker.second && marker.first < end;
        }) && std::none_of(owned.begin(), owned.end(), [&](const std::pair<size_t, size_t>& place) {
            return place.first <= begin && end <= place.second;
        });
    };
    for (const registered_secret& registered : secrets) {
        const std::string& secret = registered.value;
        for (size_t at = line.find(secret); at != std::string_view::npos;) {
            const size_t end = at + secret.size();
            if (!may_hide(at, end)) {
                at = line.find(secret, at + 1);
                continue;
            }
            places.push_back({ at, end, redacted_marker });
            at = line.find(secret, end);
        }
        // Whether the line ends inside the value: at a glance by its last two bytes, then by the value's first bytes
        // in the line's last secret.size() - 1 bytes.
        if (line.size() < UTL_output_filter_min_cut_secret_size
            || !registered.cut_ends[cut_key(line[line.size() - 2], line.back())])
            continue;
        const std::string_view beginning = std::string_view(secret).substr(0, UTL_output_filter_min_cut_secret_size);
        const size_t tail = line.size() - std::min(line.size(), secret.size() - 1);
        for (size_t at = line.find(beginning, tail); at != std::string_view::npos; at = line.find(beginning, at + 1)) {
            if (std::string_view(secret).starts_with(line.substr(at))) {
                if (may_hide(at, line.size()))
                    places.push_back({ at, line.size(), redacted_marker });
                break;
            }
        }
    }
}

// One line through every member and the registry, each reading it as it came; true when one of them found
// something to hide, the line then written once with every place hidden, in `out`.
bool filter_line(const output_filter_services& filter, const secret_list* secrets, std::string_view line,
    std::string_view own, std::string& out)
{
    std::vector<output_filter_place> places;
    if (filter.hide_secret_words)
        filter.hide_secret_words(line, places);
    if (filter.hide_address_credentials)
        filter.hide_address_credentials(line, places);
    if (secrets)
        find_registered_secrets(*secrets, line, own, places);
    std::erase_if(places, [&](const output_filter_place& place) { return hides_nothing(line, place); });
    if (places.empty())
        return false;
    out = UTL_output_filter_hide_places(line, std::move(places));
    return true;
}

} // namespace

std::string UTL_output_filter_hide_places(std::string_view line, std::vector<output_filter_place> places)
{
    std::erase_if(places, [&](const output_filter_place& place) { return hides_nothing(line, place); });
    std::sort(places.begin(), places.end(), [](const output_filter_place& a, const output_filter_place& b) {
        return a.begin != b.begin ? a.begin < b.begin : a.end > b.end;
    });
    std::string hidden;
    hidden.reserve(line.size());
    size_t copied = 0;
    for (size_t i = 0; i < places.size();) {
        const output_filter_place& first = places[i];
        size_t end = first.end;
        for (++i; i < places.size() && places[i].begin <= end; ++i)
            end = std::max(end, places[i].end);
        hidden.append(line.substr(copied, first.begin - copied));
        hidden.append(first.shown);
        copied = end;
    }
    hidden.append(line.substr(copied));
    return hidden;
}

void UTL_output_filter_add_secret(std::string_view value)
{
    size_t start = 0;
    while (start <= value.size()) {
        size_t end = value.find_first_of("\r\n", start);
        if (end == std::string_view::npos)
            end = value.size();
        add_one_secret(value.substr(start, end - start));
        start = end + 1;
    }
}

bool UTL_filter_output(std::string_view text, std::string& filtered, std::string_view own)
{
    const auto filter = UTL_services<output_filter_services>::get();
    const std::shared_ptr<const secret_list> held = current_secrets();
    const secret_list* secrets = held.get();
    if (!filter->hide_secret_words && !filter->hide_address_credentials && !secrets)
        return false;
    bool hid = false;
    size_t copied = 0; // the bytes of text before this are in filtered already, once something was hidden
    std::string line_out;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        // A carriage return before the line feed ends the line; it is no part of what the line says.
        size_t line_end = end;
        if (line_end > start && text[line_end - 1] == '\r')
            --line_end;
        if (line_end > start && filter_line(*filter, secrets, text.substr(start, line_end - start), own, line_out)) {
            if (!hid)
                filtered.clear();
            hid = true;
            filtered.append(text.substr(copied, start - copied));
            filtered.append(line_out);
            copied = line_end;
        }
        start = end + 1;
    }
    if (hid)
        filtered.append(text.substr(copied));
    return hid;
}

std::string UTL_filtered_output(std::string_view text)
{
    std::string filtered;
    if (UTL_filter_output(text, filtered))
        return filtered;
    return std::string(text);
}

namespace {

int filtered_vfprintf(std::string_view own, std::FILE* stream, const char* format, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    char small[512];
    const int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0)
        return n;
    std::string text;
    if (static_cast<size_t>(n) < sizeof small) {
        text.assign(small, static_cast<size_t>(n));
    } else {
        text.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(static_cast<size_t>(n));
    }
    std::string filtered;
    const std::string& shown = UTL_filter_output(text, filtered, own) ? filtered : text;
    return static_cast<int>(std::fwrite(shown.data(), 1, shown.size(), stream));
}

} // namespace

int UTL_filtered_vfprintf(std::FILE* stream, const char* format, va_list args)
{
    return filtered_vfprintf({}, stream, format, args);
}

int UTL_filtered_fprintf(std::FILE* stream, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int n = UTL_filtered_vfprintf(stream, format, args);
    va_end(args);
    return n;
}

int UTL_filtered_fprintf_own(std::string_view own, std::FILE* stream, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int n = filtered_vfprintf(own, stream, format, args);
    va_end(args);
    return n;
}
