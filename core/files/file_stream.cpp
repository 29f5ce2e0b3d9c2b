/*
 * Puts a temporary file between the inherited standard stream and the target: open_replacing()
 * points the stream at it, and close() or discard() settles what becomes of it. close() takes its
 * path by whether m_replacing is set, so that member is filled once the stream has really opened.
 */
#include "core/files/file_stream.h"

#include "platform/file_system.h"

namespace k_std {

ofstream::ofstream() = default;

ofstream::~ofstream() { close(); }

bool ofstream::open_replacing(const std::string& full_path, std::ios_base::openmode mode)
{
    close();
    clear();
    auto replacing = std::make_unique<platform_replacing_file>();
    if (m_private)
        replacing->set_private();
    if (replacing->open(full_path) != 0) {
        setstate(std::ios_base::failbit);
        return false;
    }
    replacing->close_descriptor();
    std::ofstream::open(replacing->temporary_path(), mode | std::ios_base::out | std::ios_base::trunc);
    if (!std::ofstream::is_open()) {
        setstate(std::ios_base::failbit);
        return false; // the temporary file goes with `replacing`
    }
    m_replacing = std::move(replacing);
    clear();
    return true;
}

void ofstream::close()
{
    if (!m_replacing) {
        if (std::ofstream::is_open())
            std::ofstream::close();
        return;
    }
    // Moving the pointer out first leaves m_replacing empty, so a second close(), such as the
    // destructor's after an explicit one, takes the plain branch and cannot commit twice.
    auto replacing = std::move(m_replacing);
    const bool written = good();
    if (std::ofstream::is_open())
        std::ofstream::close(); // flushes; a failed flush sets the fail bit
    if (!written || fail() || replacing->commit() != 0) {
        replacing->abandon();
        setstate(std::ios_base::failbit);
    }
}

void ofstream::discard()
{
    if (std::ofstream::is_open())
        std::ofstream::close();
    if (m_replacing) {
        m_replacing->abandon();
        m_replacing.reset();
    }
}

} // namespace k_std
