/*
 * Keeps the tunable records and debug actions on intrusive linked lists and gives typed access to
 * the values. Registering or binding fills in a record and pushes it on the front of its kind's
 * list. An outside change enters through record.setter, by default one of the two wrappers here,
 * and reaches tunable_set_float or tunable_set_int, which convert, compare, flag and store. The
 * lists hold the callers' own objects by address, so these must outlive every walk.
 */
#include "core/debug/tunables.h"

#include <atomic>
#include <cmath>

namespace {

// Zero-initialised before any dynamic initialiser runs, so registrations from other files' static objects may
// come in any order.
tunable_var* s_heads[tunable_kind_count];
debug_action_node* s_action_head;

// atomic_ref lets the owner keep a plain variable while other threads read it whole. Relaxed order
// promises nothing about other data written around the same time.
float load_float(void* p) { return std::atomic_ref<float>(*static_cast<float*>(p)).load(std::memory_order_relaxed); }
int32_t load_int(void* p)
{
    return std::atomic_ref<int32_t>(*static_cast<int32_t*>(p)).load(std::memory_order_relaxed);
}

void default_float_setter(tunable_var& record, double value) { tunable_set_float(record, static_cast<float>(value)); }

// The cast drops the fraction, so 12.9 is stored as 12.
void default_int_setter(tunable_var& record, double value) { tunable_set_int(record, static_cast<int32_t>(value)); }

// All kinds are searched, since a record has a single next pointer and can be on one list only. A
// record already listed keeps its old kind and place, even when registered under another kind.
void push(tunable_var& record, int32_t kind)
{
    // A record registered a second time would point at itself through the list and hang every walker: it stays
    // where it is.
    for (int k = 0; k < tunable_kind_count; ++k)
        for (tunable_var* t = s_heads[k]; t; t = t->next)
            if (t == &record)
                return;
    record.kind = kind;
    // A kind out of range is still recorded, but the record is on no list; its value and setters
    // work as usual.
    if (kind < 0 || kind >= tunable_kind_count) {
        record.next = nullptr;
        return;
    }
    record.next = s_heads[kind];
    s_heads[kind] = &record;
}

}

float tunable_var::get_float() const
{
    if (!storage)
        return 0.0f;
    // A float holds whole numbers exactly up to 16,777,216; a larger int32 may come back rounded.
    return storage_is_int ? static_cast<float>(load_int(storage)) : load_float(storage);
}

int32_t tunable_var::get_int() const
{
    if (!storage)
        return 0;
    return storage_is_int ? load_int(storage) : static_cast<int32_t>(load_float(storage));
}

void tunable_register(tunable_var& record, const char* name, int32_t kind, float default_value, tunable_setter setter)
{
    record.value = default_value;
    // The storage points into the record itself, so a registered record must not be copied or
    // moved.
    record.storage = &record.value;
    record.storage_is_int = false;
    record.name = name ? name : "";
    record.setter = setter ? setter : default_float_setter;
    record.transform = nullptr;
    push(record, kind);
}

void tunable_bind_float(tunable_var& record, float* variable, const char* name, int32_t kind, tunable_setter setter)
{
    // The variable is not written here: its current value stands, and it must live as long as the
    // record is used.
    record.storage = variable;
    record.storage_is_int = false;
    record.name = name ? name : "";
    record.setter = setter ? setter : default_float_setter;
    push(record, kind);
}

void tunable_bind_int(tunable_var& record, int32_t* variable, const char* name, int32_t kind, tunable_setter setter)
{
    record.storage = variable;
    record.storage_is_int = true;
    record.name = name ? name : "";
    record.setter = setter ? setter : default_int_setter;
    push(record, kind);
}

void tunable_set_float(tunable_var& record, float value)
{
    // Storage of the other type is refused because its bytes would be read and written as the
    // wrong kind of number.
    if (record.storage_is_int || !record.storage)
        return;
    if (std::isnan(value)) {
        // ~3u clears bits 0 and 1 and keeps the rest. The NaN test comes before the transform,
        // which therefore never sees one.
        std::atomic_ref<uint32_t>(record.flags).fetch_and(~3u, std::memory_order_relaxed);
        return;
    }
    if (record.transform && record.transform->to_float)
        value = record.transform->to_float(value);
    std::atomic_ref<float> stored(*static_cast<float*>(record.storage));
    const float old = stored.load(std::memory_order_relaxed);
    // The comparison uses the transformed value, so an input that the transform maps to the stored
    // number does not count as a change.
    if (value != old || std::isnan(old)) {
        std::atomic_ref<uint32_t>(record.flags).fetch_or(1u, std::memory_order_relaxed);
        stored.store(value, std::memory_order_relaxed);
    }
}

void tunable_set_int(tunable_var& record, int32_t value)
{
    if (!record.storage_is_int || !record.storage)
        return;
    if (record.transform && record.transform->to_int)
        value = record.transform->to_int(value);
    std::atomic_ref<int32_t> stored(*static_cast<int32_t*>(record.storage));
    if (value != stored.load(std::memory_order_relaxed)) {
        std::atomic_ref<uint32_t>(record.flags).fetch_or(1u, std::memory_order_relaxed);
        stored.store(value, std::memory_order_relaxed);
    }
}

tunable_var* tunable_list_head(int32_t kind)
{
    return kind >= 0 && kind < tunable_kind_count ? s_heads[kind] : nullptr;
}

void debug_action_register(debug_action_node& node, const char* name, std::function<void()> action)
{
    // Name and action are replaced before the search, so registering a listed node again updates
    // it in place.
    node.name = name ? name : "";
    node.action = std::move(action);
    for (debug_action_node* n = s_action_head; n; n = n->next)
        if (n == &node)
            return;
    node.next = s_action_head;
    s_action_head = &node;
}

debug_action_node* debug_action_list_head() { return s_action_head; }
