#pragma once
// Tunables: named numbers that modules declare as static objects (settings with a default, statistics, per-frame
// counts, time measurements), registered before main under a slash-separated path on one list per kind.
//
// The owner reads and writes its value directly; the record adds the name, the kind and a way to set the value
// from outside. Registration runs during static initialisation on one thread; the lists never shrink and
// nothing walks them but inspection tools. A value may be read on another thread than the one that sets it:
// the accessors below read and write it atomically, so a reader sees the old or the new value, never a torn one.

#include <cstdint>
#include <functional>

enum tunable_kind : int32_t {
    tunable_statistic = 0, // maintained by its owner, read by others
    tunable_per_frame = 2, // a count its owner resets every frame
    tunable_time = 4, // a time measurement
    tunable_setting = 5, // a setting with a default value
};
inline constexpr int tunable_kind_count = 6;

struct tunable_var;

// Sets a tunable's value from outside (a command, an inspector).
using tunable_setter = void (*)(tunable_var& record, double value);

// Optional conversions the setters apply before storing; no registration of this program uses one.
struct tunable_transform {
    float (*to_float)(float) = nullptr;
    int32_t (*to_int)(int32_t) = nullptr;
};

struct tunable_var {
    float value = 0.0f; // the storage of a tunable that holds its own value
    int32_t kind = 0;
    tunable_var* next = nullptr; // the one registered before it, same kind
    uint32_t flags = 0; // bit 0: changed by a setter
    void* storage = nullptr; // &value, or the owner's float or int32 variable
    bool storage_is_int = false;
    const char* name = "";
    tunable_setter setter = nullptr;
    const tunable_transform* transform = nullptr;

    float get_float() const; // the value, converted when the storage is an int32
    int32_t get_int() const; // the value, truncated when the storage is a float
    bool changed() const { return (flags & 1u) != 0; }
};

// A tunable that holds its own float value, starting at default_value.
void tunable_register(
    tunable_var& record, const char* name, int32_t kind, float default_value, tunable_setter setter = nullptr);
// A tunable over an existing variable of the owner.
void tunable_bind_float(
    tunable_var& record, float* variable, const char* name, int32_t kind, tunable_setter setter = nullptr);
void tunable_bind_int(
    tunable_var& record, int32_t* variable, const char* name, int32_t kind, tunable_setter setter = nullptr);

// Setters. A float setter on an int tunable (and the reverse) does nothing; a NaN clears the flags and stores
// nothing; a value equal to the stored one leaves the changed flag alone.
void tunable_set_float(tunable_var& record, float value);
void tunable_set_int(tunable_var& record, int32_t value);

// The most recently registered record of a kind (null when none, or for a kind outside 0..5).
tunable_var* tunable_list_head(int32_t kind);

// Declares and registers a float tunable in one static object: static tunable_float s_x("a/b", 5, 15);
struct tunable_float {
    tunable_float(const char* name, int32_t kind, float default_value)
    {
        tunable_register(var, name, kind, default_value);
    }
    float get() const { return var.get_float(); }
    void set(float v) { tunable_set_float(var, v); }
    tunable_var var;
};

// Named debug actions for inspection tools.
struct debug_action_node {
    debug_action_node* next = nullptr;
    std::function<void()> action;
    const char* name = "";
};
void debug_action_register(debug_action_node& node, const char* name, std::function<void()> action);
debug_action_node* debug_action_list_head();
