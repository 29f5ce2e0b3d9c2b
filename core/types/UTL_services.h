#pragma once
// UTL_services<Record>: the one record of function objects through which a lower layer calls up into a layer
// that is built after it (the job system into the shell and the graphics device, the alert reporter into the
// dialogs, the files into the shell).
//
// Each consumer declares its record next to the code that calls through it, one record per consumer, each member
// a std::function that may be empty, declared with `{}` so that start-up and tests name only the members they
// fill ({ .park_worker = &park } leaves the rest empty without a missing-initializer warning). Until a record is
// installed get() answers an empty record, so every caller tests the member it wants and skips its step while
// that is empty. Tests install a record of their own through UTL_scoped_services, which puts the previous record
// back when it ends, so that a failing test leaves nothing installed for the next one.
//
// A record is built whole in the program's wiring (one function, first thing in main), never in library code, and
// installed once, on the main thread, before the threads that use it start. Where several layers provide
// members of one record, each offers a provider that sets its own members on the record being built (void
// shell_alert_members(alert_reporter_services&)), and the program calls every provider before the one install;
// nobody copies the installed record to change it, so no provider can lose another's members by coming first.
// Builds with CORVIDA_THREAD_CHECKS (the sanitizer and debug builds) end the process when install() runs a second
// time for the same record: the mark of a record still assembled by reinstalling it.
//
// Any thread may call get() at any time. It hands out a counted reference to an immutable record: a call that
// loaded the record keeps using it, and what its functions capture stays alive, even while another thread
// installs a new one. A new record is seen by the calls that begin after install() or the guard returned.
//
// The record sits behind a small lock rather than in a std::atomic<std::shared_ptr>: the standard library's
// atomic shared pointer reads the pointer outside its own lock, which ThreadSanitizer rightly reports.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

template <class Record> class UTL_services {
public:
    // The record installed now; an empty record before the first install. Never null.
    static std::shared_ptr<const Record> get()
    {
        slot& s = instance();
        std::lock_guard guard(s.lock);
        return s.record;
    }

    // Installs the record for the calls that begin after this one (start-up, main thread, once).
    static void install(Record record)
    {
#if defined(CORVIDA_THREAD_CHECKS) && CORVIDA_THREAD_CHECKS
        if (instance().installed.exchange(true)) {
            std::fprintf(
                stderr, "%s: a record installed twice; build it whole and install it once\n", __PRETTY_FUNCTION__);
            std::abort();
        }
#endif
        (void)exchange(std::make_shared<const Record>(std::move(record)));
    }

    // Puts a record in place and returns the one it replaced; null puts an empty record in place.
    static std::shared_ptr<const Record> exchange(std::shared_ptr<const Record> record)
    {
        if (!record)
            record = std::make_shared<const Record>();
        slot& s = instance();
        std::lock_guard guard(s.lock);
        // The caller drops the old record outside the lock: its functions' captures may do anything when they go.
        s.record.swap(record);
        return record;
    }

private:
    struct slot {
        std::mutex lock; // guards record
        std::shared_ptr<const Record> record = std::make_shared<const Record>();
        std::atomic<bool> installed { false }; // install() ran; read only by the builds with thread checks
    };

    static slot& instance()
    {
        // Never destroyed: threads that are never joined call through it while static destructors run.
        static slot* s = new slot;
        return *s;
    }
};

// Installs a record for its own lifetime and then puts back the one it replaced. Guards nest: end them in the
// reverse order of their start, as scopes do. Meant for tests and for a program that answers a question only
// while one step runs (the headless install's answers to the file-modified question).
template <class Record> class UTL_scoped_services {
public:
    explicit UTL_scoped_services(Record record)
        : m_previous(UTL_services<Record>::exchange(std::make_shared<const Record>(std::move(record))))
    {
    }
    ~UTL_scoped_services() { (void)UTL_services<Record>::exchange(std::move(m_previous)); }
    UTL_scoped_services(const UTL_scoped_services&) = delete;
    UTL_scoped_services& operator=(const UTL_scoped_services&) = delete;

private:
    std::shared_ptr<const Record> m_previous;
};
