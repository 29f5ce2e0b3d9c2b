#pragma once
// Shared pieces of the engine's tests: a manifest filled for one test (the process-wide installer_directory, put
// back at the end) with the install run and session that work on it, the log read back from its file, and queue helpers
// that never hang a failing test.

#include "app/Installer-f/engine/UTL_fifo.h"
#include "app/Installer-f/engine/ins_install_run.h"
#include "core/installer/ins_session.h"
#include "core/installer/installer_directory.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct test_manifest_file {
    std::string path;
    std::string content; // what the manifest's signature and sizes describe
    int32_t packing = ins_packing_raw;
};

// One group per file, selected build 1, signature = MD5 of the content, sizes from the content (a zipped
// folder's files share its download size as the build fixture does). The run's session installs into
// install_folder, for the target system 2 from the network, with the default scope; a test changes it where it
// needs another. The run works on the process-wide manifest and stops what still runs before it is put back.
class manifest_scope {
public:
    manifest_scope(const std::vector<test_manifest_file>& files, const std::string& install_folder);
    ~manifest_scope();
    manifest_scope(const manifest_scope&) = delete;
    manifest_scope& operator=(const manifest_scope&) = delete;

    ins_file_record& record(int32_t index);

    ins_session& session() { return m_run.session; }
    ins_install_run& run() { return m_run; }
    const std::string& install_folder() const { return m_run.session.install_folder; }

private:
    ins_install_run m_run;
};

// A session for an install into install_folder from the network, as the flow makes one, without reading the
// program-wide choices.
ins_session test_session(const std::string& install_folder);

// The debug log written into a folder of the test's own, from construction to destruction.
class log_scope {
public:
    log_scope();
    ~log_scope();
    log_scope(const log_scope&) = delete;
    log_scope& operator=(const log_scope&) = delete;
    std::string text() const;

private:
    std::string m_folder;
};

std::string md5_of(const std::string& bytes);
std::string to_text(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> to_bytes(const std::string& text);

// A zip made with minizip; entries are {name, data}, deflated.
std::vector<uint8_t> zip_bytes(const std::vector<std::pair<std::string, std::string>>& entries);

// Pops the next item, waiting for it as long as the stage takes (a large entry under a sanitizer on a busy machine
// takes long; a stage that never delivers is caught by the test runner's time-out). With a time-out of 0, null
// means nothing is there now.
template <class T> std::unique_ptr<T> pop_or_null(UTL_fifo<T>& queue, int32_t timeout_ms = light_semaphore_infinite)
{
    std::unique_ptr<T> item;
    queue.pop(item, timeout_ms);
    return item;
}

inline constexpr int32_t err_cancelled_code = 0x40000069;
