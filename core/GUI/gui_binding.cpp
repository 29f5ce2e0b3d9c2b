// The two-way bindings and the controller operations that make them. A binding remembers what it stored last
// (through a widget) or saw last (when polled), so that only a change made by other means reaches its listeners.

#include "core/GUI/gui_binding.h"

#include "core/types/str_utils.h"
#include "core/types/translate.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

namespace {

// Enabled when the enabled source says so; without one, while the value source has something to show.
template <class T> bool binding_enabled(const gui_binding_source<bool>& enabled, const gui_binding_source<T>& value)
{
    return enabled.has_value() ? enabled.read() : value.has_value();
}

// Held to the limits; a minimum above the maximum wins, so such a binding always stores its minimum.
double binding_hold(double value, double minimum, double maximum)
{
    return std::max(minimum, std::min(maximum, value));
}

// The first poll, and every poll that reads something else than the last value, is a change.
template <class T> bool binding_note(const T& current, T& last, bool& last_set)
{
    if (last_set && current == last)
        return false;
    last = current;
    last_set = true;
    return true;
}

template <class Binding> Binding* binding_adopt(gui_widget_controller& controller, std::unique_ptr<Binding> binding)
{
    Binding* raw = binding.get();
    controller.add_owned_binding(std::move(binding));
    return raw;
}

} // namespace

// ---- abstract_2_way_binding_provider ----

void abstract_2_way_binding_provider::get_range(int32_t id, float& minimum, float& maximum)
{
    (void)id;
    (void)minimum;
    (void)maximum;
}

float abstract_2_way_binding_provider::get_value(int32_t id)
{
    (void)id;
    return 0.0f;
}

void abstract_2_way_binding_provider::set_value(int32_t id, float value)
{
    (void)id;
    (void)value;
}

bool abstract_2_way_binding_provider::is_enabled(int32_t id)
{
    (void)id;
    return true;
}

float abstract_2_way_binding_provider::get_step(int32_t id)
{
    (void)id;
    return 0.0f;
}

void abstract_2_way_binding_provider::get_detents(int32_t id, std::vector<float>& out)
{
    (void)id;
    out.clear();
}

void abstract_2_way_binding_provider::get_text(int32_t id, std::string& out)
{
    (void)id;
    out.clear();
}

bool abstract_2_way_binding_provider::set_text(int32_t id, const std::string& text)
{
    (void)id;
    (void)text;
    return false;
}

bool abstract_2_way_binding_provider::can_edit(int32_t id)
{
    (void)id;
    return false;
}

void abstract_2_way_binding_provider::add_change_listener(int32_t id, const UTL_postcard& postcard)
{
    (void)id;
    // Postcards of listeners that are gone are empty: dropped here, so that a screen rebuilt over the same
    // bindings does not pile them up.
    std::vector<UTL_postcard>& list = postcards();
    std::erase_if(list, [](const UTL_postcard& card) { return card.is_empty(); });
    list.push_back(postcard);
}

// ---- bool ----

bool_2_way_binding_provider::bool_2_way_binding_provider(gui_widget_controller* controller,
    gui_binding_source<bool> value, std::function<void(bool)> on_change, gui_binding_source<bool> enabled)
    : abstract_2_way_binding_provider(controller)
    , m_value(std::move(value))
    , m_on_change(std::move(on_change))
    , m_enabled(std::move(enabled))
{
}

bool bool_2_way_binding_provider::get_predicate() { return m_value.read(); }

void bool_2_way_binding_provider::get_range(int32_t id, float& minimum, float& maximum)
{
    (void)id;
    minimum = 0.0f;
    maximum = 1.0f;
}

float bool_2_way_binding_provider::get_value(int32_t id)
{
    (void)id;
    return m_value.read() ? 1.0f : 0.0f;
}

void bool_2_way_binding_provider::set_value(int32_t id, float value)
{
    (void)id;
    if (!m_value.can_write() && !m_on_change)
        return;
    const bool result = value != 0.0f;
    m_value.write(result);
    if (m_on_change)
        m_on_change(result);
    m_last = result;
    m_last_set = true;
}

bool bool_2_way_binding_provider::is_enabled(int32_t id)
{
    (void)id;
    return binding_enabled(m_enabled, m_value);
}

float bool_2_way_binding_provider::get_step(int32_t id)
{
    (void)id;
    return 1.0f;
}

void bool_2_way_binding_provider::get_text(int32_t id, std::string& out)
{
    (void)id;
    out = translate_string(m_value.read() ? "True" : "False");
}

bool bool_2_way_binding_provider::set_text(int32_t id, const std::string& text)
{
    (void)id;
    (void)text;
    return false;
}

bool bool_2_way_binding_provider::can_edit(int32_t id) { return is_enabled(id); }

bool bool_2_way_binding_provider::has_changed() { return binding_note(m_value.read(), m_last, m_last_set); }

// ---- int and float ----

template <class T>
ranged_2_way_binding_provider<T>::ranged_2_way_binding_provider(gui_widget_controller* controller,
    gui_binding_source<T> value, std::function<void(T)> on_change, gui_binding_source<T> minimum,
    gui_binding_source<T> maximum, gui_binding_source<bool> enabled)
    : abstract_2_way_binding_provider(controller)
    , m_value(std::move(value))
    , m_on_change(std::move(on_change))
    , m_minimum(std::move(minimum))
    , m_maximum(std::move(maximum))
    , m_enabled(std::move(enabled))
{
}

template <class T> void ranged_2_way_binding_provider<T>::get_range(int32_t id, float& minimum, float& maximum)
{
    (void)id;
    minimum = static_cast<float>(m_minimum.read());
    maximum = static_cast<float>(m_maximum.read());
}

template <class T> float ranged_2_way_binding_provider<T>::get_value(int32_t id)
{
    (void)id;
    return static_cast<float>(m_value.read());
}

template <class T> bool ranged_2_way_binding_provider<T>::is_enabled(int32_t id)
{
    (void)id;
    return binding_enabled(m_enabled, m_value);
}

template <class T> bool ranged_2_way_binding_provider<T>::can_edit(int32_t id) { return is_enabled(id); }

template <class T> bool ranged_2_way_binding_provider<T>::has_changed()
{
    return binding_note(m_value.read(), m_last, m_last_set);
}

template <class T> void ranged_2_way_binding_provider<T>::store(T result)
{
    m_value.write(result);
    if (m_on_change)
        m_on_change(result);
    m_last = result;
    m_last_set = true;
}

template class ranged_2_way_binding_provider<int32_t>;
template class ranged_2_way_binding_provider<float>;

void int_2_way_binding_provider::set_value(int32_t id, float value)
{
    (void)id;
    // A NaN has no integer to store.
    if (is_read_only() || std::isnan(value))
        return;
    // std::round rounds halves away from zero; held within the int limits before the conversion.
    const double held = binding_hold(
        std::round(static_cast<double>(value)), static_cast<double>(minimum()), static_cast<double>(maximum()));
    store(static_cast<int32_t>(held));
}

float int_2_way_binding_provider::get_step(int32_t id)
{
    (void)id;
    return 1.0f;
}

void int_2_way_binding_provider::get_text(int32_t id, std::string& out)
{
    (void)id;
    out = string_printf("%d", value());
}

bool int_2_way_binding_provider::set_text(int32_t id, const std::string& text)
{
    if (is_read_only())
        return false;
    // As atol: leading blanks and a sign, then digits up to the first other character; saturated instead of
    // undefined beyond the range (the limits take it from there).
    const long long number = std::strtoll(text.c_str(), nullptr, 10);
    set_value(id, static_cast<float>(number));
    return true;
}

void float_2_way_binding_provider::set_value(int32_t id, float value)
{
    (void)id;
    if (is_read_only() || std::isnan(value))
        return;
    store(static_cast<float>(
        binding_hold(static_cast<double>(value), static_cast<double>(minimum()), static_cast<double>(maximum()))));
}

float float_2_way_binding_provider::get_step(int32_t id)
{
    (void)id;
    return 0.0f;
}

void float_2_way_binding_provider::get_text(int32_t id, std::string& out)
{
    out = string_printf("%g", static_cast<double>(get_value(id)));
}

bool float_2_way_binding_provider::set_text(int32_t id, const std::string& text)
{
    // A binding over a getter has nowhere to put the value: the edit is refused rather than dropped.
    if (is_read_only())
        return false;
    // As atof: the leading number of the text, 0 without one.
    const double number = std::strtod(text.c_str(), nullptr);
    if (std::isnan(number))
        return false;
    set_value(id, static_cast<float>(number));
    return true;
}

// ---- ratio ----

void ratio_2_way_binding_provider::get_text(int32_t id, std::string& out)
{
    out = string_printf("%0.0f%%", static_cast<double>(get_value(id)));
}

// ---- string ----

string_2_way_binding_provider::string_2_way_binding_provider(gui_widget_controller* controller,
    gui_binding_source<std::string> value, std::function<void(const std::string&)> on_change,
    gui_binding_source<bool> enabled)
    : abstract_2_way_binding_provider(controller)
    , m_value(std::move(value))
    , m_on_change(std::move(on_change))
    , m_enabled(std::move(enabled))
{
}

bool string_2_way_binding_provider::is_enabled(int32_t id)
{
    (void)id;
    return true;
}

void string_2_way_binding_provider::get_text(int32_t id, std::string& out)
{
    (void)id;
    out = m_value.read();
}

bool string_2_way_binding_provider::set_text(int32_t id, const std::string& text)
{
    (void)id;
    if (!m_value.can_write() && !m_on_change)
        return false;
    // A copy: the caller's text may be the bound variable itself, which the callback may change.
    const std::string typed = text;
    m_value.write(typed);
    if (m_on_change)
        m_on_change(typed);
    m_last = typed;
    m_last_set = true;
    return true;
}

bool string_2_way_binding_provider::can_edit(int32_t id)
{
    (void)id;
    return binding_enabled(m_enabled, m_value);
}

bool string_2_way_binding_provider::has_changed() { return binding_note(m_value.read(), m_last, m_last_set); }

// ---- The controller's binding operations ----

bool_2_way_binding_provider* gui_widget_controller::bind_bool(bool* variable)
{
    return binding_adopt(*this,
        std::make_unique<bool_2_way_binding_provider>(
            this, gui_binding_source<bool>::variable(variable), nullptr, gui_binding_source<bool>::constant(true)));
}

int_2_way_binding_provider* gui_widget_controller::bind_int(
    int32_t* variable, int32_t minimum, int32_t maximum, std::function<bool()> enabled)
{
    return binding_adopt(*this,
        std::make_unique<int_2_way_binding_provider>(this, gui_binding_source<int32_t>::variable(variable), nullptr,
            gui_binding_source<int32_t>::constant(minimum), gui_binding_source<int32_t>::constant(maximum),
            gui_binding_source<bool>::getter(std::move(enabled))));
}

ratio_2_way_binding_provider* gui_widget_controller::bind_ratio(float* variable)
{
    // A null variable gives a binding with nothing to show and nowhere to store.
    gui_binding_source<float> value;
    std::function<void(float)> on_change;
    if (variable) {
        value = gui_binding_source<float>::getter([variable] { return *variable * 100.0f; });
        on_change = [variable](float percent) { *variable = percent / 100.0f; };
    }
    return binding_adopt(*this,
        std::make_unique<ratio_2_way_binding_provider>(this, std::move(value), std::move(on_change),
            gui_binding_source<float>::constant(0.0f), gui_binding_source<float>::constant(100.0f),
            gui_binding_source<bool>::constant(true)));
}

ratio_2_way_binding_provider* gui_widget_controller::bind_ratio_function(std::function<float()> getter)
{
    gui_binding_source<float> value;
    if (getter)
        value = gui_binding_source<float>::getter([getter = std::move(getter)] { return getter() * 100.0f; });
    return binding_adopt(*this,
        std::make_unique<ratio_2_way_binding_provider>(this, std::move(value), nullptr,
            gui_binding_source<float>::constant(0.0f), gui_binding_source<float>::constant(100.0f),
            gui_binding_source<bool>::constant(true)));
}

string_2_way_binding_provider* gui_widget_controller::bind_string(
    std::string* variable, bool uppercase, std::function<bool()> enabled)
{
    std::function<void(const std::string&)> on_change;
    if (variable)
        on_change
            = [variable, uppercase](const std::string& text) { *variable = uppercase ? to_uppercase(text) : text; };
    return binding_adopt(*this,
        std::make_unique<string_2_way_binding_provider>(this, gui_binding_source<std::string>::variable(variable),
            std::move(on_change), gui_binding_source<bool>::getter(std::move(enabled))));
}

string_2_way_binding_provider* gui_widget_controller::bind_string_getter(std::function<std::string()> getter)
{
    return binding_adopt(*this,
        std::make_unique<string_2_way_binding_provider>(this,
            gui_binding_source<std::string>::getter(std::move(getter)), nullptr,
            gui_binding_source<bool>::constant(true)));
}
