/*
 * Runs an installer flow as a chain of steps, one of them current at a time. The driver enters a
 * step, polls it each frame with a fresh display state, and reads the returned pointer either as a
 * real step or as one of the markers none, quit and run-sim. Back, Continue and the choice buttons
 * use the targets the last poll left in that state. Moves between steps pass through go_to, which
 * leaves the old step before the new one is entered. A collection finds neighbours by position,
 * while a fork puts a branch in its own place by being step and container at once.
 */
#include "app/Installer-f/ins_common/ins_wizard.h"

#include "core/GUI/gui_widget_controller.h"
#include "core/debug/alert.h"
#include "core/debug/debug_log.h"

#include <algorithm>

// ---- wizard_func ----------------------------------------------------------------------------------------------------

wizard_func::wizard_func(wizard_container& container, std::string short_name, std::string log_name)
    : m_container(&container)
    , m_short_name(std::move(short_name))
    , m_log_name(std::move(log_name))
    , m_alive(std::make_shared<int32_t>(0))
{
}

wizard_func::~wizard_func() = default;

std::unique_ptr<gui_widget_controller> wizard_func::build_screen_body() { return nullptr; }

wizard_func* wizard_func::enter() { return this; }

void wizard_func::leave() { }

int32_t wizard_func::can_leave(wizard_leave_reason) { return 1; }

int32_t wizard_func::skip_on_back() { return 0; }

// ---- wizard_collection --------------------------------------------------------------------------------------------

wizard_collection::wizard_collection(wizard_func* parent_step)
    : m_parent_step(parent_step)
{
}

wizard_collection::~wizard_collection()
{
    // Steps may look at earlier ones while they go (a result step at its follow-up wizard), so the order is kept.
    for (auto& step : m_steps)
        step.reset();
}

wizard_func* wizard_collection::first_step()
{
    // Calling front on an empty vector is undefined, so a wizard must have added a step before it
    // is run.
    UTL_ASSERT(!m_steps.empty());
    return m_steps.front().get();
}

wizard_func* wizard_collection::last_step()
{
    UTL_ASSERT(!m_steps.empty());
    return m_steps.back().get();
}

wizard_func* wizard_collection::previous_step(const wizard_func* step)
{
    const auto found = std::find_if(m_steps.begin(), m_steps.end(), [step](const auto& s) { return s.get() == step; });
    if (found == m_steps.end())
        return wizard_step_none;
    // Steps back before testing, so the first step is examined too. In a list A, B, C where B is
    // skipped, the call for C answers A; the call for A never enters the loop and answers the
    // parent step.
    for (auto earlier = found; earlier != m_steps.begin();) {
        --earlier;
        if ((*earlier)->skip_on_back() == 0)
            return earlier->get();
    }
    return m_parent_step;
}

wizard_func* wizard_collection::next_step(const wizard_func* step)
{
    const auto found = std::find_if(m_steps.begin(), m_steps.end(), [step](const auto& s) { return s.get() == step; });
    if (found == m_steps.end())
        return wizard_step_none;
    // This check has to come before the dereference below, because the position after the last
    // step holds no element.
    if (std::next(found) == m_steps.end())
        return wizard_step_quit;
    return std::next(found)->get();
}

void wizard_collection::set_error(err_code_t error, std::string text)
{
    m_error = std::move(error);
    m_error_text = std::move(text);
}

// ---- wizard_func_fork ---------------------------------------------------------------------------------------------

wizard_func_fork::wizard_func_fork(
    wizard_container& owner, std::string short_name, std::string log_name, std::function<bool()> predicate)
    : wizard_func(owner, std::move(short_name), std::move(log_name))
    , m_predicate(std::move(predicate))
{
}

wizard_func_fork::~wizard_func_fork() = default;

void wizard_func_fork::set_branches(std::unique_ptr<wizard_func> if_true, std::unique_ptr<wizard_func> if_false)
{
    // The old branches are destroyed by the next two lines, so the pointer to one of them must go
    // first. Until the next enter the fork then behaves as if none were chosen.
    m_chosen = nullptr;
    m_if_true = std::move(if_true);
    m_if_false = std::move(if_false);
}

wizard_func* wizard_func_fork::enter()
{
    // A fork without a predicate or branches is a wizard built wrongly, not a condition of the run.
    UTL_ASSERT(m_predicate);
    m_chosen = m_predicate() ? m_if_true.get() : m_if_false.get();
    UTL_ASSERT(m_chosen);
    wizard_func* answer = m_chosen->enter();
    // The collection lists the fork and not its branches, so a branch that stays is reported as
    // the fork. Otherwise the driver would make the branch current and no row of the step list
    // would match it. Other steps and markers pass through unchanged.
    return answer == m_chosen ? this : answer;
}

wizard_func* wizard_func_fork::poll(wizard_display_state& state)
{
    if (!m_chosen)
        return this;
    wizard_func* answer = m_chosen->poll(state);
    return answer == m_chosen ? this : answer;
}

std::unique_ptr<gui_widget_controller> wizard_func_fork::build_screen_body()
{
    return m_chosen ? m_chosen->build_screen_body() : nullptr;
}

void wizard_func_fork::leave()
{
    if (m_chosen)
        m_chosen->leave();
}

int32_t wizard_func_fork::can_leave(wizard_leave_reason reason) { return m_chosen ? m_chosen->can_leave(reason) : 1; }

// Back asks this before any enter, so the answer comes from the branch of the last visit; the
// predicate is not run again.
int32_t wizard_func_fork::skip_on_back() { return m_chosen ? m_chosen->skip_on_back() : 0; }

// The container face: a branch stands in the wizard at the fork's place.

wizard_func* wizard_func_fork::first_step() { return container().first_step(); }

wizard_func* wizard_func_fork::last_step() { return container().last_step(); }

wizard_func* wizard_func_fork::previous_step(const wizard_func* step)
{
    // The null test is needed because a branch that was not set is null as well and would match a
    // null step.
    if (!step || (step != m_if_true.get() && step != m_if_false.get()))
        return wizard_step_none;
    // Asks on behalf of the fork, since the collection would not find the branch in its list and
    // would answer none.
    return container().previous_step(this);
}

wizard_func* wizard_func_fork::next_step(const wizard_func* step)
{
    if (!step || (step != m_if_true.get() && step != m_if_false.get()))
        return wizard_step_none;
    return container().next_step(this);
}

wizard_func* wizard_func_fork::parent_step() { return container().parent_step(); }

err_code_t wizard_func_fork::get_error() { return container().get_error(); }

std::string wizard_func_fork::get_error_text() { return container().get_error_text(); }

void wizard_func_fork::set_error(err_code_t error, std::string text)
{
    container().set_error(std::move(error), std::move(text));
}

int32_t wizard_func_fork::get_result() { return container().get_result(); }

void wizard_func_fork::set_result(int32_t result) { container().set_result(result); }

wizard_collection& wizard_func_fork::get_collection() { return container().get_collection(); }

// ---- wizard_driver ------------------------------------------------------------------------------------------------

wizard_driver::wizard_driver(wizard_container& wizard, wizard_driver_hooks hooks)
    : m_hooks(std::move(hooks))
{
    wizard_func* step = wizard.first_step();
    wizard_func* answer = step;
    for (;;) {
        // Set before enter runs, so current_step already names the step being entered. A step that
        // passes itself over here is entered but gets no leave call.
        m_current = step;
        debug_log_printf(0, "WIZ", "Starting installer... opening wizard step \"%s\"", step->log_name().c_str());
        answer = step->enter();
        if (answer == step || !wizard_is_real_step(answer))
            break;
        step = answer;
    }
    // An enter that answers quit or the simulator at start-up is carried out as its poll's answer would be; none
    // keeps the entered step.
    if (answer == wizard_step_quit || answer == wizard_step_run_sim)
        go_to(answer, wizard_leave_auto);
}

void wizard_driver::show_current_screen()
{
    if (m_quit_requested)
        return;
    std::unique_ptr<gui_widget_controller> screen = m_current->build_screen_body();
    if (m_hooks.on_screen_body)
        m_hooks.on_screen_body(std::move(screen));
}

void wizard_driver::update_frame()
{
    if (m_quit_requested)
        return;
    fill_step_rows();
    // Targets, labels and status of the previous frame are dropped, so a step has to fill in what
    // it wants shown on every poll.
    m_state.reset();
    wizard_func* answer = m_current->poll(m_state);
    go_to(answer, wizard_leave_auto);
}

void wizard_driver::fill_step_rows()
{
    m_rows.clear();
    const auto steps = m_current->container().get_collection().steps();
    const auto current
        = std::find_if(steps.begin(), steps.end(), [this](const auto& step) { return step.get() == m_current; });
    for (auto it = steps.begin(); it != steps.end(); ++it) {
        // Without this flag a current step missing from the list would leave the search at the
        // end, and every row would count as done. With the second of three steps current, the rows
        // read done, current and neither.
        const bool listed = current != steps.end();
        m_rows.push_back({ (*it)->short_name(), listed && it == current, listed && it < current });
    }
}

void wizard_driver::go_to(wizard_func* target, wizard_leave_reason reason)
{
    // Going to the current step asks nothing: a can_leave that puts a question to the user must not ask it for a
    // move that would not happen.
    if (m_quit_requested || target == wizard_step_none || target == m_current)
        return;
    if (reason != wizard_leave_auto && m_current->can_leave(reason) == 0)
        return;

    // Runs before any of the three outcomes below, so what the old step started is released before
    // another step's enter begins.
    m_current->leave();
    if (target == wizard_step_quit) {
        request_quit();
        return;
    }
    if (target == wizard_step_run_sim) {
        if (m_hooks.on_start_simulator && m_hooks.on_start_simulator())
            request_quit();
        return;
    }
    make_current(target);
}

void wizard_driver::make_current(wizard_func* target)
{
    // Each step entered is current while its enter runs; the step it answers becomes current, and the line names
    // the step the user now sees, so a step that passes itself over is never named.
    std::string shown_name = m_current->short_name();
    wizard_func* step = target;
    wizard_func* answer = step;
    for (;;) {
        m_current = step;
        answer = step->enter();
        // A marker is not a step that could be polled, so after one the step just entered stays
        // current.
        if (wizard_is_real_step(answer))
            m_current = answer;
        // Compares names, not pointers: two steps sharing a short name produce no line. If A moves
        // to B and B's enter answers C, the single line reads from A to C.
        if (m_current->short_name() != shown_name) {
            debug_log_printf(0, "WIZ", "Advancing from wizard step \"%s\" to \"%s\"", shown_name.c_str(),
                m_current->short_name().c_str());
            shown_name = m_current->short_name();
        }
        if (answer == step || !wizard_is_real_step(answer))
            break;
        step = answer;
    }
    // The targets the old step's state named belong to the old step: the buttons wait for the new step's poll.
    m_state.reset();
    // Built once after the whole chain of enters, so steps that passed themselves over never
    // create a screen.
    std::unique_ptr<gui_widget_controller> screen = m_current->build_screen_body();
    if (m_hooks.on_screen_body)
        m_hooks.on_screen_body(std::move(screen));
    // Followed only after the screen is handed over, so if the simulator does not start, the step
    // that stays current already has its own screen showing.
    if (answer == wizard_step_quit || answer == wizard_step_run_sim)
        go_to(answer, wizard_leave_auto);
}

void wizard_driver::request_quit()
{
    // Set before the hook runs, so a hook that calls back into the driver finds go_to and
    // update_frame already idle.
    m_quit_requested = true;
    if (m_hooks.on_quit)
        m_hooks.on_quit();
}

void wizard_driver::press_back()
{
    if (back_enabled())
        go_to(m_state.back_step, wizard_leave_back);
}

void wizard_driver::press_continue()
{
    if (m_quit_requested || !continue_enabled())
        return;
    // Handled here because go_to would ask can_leave and run leave before quitting.
    if (continue_quits()) {
        request_quit();
        return;
    }
    go_to(m_state.next_step, wizard_leave_forward);
}

void wizard_driver::press_choice(size_t index)
{
    // The two lists are filled by the step and may differ in length, so an index must lie within
    // both. With three targets and two labels, index 2 does nothing.
    if (index < m_state.choice_steps.size() && index < m_state.choice_labels.size())
        go_to(m_state.choice_steps[index], wizard_leave_forward);
}

void wizard_driver::press_cancel()
{
    if (m_quit_requested || m_current->can_leave(wizard_leave_cancel) == 0)
        return;
    m_current->leave();
    request_quit();
}

void wizard_driver::window_closed()
{
    // The guard keeps on_quit from being called again when the window closes after a quit was
    // already requested.
    if (!m_quit_requested)
        request_quit();
}

void wizard_driver::stop_for_signal()
{
    if (m_quit_requested)
        return;
    m_current->leave();
    request_quit();
}

bool wizard_driver::handle_key(int32_t key_code)
{
    // A key whose button is disabled falls through to false, so the caller can tell it was not
    // used. Enter also works when the next step is quit, since continue_enabled only rules out
    // none.
    if (key_code == 27 && back_enabled()) {
        press_back();
        return true;
    }
    if ((key_code == 13 || key_code == 187) && continue_enabled()) {
        press_continue();
        return true;
    }
    return false;
}
