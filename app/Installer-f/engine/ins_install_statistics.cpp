/*
 * Turns the figures of a run's last download into a report text and an analytics event. Both
 * functions collect the statistics afresh from the run, so neither depends on the other having
 * been called. The caller supplies the outcome, completeness and fatal error count, which the run
 * is not asked for.
 */
#include "app/Installer-f/engine/ins_install_statistics.h"

#include "app/Installer-f/engine/ins_analytics.h"
#include "app/Installer-f/engine/ins_install_run.h"
#include "app/Installer-f/engine/ins_pipeline.h"
#include "core/installer/installer_directory.h"

#include <cstdarg>
#include <cstdio>

namespace {

// Declared apart from its definition because GCC rejects the attribute on a definition; it lets
// the compiler check the arguments against the format.
void append_line(std::string& text, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

void append_line(std::string& text, const char* format, ...)
{
    char line[256];
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    // vsnprintf returns the untruncated length: a 300-character line yields 300, but only the 255
    // characters that fit are appended, without the newline. A negative result appends nothing.
    if (length > 0)
        text.append(line, static_cast<size_t>(length) < sizeof line ? static_cast<size_t>(length) : sizeof line - 1);
}

} // namespace

std::string ins_install_statistics_text(const ins_install_run& run, bool complete, int32_t fatal_errors)
{
    ins_download_stats stats;
    ins_collect_download_stats(run, stats);
    const installer_directory& dir = run.manifest;
    // An empty text means there is nothing to report, so callers must expect it.
    if (stats.files <= 0 || dir.source_mode == 2)
        return {};
    std::string text;
    append_line(text, "Files: %d\n", stats.files);
    append_line(text, "Chunks: %d\n", stats.archives);
    append_line(text, "Total kbytes: %f\n", static_cast<double>(stats.downloaded_kb));
    append_line(text, "DL Time: %f\n", static_cast<double>(stats.seconds));
    append_line(text, "DL Rate: %f\n", static_cast<double>(stats.mean_rate));
    append_line(text, "DL deviation: %f\n", static_cast<double>(stats.rate_deviation));
    append_line(text, "Retries: %d\n", stats.retries);
    append_line(text, "Source: %d\n", dir.source_mode);
    // The manifest names no product number of its own: the single product reads as 0.
    append_line(text, "Product: %d\n", 0);
    append_line(text, "Complete: %s\n", complete ? "yes" : "no");
    append_line(text, "Fatal Errors: %d\n", fatal_errors);
    return text;
}

void ins_record_install_event(const ins_install_run& run, bool complete, int32_t fatal_errors, int32_t install_type)
{
    // The cast also gives null when no recorder is set.
    auto* recorder = dynamic_cast<ins_analytics_recorder*>(get_analytics_recorder());
    if (!recorder)
        return;
    ins_download_stats stats;
    ins_collect_download_stats(run, stats);
    // The event must be added before its session ends; the new session then takes whatever
    // follows.
    recorder->add_install_event(stats, run.manifest, complete, fatal_errors, install_type);
    recorder->end_session();
    recorder->start_session(ins_analytics_product, ins_analytics_version, 0);
}
