#include "core/gfx/gfx_object.h"

#include "core/gfx/gfx_spin_lock.h"

#include <thread>

gfx_object::gfx_object(std::string_view name)
    : m_name(name)
{
}

gfx_object::~gfx_object() = default;

bool gfx_object::on_last_release() { return true; }

bool gfx_object::try_add_reference()
{
    uint32_t count = m_references.load(std::memory_order_relaxed);
    while (count != 0) {
        if (m_references.compare_exchange_weak(count, count + 1, std::memory_order_acquire, std::memory_order_relaxed))
            return true;
    }
    return false;
}

void gfx_object::release()
{
    if (m_references.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    // The count reads zero while the object decides, so no list can hand out a new reference meanwhile.
    if (on_last_release()) {
        delete this;
        return;
    }
    // The reference goes to whoever the object handed itself to; it may release it at once on another thread,
    // so this store is the last touch of the object here.
    m_references.fetch_add(1, std::memory_order_release);
}

gfx_resource::gfx_resource(gfx_logical_device* device, std::string_view name)
    : gfx_object(name)
    , m_device(device)
{
}

gfx_resource::~gfx_resource() = default;

void gfx_spin_lock::lock()
{
    for (;;) {
        for (int tries = 0; tries < 101; ++tries) {
            if (m_word.load(std::memory_order_relaxed) == 0 && try_lock())
                return;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        std::this_thread::yield();
    }
}

namespace {

// The wait of both forms of the reader/writer lock: 101 tries with a pause, then the processor given away.
template <class Try> void rw_spin_until(Try&& attempt)
{
    for (;;) {
        for (int tries = 0; tries < 101; ++tries) {
            if (attempt())
                return;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        std::this_thread::yield();
    }
}

} // namespace

void gfx_rw_spin_lock::lock()
{
    rw_spin_until([this] { return try_lock(); });
}

void gfx_rw_spin_lock::lock_shared()
{
    rw_spin_until([this] { return try_lock_shared(); });
}
