#include "platform/threads.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

struct platform_thread {
    pthread_t thread {};
    platform_thread_routine routine = nullptr;
    void* parameter = nullptr;
    std::atomic<uint32_t> id { 0 };
    uint32_t exit_code = 0;
};

namespace {

void* thread_entry(void* raw)
{
    auto* t = static_cast<platform_thread*>(raw);
    t->id.store(platform_current_thread_id());
    t->id.notify_all();
    // The exit code goes back through the record; the join reads it after the thread has ended.
    t->exit_code = t->routine(t->parameter);
    return nullptr;
}

}

platform_thread* platform_thread_create(
    platform_thread_routine routine, void* parameter, uint32_t* thread_id, int* error)
{
    if (thread_id)
        *thread_id = 0;
    auto* t = new platform_thread;
    t->routine = routine;
    t->parameter = parameter;
    const int rc = pthread_create(&t->thread, nullptr, thread_entry, t);
    if (rc != 0) {
        delete t;
        if (error)
            *error = rc;
        return nullptr;
    }
    if (error)
        *error = 0;
    // Callers compare this id with platform_current_thread_id() on the new thread, so it has to be the kernel's
    // id, which only the new thread can read: wait the few microseconds until it has published it.
    t->id.wait(0);
    if (thread_id)
        *thread_id = t->id.load();
    return t;
}

bool platform_thread_join(platform_thread* thread, uint32_t* exit_code, int* error)
{
    if (exit_code)
        *exit_code = 0;
    if (!thread) {
        if (error)
            *error = EINVAL;
        return false;
    }
    const int rc = pthread_join(thread->thread, nullptr);
    if (rc == 0 && exit_code)
        *exit_code = thread->exit_code;
    delete thread;
    if (error)
        *error = rc;
    return rc == 0;
}

uint32_t platform_current_thread_id() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

std::string_view platform_utf8_prefix(std::string_view text, size_t max_bytes)
{
    if (text.size() <= max_bytes)
        return text;
    size_t cut = max_bytes;
    // Step back over continuation bytes (10xxxxxx) to the lead byte of the character that would be split.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return text.substr(0, cut);
}

void platform_set_thread_name(std::string_view utf8_name)
{
    // The main thread's id is the process's: renaming it would rename the process.
    if (static_cast<pid_t>(syscall(SYS_gettid)) == getpid())
        return;
    const std::string cut(platform_utf8_prefix(utf8_name, 15));
    pthread_setname_np(pthread_self(), cut.c_str());
}

std::string platform_get_thread_name()
{
    char name[64] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0)
        return {};
    return name;
}

void platform_sleep_ms(int ms)
{
    if (ms <= 0)
        return;
    timespec left { ms / 1000, static_cast<long>(ms % 1000) * 1000000L };
    // A signal handler may end the sleep early; sleep the rest.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) { }
}

int platform_processor_count()
{
    // The C library reads the online list from sysfs at every call; the run sizes its threads by the first answer.
    static const int count = [] {
        const long n = sysconf(_SC_NPROCESSORS_ONLN);
        return n > 0 ? static_cast<int>(n) : 1;
    }();
    return count;
}

bool platform_tls_alloc(uint32_t* index)
{
    pthread_key_t key;
    if (pthread_key_create(&key, nullptr) != 0)
        return false;
    *index = static_cast<uint32_t>(key);
    return true;
}

void* platform_tls_get(uint32_t index) { return pthread_getspecific(static_cast<pthread_key_t>(index)); }

void platform_tls_set(uint32_t index, void* value) { pthread_setspecific(static_cast<pthread_key_t>(index), value); }

int platform_thread_raise_priority(platform_thread* thread)
{
    if (!thread)
        return EINVAL;
    const id_t tid = static_cast<id_t>(thread->id.load());
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, tid);
    if (current == -1 && errno != 0)
        return errno;
    if (setpriority(PRIO_PROCESS, tid, current - 1) != 0) {
        // Lowering a nice value without the privilege fails with EACCES; callers know it as EPERM.
        return errno == EACCES ? EPERM : errno;
    }
    return 0;
}

int platform_thread_set_affinity(platform_thread* thread, uint64_t mask)
{
    if (!thread || mask == 0)
        return EINVAL;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int p = 0; p < 64; ++p)
        if (mask & (uint64_t(1) << p))
            CPU_SET(p, &set);
    return pthread_setaffinity_np(thread->thread, sizeof set, &set);
}

int platform_thread_get_affinity(platform_thread* thread, uint64_t* mask)
{
    if (!thread || !mask)
        return EINVAL;
    cpu_set_t set;
    CPU_ZERO(&set);
    const int rc = pthread_getaffinity_np(thread->thread, sizeof set, &set);
    if (rc != 0)
        return rc;
    *mask = 0;
    for (int p = 0; p < 64; ++p)
        if (CPU_ISSET(p, &set))
            *mask |= uint64_t(1) << p;
    return 0;
}

int platform_set_current_thread_affinity(uint64_t mask, uint64_t* previous)
{
    if (mask == 0)
        return EINVAL;
    cpu_set_t set;
    if (previous) {
        CPU_ZERO(&set);
        const int rc = pthread_getaffinity_np(pthread_self(), sizeof set, &set);
        if (rc != 0)
            return rc;
        *previous = 0;
        for (int p = 0; p < 64; ++p)
            if (CPU_ISSET(p, &set))
                *previous |= uint64_t(1) << p;
    }
    CPU_ZERO(&set);
    for (int p = 0; p < 64; ++p)
        if (mask & (uint64_t(1) << p))
            CPU_SET(p, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

int platform_thread_get_nice(platform_thread* thread, int* nice_value)
{
    if (!thread || !nice_value)
        return EINVAL;
    errno = 0;
    const int value = getpriority(PRIO_PROCESS, static_cast<id_t>(thread->id.load()));
    if (value == -1 && errno != 0)
        return errno;
    *nice_value = value;
    return 0;
}
