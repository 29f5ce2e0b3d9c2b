// The libcurl functions the programs call, each forwarding to libcurl opened on the first call (see
// curl_library.h). The type-checking macros of <curl/curl.h> would stand in for the definitions' names here.
#define CURL_DISABLE_TYPECHECK 1
#include "platform/curl_library/curl_library.h"

#include <atomic>
#include <cstdarg>
#include <curl/curl.h>
#include <dlfcn.h>
#include <mutex>
#include <string>

namespace {

// The name with its ABI number, which the runtime library carries; without a slash, dlopen looks
// it up in the loader's search path.
constexpr const char* library_name = "libcurl.so.4";

// The record ends in one of two states: open with every pointer set, or not open with every
// pointer null and both texts filled. Forwarders therefore test open alone and never a single
// pointer.
struct curl_entries {
    bool open = false;
    std::string failure; // why the library could not be opened
    std::string failure_text; // what curl_easy_strerror answers then
    // decltype takes the signature from the curl header without using the function, so each
    // pointer follows its declaration and nothing has to be linked.
    decltype(&curl_global_init) global_init = nullptr;
    decltype(&curl_easy_init) easy_init = nullptr;
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&curl_easy_perform) easy_perform = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_easy_strerror) easy_strerror = nullptr;
    decltype(&curl_multi_init) multi_init = nullptr;
    decltype(&curl_multi_add_handle) multi_add_handle = nullptr;
    decltype(&curl_multi_remove_handle) multi_remove_handle = nullptr;
    decltype(&curl_multi_perform) multi_perform = nullptr;
    decltype(&curl_multi_poll) multi_poll = nullptr;
    decltype(&curl_multi_wakeup) multi_wakeup = nullptr;
    decltype(&curl_multi_info_read) multi_info_read = nullptr;
    decltype(&curl_multi_strerror) multi_strerror = nullptr;
    decltype(&curl_multi_cleanup) multi_cleanup = nullptr;
    decltype(&curl_slist_append) slist_append = nullptr;
    decltype(&curl_slist_free_all) slist_free_all = nullptr;
};

std::once_flag s_open_once;
curl_entries s_entries; // written once under s_open_once, read only after it
std::atomic<bool> s_opened { false }; // set once libcurl is open and initialised

// F comes from the field passed in, so the symbol is cast to that field's own type. A miss does
// not stop the search; missing keeps the first absent name for the message.
template <class F> bool find(void* library, const char* name, F& entry, std::string& missing)
{
    entry = reinterpret_cast<F>(dlsym(library, name));
    if (!entry && missing.empty())
        missing = name;
    return entry != nullptr;
}

// Once, on the thread of the first call. The library is never closed, not even when it proves unusable: libcurl
// and the libraries it brought may have registered handlers and threads that point into them.
void open_library(curl_entries& e)
{
    // Local: the names stay libcurl's own and never stand in for these forwarders.
    void* library = dlopen(library_name, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        // dlerror may return null, and its text belongs to the loader, so it is copied into a
        // string at once.
        const char* text = dlerror();
        e.failure = text ? text : std::string(library_name) + ": cannot be opened";
    } else {
        std::string missing;
        find(library, "curl_global_init", e.global_init, missing);
        find(library, "curl_easy_init", e.easy_init, missing);
        find(library, "curl_easy_setopt", e.easy_setopt, missing);
        find(library, "curl_easy_getinfo", e.easy_getinfo, missing);
        find(library, "curl_easy_perform", e.easy_perform, missing);
        find(library, "curl_easy_cleanup", e.easy_cleanup, missing);
        find(library, "curl_easy_strerror", e.easy_strerror, missing);
        find(library, "curl_multi_init", e.multi_init, missing);
        find(library, "curl_multi_add_handle", e.multi_add_handle, missing);
        find(library, "curl_multi_remove_handle", e.multi_remove_handle, missing);
        find(library, "curl_multi_perform", e.multi_perform, missing);
        find(library, "curl_multi_poll", e.multi_poll, missing);
        find(library, "curl_multi_wakeup", e.multi_wakeup, missing);
        find(library, "curl_multi_info_read", e.multi_info_read, missing);
        find(library, "curl_multi_strerror", e.multi_strerror, missing);
        find(library, "curl_multi_cleanup", e.multi_cleanup, missing);
        find(library, "curl_slist_append", e.slist_append, missing);
        find(library, "curl_slist_free_all", e.slist_free_all, missing);
        if (!missing.empty()) {
            // One absent function makes the whole library count as unusable. The reset clears the
            // pointers already found, so no half-filled table remains, and the failure is set
            // after it because the reset would wipe it.
            e = curl_entries {};
            e.failure = std::string(library_name) + " has no " + missing;
        } else if (const CURLcode initialised = e.global_init(CURL_GLOBAL_ALL); initialised != CURLE_OK) {
            // Built before the reset below, which would clear the easy_strerror pointer that this
            // line calls.
            const std::string failure
                = std::string(library_name) + " did not initialise: " + e.easy_strerror(initialised);
            e = curl_entries {};
            e.failure = failure;
        } else {
            e.open = true;
            // Stored after global_init has succeeded, so a thread that sees true through the
            // acquire load also sees an initialised library.
            s_opened.store(true, std::memory_order_release);
            return;
        }
    }
    // Every failing path ends here. The text is built once and kept because curl_easy_strerror
    // returns a bare pointer into it, for example "libcurl could not be opened (libcurl.so.4 has
    // no curl_multi_poll)".
    e.failure_text = "libcurl could not be opened (" + e.failure + ")";
}

// Each forwarder starts here. Threads that arrive during the first call wait until the table is
// complete, then read it without a lock. A failure is a normal return for call_once, so it is not
// retried: a library missing at the first call stays missing for the life of the process.
const curl_entries& entries()
{
    std::call_once(s_open_once, [] { open_library(s_entries); });
    return s_entries;
}

} // namespace

// Reads the flag and not entries(), which would open the library. The answer is also false while
// another thread is still opening it and after a failed attempt.
bool curl_library_is_open() { return s_opened.load(std::memory_order_acquire); }

bool curl_library_open(std::string* reason)
{
    const curl_entries& e = entries();
    // The reason is written only on failure; on success the caller's string keeps what it held.
    if (!e.open && reason)
        *reason = e.failure;
    return e.open;
}

// ---- libcurl's functions ----

CURLcode curl_global_init(long flags)
{
    // libcurl counts its initialisations, so a program's own call adds to the one open_library has
    // already made.
    const curl_entries& e = entries();
    return e.open ? e.global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init()
{
    const curl_entries& e = entries();
    // Null is also libcurl's own answer when it cannot create a handle, so callers need a single
    // check.
    return e.open ? e.easy_init() : nullptr;
}

// A variable argument list cannot be passed on as it is, so the one value is fetched with its real
// type and handed over again. Callers must pass exactly that type: a long option needs 1L, not 1.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...)
{
    const curl_entries& e = entries();
    if (!e.open)
        return CURLE_FAILED_INIT;
    // The option's number says the type of its one value, as libcurl reads it.
    va_list arguments;
    va_start(arguments, option);
    CURLcode result = CURLE_BAD_FUNCTION_ARGUMENT;
    // Option numbers are grouped by type in steps of 10000, so the tests must run in ascending
    // order. CURLOPT_NOPROGRESS (43) is a long, CURLOPT_URL (10002) an object pointer,
    // CURLOPT_WRITEFUNCTION (20011) a function and CURLOPT_RESUME_FROM_LARGE (30116) a curl_off_t.
    if (option < CURLOPTTYPE_OBJECTPOINT)
        result = e.easy_setopt(handle, option, va_arg(arguments, long));
    else if (option < CURLOPTTYPE_FUNCTIONPOINT)
        result = e.easy_setopt(handle, option, va_arg(arguments, void*));
    else if (option < CURLOPTTYPE_OFF_T)
        result = e.easy_setopt(handle, option, va_arg(arguments, void (*)()));
    else if (option < CURLOPTTYPE_BLOB)
        result = e.easy_setopt(handle, option, va_arg(arguments, curl_off_t));
    else
        result = e.easy_setopt(handle, option, va_arg(arguments, void*));
    // No branch returns early, since va_end has to run for every va_start.
    va_end(arguments);
    return result;
}

CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...)
{
    const curl_entries& e = entries();
    if (!e.open)
        return CURLE_FAILED_INIT;
    // Every item is answered through one pointer.
    va_list arguments;
    va_start(arguments, info);
    // The pointer is passed on without being looked at; the item decides which type libcurl writes
    // through it.
    void* answer = va_arg(arguments, void*);
    va_end(arguments);
    return e.easy_getinfo(handle, info, answer);
}

CURLcode curl_easy_perform(CURL* handle)
{
    const curl_entries& e = entries();
    return e.open ? e.easy_perform(handle) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* handle)
{
    const curl_entries& e = entries();
    // Without the library there is nothing to release, as curl_easy_init gave out only null.
    if (e.open)
        e.easy_cleanup(handle);
}

const char* curl_easy_strerror(CURLcode code)
{
    const curl_entries& e = entries();
    // When the library is not open, the code is ignored and even CURLE_OK gets the failure text.
    // The pointer stays valid because the record is static and no longer changes.
    return e.open ? e.easy_strerror(code) : e.failure_text.c_str();
}

CURLM* curl_multi_init()
{
    const curl_entries& e = entries();
    return e.open ? e.multi_init() : nullptr;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle)
{
    const curl_entries& e = entries();
    // The multi codes have no counterpart to CURLE_FAILED_INIT; a bad handle fits because
    // curl_multi_init returned null.
    return e.open ? e.multi_add_handle(multi, handle) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle)
{
    const curl_entries& e = entries();
    return e.open ? e.multi_remove_handle(multi, handle) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running)
{
    const curl_entries& e = entries();
    // On failure running is not written, so the caller must look at the code before using it.
    return e.open ? e.multi_perform(multi, running) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(
    CURLM* multi, struct curl_waitfd extra_fds[], unsigned int extra_count, int timeout_ms, int* ready)
{
    const curl_entries& e = entries();
    // On failure this returns at once without waiting for timeout_ms, so a loop that ignores the
    // code would spin.
    return e.open ? e.multi_poll(multi, extra_fds, extra_count, timeout_ms, ready) : CURLM_BAD_HANDLE;
}

// Meant to be called while another thread sits in curl_multi_poll; the forwarders share only the
// finished table, so neither blocks the other here.
CURLMcode curl_multi_wakeup(CURLM* multi)
{
    const curl_entries& e = entries();
    return e.open ? e.multi_wakeup(multi) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left)
{
    const curl_entries& e = entries();
    // Null also means that no message is waiting, so a loop that drains messages simply ends; left
    // is then not written.
    return e.open ? e.multi_info_read(multi, left) : nullptr;
}

const char* curl_multi_strerror(CURLMcode code)
{
    const curl_entries& e = entries();
    return e.open ? e.multi_strerror(code) : e.failure_text.c_str();
}

CURLMcode curl_multi_cleanup(CURLM* multi)
{
    const curl_entries& e = entries();
    return e.open ? e.multi_cleanup(multi) : CURLM_BAD_HANDLE;
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text)
{
    const curl_entries& e = entries();
    // Null reports failure, as in libcurl, which leaves the old list intact; a caller that must
    // free it has to keep the old pointer.
    return e.open ? e.slist_append(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list)
{
    const curl_entries& e = entries();
    if (e.open)
        e.slist_free_all(list);
}
