// The clipboard's received data from any bytes, as the X11 reader gathers it: the first byte splits the rest into
// the property values an owner sent (the first one its answer, the others the parts that follow), the second
// byte is the limit (0: the reader's own 16 MiB). The text gathered never passes the limit, is every part in
// order while it fits and nothing once it does not, and what the program takes holds no NUL.
#include "platform/display/clipboard.h"
#include "tools/testing/fuzz_target.h"

#include <cstdlib>
#include <cstring>

CORVIDA_FUZZ_TARGET(clipboard)
{
    if (size < 2)
        return 0;
    const char separator = static_cast<char>(data[0]);
    const size_t limit = data[1] == 0 ? size_t { 16 } << 20 : data[1];
    const std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);

    std::string text;
    std::string expected;
    bool given_up = false;
    size_t begin = 0;
    while (!given_up) {
        const size_t end = std::min(rest.find(separator, begin), rest.size());
        const std::string_view part = rest.substr(begin, end - begin);
        if (expected.size() + part.size() <= limit) {
            expected += part;
            if (!clipboard_add_received(text, part, limit) || text != expected)
                std::abort();
        } else {
            if (clipboard_add_received(text, part, limit) || !text.empty())
                std::abort();
            given_up = true;
        }
        if (end == rest.size())
            break;
        begin = end + 1;
    }
    if (given_up)
        return 0;
    const std::string received = text;
    const bool taken = clipboard_received_text(text);
    if (taken != !text.empty() || text.find('\0') != std::string::npos || received.compare(0, text.size(), text) != 0
        || (text.size() < received.size() && received[text.size()] != '\0'))
        std::abort();
    return 0;
}
