#include "core/ui/monitor_modes.h"

#include "core/debug/debug_log.h"
#include "core/types/command_line_options.h"
#include "core/types/translate.h"
#include "core/ui/window_placement.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

// The rates a monitor is offered at; 0 is the driver's default rate.
constexpr int offered_rates[] = { 0, 60, 70, 72, 75, 80, 85, 90, 100, 120, 140, 144 };

// The presets of "--monitor_bounds": left, top, width, height per monitor.
const std::vector<int> monitor_bound_presets[] = {
    { 0, 0, 3840, 2160, 3840, 0, 1920, 1080, 5760, 0, 1440, 2560 },
    { 0, 0, 1920, 1080 },
    { 0, 0, 3840, 2160, 3840, 0, 1920, 1080, 5760, 500, 320, 256, 6080, 0, 1440, 2560 },
    { 0, 0, 3840, 2160, 3840, 0, 1920, 1080, 5760, 0, 3840, 2160 },
    { 0, 0, 1920, 1080, 1920, 0, 1920, 1080, 3840, 0, 1920, 1080, 5760, 0, 1920, 1080, 7680, 0, 1920, 1080, 9600, 0,
        1920, 1080 },
    { 0, 0, 3840, 2160, 3840, 0, 1024, 720 },
    { 0, 0, 3840, 2160, 3840, 0, 640, 480, 3840, 480, 640, 480 },
    { 0, 0, 3840, 2160, 3840, 0, 640, 480, 3840, 480, 640, 480, 0, 2160, 5440, 480 },
    { 0, 0, 1200, 720, 50, 720, 1024, 720 },
};

// The leading integer of a piece, as the C library reads one: blanks, a sign, digits; none gives 0. A number
// beyond int's range stops at its limit rather than wrapping.
int leading_integer(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = std::min<long long>(value * 10 + (text[i] - '0'), static_cast<long long>(INT_MAX) + 1);
    if (negative)
        value = -value;
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

} // namespace

void add_monitor_mode(int width, int height, int bpp, int refresh, void* mode_list)
{
    auto* list = static_cast<std::vector<monitor_res_struct>*>(mode_list);
    if (!list)
        return;
    char name[64];
    if (refresh < 2)
        std::snprintf(name, sizeof name, "%d\xC3\x97%d", width, height);
    else
        std::snprintf(name, sizeof name, "%d\xC3\x97%d (%d hz)", width, height, refresh);
    if (width < 800 || height < 720 || bpp != 32)
        return;
    if (std::find(std::begin(offered_rates), std::end(offered_rates), refresh) == std::end(offered_rates))
        return;
    if (std::any_of(list->begin(), list->end(), [&](const monitor_res_struct& m) { return m.name == name; }))
        return;
    monitor_res_struct mode;
    mode.width = width;
    mode.height = height;
    mode.bpp = bpp;
    mode.refresh = refresh;
    mode.name = name;
    list->push_back(std::move(mode));
}

std::vector<monitor_res_struct> get_monitor_modes(int monitor)
{
    std::vector<monitor_res_struct> list(1);
    list.front().name = translate_string("Default Monitor Settings");
    enumerate_monitor_modes(monitor, add_monitor_mode, &list);
    return list;
}

void attempt_restore_custom_screen_res(const corvida_window_prefs& record, int monitor)
{
    int width = -1;
    int height = -1;
    get_monitor_bounds(record.m_monitor, nullptr, nullptr, &width, &height, nullptr, nullptr);
    if (record.m_is_fullscreen != wmgr_mode_fullscreen
        || (width == record.m_x_res_full && height == record.m_y_res_full))
        return;

    const std::vector<monitor_res_struct> modes = get_monitor_modes(record.m_monitor);
    const monitor_res_struct* taken = nullptr;
    for (const monitor_res_struct& mode : modes) {
        if (mode.width != record.m_x_res_full || mode.height != record.m_y_res_full)
            continue;
        if (mode.refresh == record.m_refresh_rate && mode.bpp == record.m_bpp) {
            taken = &mode;
            break;
        }
        if (!taken)
            taken = &mode;
    }

    if (taken) {
        if (!set_monitor_mode(monitor, taken->width, taken->height, taken->bpp, taken->refresh))
            debug_log_printf(1, "WMG",
                "Monitor %d would switch to %dx%d @ %d Hz, %d-bit; changing display modes is not available here, "
                "so it keeps its current mode.",
                monitor, taken->width, taken->height, taken->refresh, taken->bpp);
        return;
    }

    debug_log_printf(3, "PRF",
        "Failed to restore custom screen resolution. Monitor %d does not appear to support a resolution of %dx%d.",
        record.m_monitor, record.m_x_res_full, record.m_y_res_full);
    const std::vector<monitor_res_struct> known = get_monitor_modes(record.m_monitor);
    if (known.size() > 1) {
        debug_log_printf(1, "WMG", "Known modes are:");
        for (const monitor_res_struct& mode : known)
            debug_log_printf(1, "WMG", "\t%dx%d @ %d Hz, %d-bit", mode.width, mode.height, mode.refresh, mode.bpp);
    } else {
        debug_log_printf(3, "WMG", "No known monitor modes!");
    }
}

bool parse_monitor_bounds_option(std::string_view value, std::vector<int>& values)
{
    values.clear();
    std::vector<std::string_view> pieces;
    while (!value.empty()) {
        const size_t comma = value.find(',');
        const std::string_view piece = value.substr(0, comma);
        if (!piece.empty())
            pieces.push_back(piece);
        if (comma == std::string_view::npos)
            break;
        value.remove_prefix(comma + 1);
    }
    if (pieces.size() == 1) {
        const int preset = leading_integer(pieces.front());
        if (preset >= 0 && preset < static_cast<int>(std::size(monitor_bound_presets)))
            values = monitor_bound_presets[preset];
        return true;
    }
    if (pieces.size() % 4 != 0)
        return false;
    for (std::string_view piece : pieces)
        values.push_back(leading_integer(piece));
    return true;
}

void apply_monitor_bounds_option(const command_line_options& options)
{
    if (!options.has_option("--monitor_bounds"))
        return;
    std::vector<int> values;
    if (!parse_monitor_bounds_option(options.get_value("--monitor_bounds"), values)) {
        std::fputs(monitor_bounds_error_text, stderr);
        std::fflush(stderr);
        debug_log_flush_all();
        // Start-up may already run threads of its own (the command line); static destructors must not race them.
        std::_Exit(1);
    }
    set_monitor_bounds_override(static_cast<int>(values.size() / 4), values.data());
}
