#pragma once
// Two-way bindings: one object ties a program variable (or a getter) to any number of widgets, as a number
// (gui_controls_provider: check boxes, sliders, progress bars, decorator visibility) and as text
// (gui_text_provider: labels and edit fields) at once. Widgets call it with their id, which it ignores. A change
// through a widget writes the variable and calls the change callback; a change made by other means reaches the
// listeners from the owning controller's update pass, which polls has_changed every frame while its tree shows.
//
// Screens make bindings through the controller's bind_ operations (gui_widget_controller.h), which own them.
// The variables, getters and callbacks a binding refers to must outlive it. Main thread only.

#include "core/GUI/gui_providers.h"
#include "core/GUI/gui_widget_controller.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

// Where a binding reads a value, a limit or its enabled state: nothing, a writable variable, a read-only
// variable, a getter or a constant. Reading gives the type's zero (false, 0, empty text) for nothing, a null
// variable or an empty getter.
template <class T> class gui_binding_source {
public:
    gui_binding_source() = default;
    static gui_binding_source variable(T* pointer)
    {
        return gui_binding_source(source(std::in_place_index<1>, pointer));
    }
    static gui_binding_source read_only(const T* pointer)
    {
        return gui_binding_source(source(std::in_place_index<2>, pointer));
    }
    static gui_binding_source getter(std::function<T()> function)
    {
        return gui_binding_source(source(std::in_place_index<3>, std::move(function)));
    }
    static gui_binding_source constant(T value)
    {
        return gui_binding_source(source(std::in_place_index<4>, std::move(value)));
    }

    T read() const
    {
        switch (m_source.index()) {
        case 1:
            return std::get<1>(m_source) ? *std::get<1>(m_source) : T {};
        case 2:
            return std::get<2>(m_source) ? *std::get<2>(m_source) : T {};
        case 3:
            return std::get<3>(m_source) ? std::get<3>(m_source)() : T {};
        case 4:
            return std::get<4>(m_source);
        default:
            return T {};
        }
    }
    // A variable that is not null, a getter that is set, any constant.
    bool has_value() const
    {
        switch (m_source.index()) {
        case 1:
            return std::get<1>(m_source) != nullptr;
        case 2:
            return std::get<2>(m_source) != nullptr;
        case 3:
            return static_cast<bool>(std::get<3>(m_source));
        case 4:
            return true;
        default:
            return false;
        }
    }
    // Only a writable variable that is not null.
    bool can_write() const { return m_source.index() == 1 && std::get<1>(m_source) != nullptr; }
    void write(const T& value) const
    {
        if (can_write())
            *std::get<1>(m_source) = value;
    }

private:
    using source = std::variant<std::monostate, T*, const T*, std::function<T()>, T>;
    explicit gui_binding_source(source s)
        : m_source(std::move(s))
    {
    }
    source m_source;
};

// Both provider interfaces over one value; listeners of either interface share one list (the postcards the
// controller sends when has_changed answers true).
class abstract_2_way_binding_provider : public gui_owned_binding,
                                        public gui_controls_provider,
                                        public gui_text_provider {
public:
    explicit abstract_2_way_binding_provider(gui_widget_controller* controller)
        : m_controller(controller)
    {
    }

    // ---- gui_controls_provider: a continuous range of nothing by default ----
    void get_range(int32_t id, float& minimum, float& maximum) override;
    float get_value(int32_t id) override;
    void set_value(int32_t id, float value) override;
    bool is_enabled(int32_t id) override;
    void begin_change(int32_t id) override { (void)id; }
    void end_change(int32_t id) override { (void)id; }
    float get_step(int32_t id) override;
    void get_detents(int32_t id, std::vector<float>& out) override;

    // ---- gui_text_provider ----
    void get_text(int32_t id, std::string& out) override;
    bool set_text(int32_t id, const std::string& text) override;
    bool can_edit(int32_t id) override;

    // Both interfaces: appends a copy of the postcard (dropping those whose listener is gone); the id is ignored.
    void add_change_listener(int32_t id, const UTL_postcard& postcard) override;

    gui_widget_controller* controller() const { return m_controller; }

private:
    gui_widget_controller* m_controller = nullptr; // not owned: the owner
};

// A yes or no that a widget may ask for as such (the bool binding's value).
class predicate_binding_provider {
public:
    virtual ~predicate_binding_provider() = default;
    virtual bool get_predicate() = 0;
};

class bool_2_way_binding_provider : public predicate_binding_provider, public abstract_2_way_binding_provider {
public:
    bool_2_way_binding_provider(gui_widget_controller* controller, gui_binding_source<bool> value,
        std::function<void(bool)> on_change, gui_binding_source<bool> enabled);

    bool get_predicate() override;
    void get_range(int32_t id, float& minimum, float& maximum) override;
    float get_value(int32_t id) override;
    // Not 0 is true.
    void set_value(int32_t id, float value) override;
    bool is_enabled(int32_t id) override;
    float get_step(int32_t id) override;
    // The translation of "True" or "False".
    void get_text(int32_t id, std::string& out) override;
    // Refused: an edit field cannot change a yes or no.
    bool set_text(int32_t id, const std::string& text) override;
    bool can_edit(int32_t id) override;
    bool has_changed() override;

private:
    gui_binding_source<bool> m_value;
    std::function<void(bool)> m_on_change;
    bool m_last = false;
    bool m_last_set = false;
    gui_binding_source<bool> m_enabled;
};

// A number held between limits: what the int and float bindings share. Instantiated for int32_t and float.
template <class T> class ranged_2_way_binding_provider : public abstract_2_way_binding_provider {
public:
    ranged_2_way_binding_provider(gui_widget_controller* controller, gui_binding_source<T> value,
        std::function<void(T)> on_change, gui_binding_source<T> minimum, gui_binding_source<T> maximum,
        gui_binding_source<bool> enabled);

    void get_range(int32_t id, float& minimum, float& maximum) override;
    float get_value(int32_t id) override;
    bool is_enabled(int32_t id) override;
    bool can_edit(int32_t id) override;
    bool has_changed() override;

protected:
    // Neither a writable variable nor a change callback: nothing a widget does can store a value.
    bool is_read_only() const { return !m_value.can_write() && !m_on_change; }
    T minimum() const { return m_minimum.read(); }
    T maximum() const { return m_maximum.read(); }
    T value() const { return m_value.read(); }
    // Writes the value, calls back, and notes it as the last value seen.
    void store(T result);

private:
    gui_binding_source<T> m_value;
    std::function<void(T)> m_on_change;
    T m_last {};
    bool m_last_set = false;
    gui_binding_source<T> m_minimum;
    gui_binding_source<T> m_maximum;
    gui_binding_source<bool> m_enabled;
};

extern template class ranged_2_way_binding_provider<int32_t>;
extern template class ranged_2_way_binding_provider<float>;

class int_2_way_binding_provider : public ranged_2_way_binding_provider<int32_t> {
public:
    using ranged_2_way_binding_provider::ranged_2_way_binding_provider;

    // Rounded half away from zero, then held to the limits, the minimum winning over a lower maximum. A NaN is
    // ignored.
    void set_value(int32_t id, float value) override;
    float get_step(int32_t id) override;
    // "%d".
    void get_text(int32_t id, std::string& out) override;
    // The leading integer of the text (digits up to the first other character; none: 0) through set_value; false
    // when the binding can neither write nor call back.
    bool set_text(int32_t id, const std::string& text) override;
};

// Continuous: step 0. Values are held to the limits like the int binding's; a NaN is ignored.
class float_2_way_binding_provider : public ranged_2_way_binding_provider<float> {
public:
    using ranged_2_way_binding_provider::ranged_2_way_binding_provider;

    void set_value(int32_t id, float value) override;
    float get_step(int32_t id) override;
    // "%g".
    void get_text(int32_t id, std::string& out) override;
    // The leading number of the text through set_value; false when the binding can neither write nor call back,
    // or the text is not a number.
    bool set_text(int32_t id, const std::string& text) override;
    // has_changed compares with ==: a NaN counts as a change on every poll.
};

// A percentage 0 … 100 of a 0 … 1 variable: the value source reads variable × 100 and the change callback
// stores value / 100.
class ratio_2_way_binding_provider : public float_2_way_binding_provider {
public:
    using float_2_way_binding_provider::float_2_way_binding_provider;
    // "%0.0f%%" of the percentage.
    void get_text(int32_t id, std::string& out) override;
};

class string_2_way_binding_provider : public abstract_2_way_binding_provider {
public:
    string_2_way_binding_provider(gui_widget_controller* controller, gui_binding_source<std::string> value,
        std::function<void(const std::string&)> on_change, gui_binding_source<bool> enabled);

    // Always enabled as a number (which is 0).
    bool is_enabled(int32_t id) override;
    void get_text(int32_t id, std::string& out) override;
    // False when the binding can neither write nor call back; otherwise the text is stored, the callback called
    // with it, and it becomes the last seen text.
    bool set_text(int32_t id, const std::string& text) override;
    bool can_edit(int32_t id) override;
    // Byte for byte.
    bool has_changed() override;

private:
    gui_binding_source<std::string> m_value;
    std::function<void(const std::string&)> m_on_change;
    std::string m_last;
    bool m_last_set = false;
    gui_binding_source<bool> m_enabled;
};
