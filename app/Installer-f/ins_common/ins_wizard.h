#pragma once
// The wizards of the installer. Every flow (new install, demo install, update, scenery change, running the
// simulator, the main menus) is a wizard: an ordered list of steps. A step decides every frame what the main
// window shows and where the flow goes next, and may supply a screen for the main window's body.
//
//   wizard_func        the base of every step
//   wizard_container   what a step asks of the list it belongs to (its Back and Continue targets, the shared
//                      error and result)
//   wizard_collection  the ordinary wizard: owns its steps; concrete wizards derive from it
//   wizard_func_fork   a step that stands for one of two branch steps, chosen each time it is entered
//   wizard_step_ref    a reference to a step that turns null when the step is destroyed
//   wizard_driver      what the main window runs: the current step, entered, polled every frame and left
//
// Ownership: a wizard owns its steps, a fork its two branches. A wizard started from a step of another wizard
// remembers that step as its parent (not owned), so that Back from its first step returns there.
// Main thread only: steps that need background work start it themselves and look at its results in their poll
// with zero time-outs.

#include "app/Installer-f/ins_common/ins_wizard_types.h"
#include "core/types/err_code.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

class gui_widget_controller;
class wizard_collection;
class wizard_container;

// ---- Steps ------------------------------------------------------------------------------------------------------

class wizard_func {
public:
    // The short name is translated by whoever builds the step (the step list shows it, the "Advancing" log line
    // names it); the log name stays untranslated (the start-up log line names it).
    wizard_func(wizard_container& container, std::string short_name, std::string log_name);
    virtual ~wizard_func();
    wizard_func(const wizard_func&) = delete;
    wizard_func& operator=(const wizard_func&) = delete;

    // Every frame while current: fill the state and answer a step value: the step itself to stay, another step
    // to move on without asking can_leave, quit to quit at once, run-sim to start the simulator at once.
    virtual wizard_func* poll(wizard_display_state& state) = 0;
    // Once after each change of the current step: the screen for the body area, owned by the caller, or none.
    virtual std::unique_ptr<gui_widget_controller> build_screen_body();
    // The step became current. Answers itself to stay, or another step to pass this one over. Every enter must
    // leave the step ready to be polled (a step may be entered many times through Back and Continue).
    virtual wizard_func* enter();
    // The step stops being current; releases what enter and poll started.
    virtual void leave();
    // Asked before a button leaves the step (reasons cancel, back, forward); 0 keeps the step current.
    virtual int32_t can_leave(wizard_leave_reason reason);
    // Non-zero: Back passes over this step.
    virtual int32_t skip_on_back();

    wizard_container& container() const { return *m_container; }
    const std::string& short_name() const { return m_short_name; }
    const std::string& log_name() const { return m_log_name; }

    // A callable that calls `function` with its arguments while this step exists and does nothing once it has
    // been destroyed. Steps hand such callables to completions that may arrive after their wizard is gone (the
    // account's access token, the store copy), so a completion never reaches a freed step. Call it on the main
    // thread only: the step cannot be destroyed between the check and the call there.
    template <class F> auto while_alive(F function) const
    {
        return [alive = lifetime(), function = std::move(function)](auto&&... arguments) mutable {
            if (!alive.expired())
                function(std::forward<decltype(arguments)>(arguments)...);
        };
    }

    // Expires when the step is destroyed.
    std::weak_ptr<const void> lifetime() const { return m_alive; }

private:
    wizard_container* m_container; // not owned: the wizard, or the container face of a fork for its branches
    std::string m_short_name;
    std::string m_log_name;
    std::shared_ptr<const void> m_alive; // only its weak references are handed out
};

// A reference to a step that reads null once the step is destroyed: for program-wide slots that name a live
// step (the step a console command talks to), so that a command arriving after the wizard is gone finds none.
template <class T> class wizard_step_ref {
public:
    wizard_step_ref() = default;
    explicit wizard_step_ref(T* step)
        : m_step(step)
        , m_alive(step ? step->lifetime() : std::weak_ptr<const void> {})
    {
    }
    // Main thread only (see wizard_func::while_alive).
    T* get() const { return m_alive.expired() ? nullptr : m_step; }
    void reset() { *this = wizard_step_ref {}; }

private:
    T* m_step = nullptr; // not owned; valid only while m_alive has not expired
    std::weak_ptr<const void> m_alive;
};

// ---- Lists of steps -----------------------------------------------------------------------------------------------

// What a step asks of the list it belongs to. Not deleted through this interface.
class wizard_container {
public:
    virtual wizard_func* first_step() = 0;
    virtual wizard_func* last_step() = 0;
    // The step Back leads to from the step: the nearest earlier step that is not skipped on Back, else the parent
    // step; none for a step that is not in the list.
    virtual wizard_func* previous_step(const wizard_func* step) = 0;
    // The step after it; quit after the last step; none for a step that is not in the list.
    virtual wizard_func* next_step(const wizard_func* step) = 0;
    // The step that started this wizard, or none.
    virtual wizard_func* parent_step() = 0;
    // The wizard's error, shared by its steps: a failing step stores it and answers the last step, which reports
    // it in its poll and clears it in its leave.
    virtual err_code_t get_error() = 0;
    virtual std::string get_error_text() = 0;
    virtual void set_error(err_code_t error, std::string text) = 0;
    // The wizard's result; its meaning belongs to the wizards that use it.
    virtual int32_t get_result() = 0;
    virtual void set_result(int32_t result) = 0;
    // The wizard whose steps the main window lists.
    virtual wizard_collection& get_collection() = 0;

protected:
    wizard_container() = default;
    ~wizard_container() = default;
    wizard_container(const wizard_container&) = delete;
    wizard_container& operator=(const wizard_container&) = delete;
};

// The ordinary wizard. Concrete wizards derive from it and add their steps in their constructor, each step built
// with the wizard as its container; the list never changes afterwards.
class wizard_collection : public wizard_container {
public:
    // An empty list; the parent step is none for a wizard chosen at start-up.
    explicit wizard_collection(wizard_func* parent_step = wizard_step_none);
    // Deletes the steps in list order.
    virtual ~wizard_collection();

    wizard_func* first_step() override;
    wizard_func* last_step() override;
    wizard_func* previous_step(const wizard_func* step) override;
    wizard_func* next_step(const wizard_func* step) override;
    wizard_func* parent_step() override { return m_parent_step; }
    err_code_t get_error() override { return m_error; }
    std::string get_error_text() override { return m_error_text; }
    void set_error(err_code_t error, std::string text) override;
    int32_t get_result() override { return m_result; }
    void set_result(int32_t result) override { m_result = result; }
    wizard_collection& get_collection() override { return *this; }

    std::span<const std::unique_ptr<wizard_func>> steps() const { return m_steps; }

protected:
    // Appends a step built with this wizard as its container; answers it.
    template <class T> T* add_step(std::unique_ptr<T> step)
    {
        T* added = step.get();
        m_steps.push_back(std::move(step));
        return added;
    }

private:
    std::vector<std::unique_ptr<wizard_func>> m_steps; // in flow order
    wizard_func* m_parent_step; // not owned
    err_code_t m_error;
    std::string m_error_text;
    int32_t m_result = 0;
};

// A step that stands for one of two branch steps. Each time it is entered the predicate chooses the branch; the
// fork then forwards to it, stays the current step while the branch stays, and shows its own short name in the
// step list. The branches are built by the wizard with the fork as their container, so that a branch's Back and
// Continue are those of the fork's place in the wizard; every other container operation reaches the wizard.
class wizard_func_fork : public wizard_func, public wizard_container {
public:
    wizard_func_fork(
        wizard_container& owner, std::string short_name, std::string log_name, std::function<bool()> predicate);
    ~wizard_func_fork() override;

    // Installs the two branches, built with this fork as their container.
    void set_branches(std::unique_ptr<wizard_func> if_true, std::unique_ptr<wizard_func> if_false);
    // The branch of the last enter, none before the first.
    wizard_func* chosen_branch() const { return m_chosen; }

    wizard_func* poll(wizard_display_state& state) override;
    std::unique_ptr<gui_widget_controller> build_screen_body() override;
    wizard_func* enter() override;
    void leave() override;
    int32_t can_leave(wizard_leave_reason reason) override;
    int32_t skip_on_back() override;

    wizard_func* first_step() override;
    wizard_func* last_step() override;
    wizard_func* previous_step(const wizard_func* step) override;
    wizard_func* next_step(const wizard_func* step) override;
    wizard_func* parent_step() override;
    err_code_t get_error() override;
    std::string get_error_text() override;
    void set_error(err_code_t error, std::string text) override;
    int32_t get_result() override;
    void set_result(int32_t result) override;
    wizard_collection& get_collection() override;

private:
    // Destroyed in reverse order: the predicate, then the branch if false, then the branch if true.
    std::unique_ptr<wizard_func> m_if_true;
    std::unique_ptr<wizard_func> m_if_false;
    std::function<bool()> m_predicate;
    wizard_func* m_chosen = nullptr; // one of the two branches, or none before the first enter
};

// ---- The driver -------------------------------------------------------------------------------------------------

// One row of the main window's step list.
struct wizard_step_row {
    std::string name; // the step's short name
    bool current = false;
    bool done = false; // a row before the current one
};

// What the driver asks of the main window. Empty members are skipped.
struct wizard_driver_hooks {
    // The quit flag of the main loop is to be set. The driver's own flag (quit_requested) is set first.
    std::function<void()> on_quit;
    // Start the simulator from the target installation folder and end the installer; false when it could not be
    // started (the step then stays current, although its leave has run).
    std::function<bool()> on_start_simulator;
    // The current step changed: detach and close the previous screen body, if any, then embed this one unless it
    // is none.
    std::function<void(std::unique_ptr<gui_widget_controller>)> on_screen_body;
};

// Drives the current step for the main window: start-up, the per-frame poll, the buttons and keys. The current
// step is its only state besides the display record of the last poll. It owns neither the wizard nor the
// steps. Main thread only.
class wizard_driver {
public:
    // Enters the wizard's first step, repeating enter while it answers another step, and logs each entered step.
    // Builds no screen body (show_current_screen does, once the main window can hold it).
    wizard_driver(wizard_container& wizard, wizard_driver_hooks hooks);

    // Builds the current step's screen body and hands it to on_screen_body: the main window shows the first
    // step's screen from its creation on. Nothing once quitting.
    void show_current_screen();

    // Per frame: fills the step list from the current step's wizard, resets the display state, polls the current
    // step with it and goes where the poll answered, without asking can_leave. Does nothing once quitting.
    void update_frame();

    // Moves to a target for a reason: asks can_leave unless the reason is auto; leaves the current step; then
    // quits, starts the simulator, or makes the target current, entering it and whatever its enter answers.
    // Nothing happens for none, for the current step, when can_leave answers 0, or once quitting.
    void go_to(wizard_func* target, wizard_leave_reason reason);

    // The main window's buttons, all on the display state of the last poll.
    void press_back(); // reason back, while Back is enabled
    void press_continue(); // next step quit: quits at once, without can_leave or leave; else reason forward
    void press_choice(size_t index); // reason forward
    void press_cancel(); // "Cancel Installation" and key command 1: can_leave(cancel), then leave and quit
    void window_closed(); // quits without leave
    // A stop signal (SIGTERM, SIGINT, SIGHUP) ended the main loop: the signal is the answer to the question that
    // "Cancel Installation" would ask, so the current step's leave runs unasked (an install in progress stops and
    // a new install's folder and its line in the known installations go), then the quit. Nothing once quitting.
    void stop_for_signal();
    // Escape (27) presses Back, Enter (13 or 187) presses Continue, while enabled; answers whether it was used.
    bool handle_key(int32_t key_code);

    // What the main window shows.
    wizard_func* current_step() const { return m_current; }
    const wizard_display_state& display_state() const { return m_state; }
    const std::vector<wizard_step_row>& step_rows() const { return m_rows; }
    bool back_enabled() const { return m_state.back_step != wizard_step_none; }
    bool continue_enabled() const { return m_state.next_step != wizard_step_none; }
    bool continue_quits() const { return m_state.next_step == wizard_step_quit; } // the button reads "Quit"
    bool cancel_shown() const { return !continue_quits(); }
    bool settings_shown() const { return m_state.settings_allowed != 0 && !continue_quits(); }
    bool progress_shown() const { return m_state.progress > 0.0f; }
    bool status_shown() const { return !m_state.status_text.empty(); }
    bool quit_requested() const { return m_quit_requested; }

private:
    // Makes the target current and follows its enter chain, logging each change of short name.
    void make_current(wizard_func* target);
    void fill_step_rows();
    void request_quit();

    wizard_driver_hooks m_hooks;
    wizard_func* m_current = nullptr; // not owned
    wizard_display_state m_state;
    std::vector<wizard_step_row> m_rows;
    bool m_quit_requested = false;
};
