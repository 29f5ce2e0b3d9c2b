#pragma once
// The shell's start-up and shutdown: the one sequence every program of the product runs, so that each has the
// same option map, log, low-memory reserve, named main thread, alert queues, worker pool, runloop and alert
// reporter, set up in the same order. The windowed installer starts with hl_init, which adds its device,
// windows, 2D modules, command line, language and translations at their places; the headless tools start with
// app_startup, the core services alone.
//
// Either start-up runs once, first thing in main, on the thread that becomes the main thread. app_shutdown() runs
// at most once, on the main thread, and the process ends right after it (app_exit, or a return from main when no
// thread was started). A fatal alert that ends the program runs the short shutdown through the alert reporter.
//
// Before start-up the program installs, once and whole, the records through which the layers below the shell call
// up: the runtime's, the alert reporter's, the frame timer's and the log's (UTL_services<runtime_services>,
// <alert_reporter_services>, <ktim_services>, <debug_log_services>). The shell's members come from its providers
// in core/ui/worker_threads.h (shell_runtime_members, shell_alert_members, shell_ktim_services,
// shell_debug_log_services); the windowed program sets its graphics and window members on the same records
// (core/ui/shell_hooks.h) and installs them with the rest of its wiring. A program that installs none still runs:
// the job system then skips its main-thread checks, a waiting main thread shows no queued alerts, a worker's
// shutting-down alert blocks it on a semaphore of its own, and a type 4 alert only closes the log.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

class UTL_continuation_group;

// Where a program's log goes when no "--log_folder" says otherwise.
enum class app_log_place {
    desktop, // the windowed program: where support staff ask users to look
    temporary_folder, // the user's private temporary folder; no log when it is refused
    none, // no log at all
};

// What differs between the programs.
struct app_startup_options {
    // The program's own usage: with it, "--help" and "-h" print it and end the program with 0 before anything
    // starts. Without it the product's information options ("--version", "--help", ...) are handled, as the
    // windowed program handles them.
    std::string_view usage_text;
    app_log_place log_place = app_log_place::desktop;
    // Whether "--log_folder=PATH" may put the log elsewhere (the tools, whose runs scripts collect).
    bool log_folder_option = false;
};

// In order: SIGPIPE ignored for the process (platform/process_signals.h), the alert reporter, the command line
// parsed into the option map (information options end the program here), the low-memory reserve, the
// processor-cache probe, the log with its header and the echo of the options, the main thread recorded, the
// alert queues, the profiler's main-thread buffer, the thread named "Main Thread", the worker pool and the
// runloop, the HTTP client's downloader thread, and the UI state "not entered". command_line is the whole command
// line without the program's name.
void app_startup(std::string_view command_line, const app_startup_options& options);

// Registers work that must be done before the process ends, whichever way it ends through app_shutdown (the
// program's work folder goes, for instance). Tasks run in reverse order of registration, on the main thread,
// with the log still open. Main thread.
void app_add_shutdown_task(std::function<void()> task);

// full: the orderly end after the program's work; false: the short form after a fatal alert or before a restart
// from a copy, which saves nothing. In order: (full) the graphics caches; the shutting-down flag; (full) the
// pending captures finished and, in the windowed program unless the run is automated without "--prefs" or
// "--no_prefs" or "--no_save_prefs" is given, the installer preferences written (their folder made again if it
// went meanwhile); the shutdown tasks; the window class; (full, when the command line runs) the command line
// stopped; the sockets; the analytics recorder dropped unsent; a note in the log when the standard output could
// not all be written; the workers parked and the runloop and alert queues freed (when start-up made them); the
// log closed; the product identity forgotten. The steps of the layers above the shell go through
// app_startup_services. Threads that are never stopped (the downloader, pipeline stages, the movie writer) keep
// running until the process ends.
void app_shutdown(bool full);

// Ends the process with status after app_shutdown: standard output and error are flushed, and no static
// destructor runs under the threads that are still running. A run whose standard output could not all be
// written (its reader went away: SIGPIPE is ignored, so the writes failed with EPIPE) ends with 1 instead of 0.
[[noreturn]] void app_exit(int status);

// The option echo that start-up writes into the log: nothing without options; otherwise a dashed line, the
// heading, one line per option ("\t'key'='value'\n", or "\t'key'\n" without a value) in key order, and a dashed
// line with an empty line after it. Credentials do not reach the log: the "user:password" of an address (and
// of a "--proxy" without a scheme) and the values of options whose names speak of a password, token or secret
// read "{redacted}".
std::string app_command_line_echo();

// ---- The windowed program's start-up (hl_init) --------------------------------------------------------------
//
// hl_init is the whole start of the windowed installer: app_startup's core services with the graphics device,
// the windows, the 2D layer's modules, the command line, the dialogs, the language and the translations joined in
// at their places. The shell sits below the Vulkan back end, the 2D layer's start-up, the command line and the
// installer's own screens, so it reaches them through this record, which the program fills (the installer's
// shell wiring) and installs once, on the main thread, before hl_init. Every member may be empty: its step is
// then skipped, so a test can run the sequence with only the steps it looks at. app_shutdown reads the same
// record for the steps it owes those layers.

struct app_startup_services {
    // -- start-up, in hl_init's order --

    // The texture resolution level of "--tex_res" (5 without it, clamped to 0..5) set in the render options and
    // the texture loader's setting.
    std::function<void()> apply_texture_resolution {};

    // The command line of test and script runs: whether it runs (CLI_allowed) and its start (CLI_init, with the
    // records through which the layers below register their commands). Its scripts are the program's to queue.
    std::function<bool()> command_line_allowed {};
    std::function<void()> start_command_line {};
    // The connection to the X server when a display is named; without one the run goes on headless.
    std::function<void()> open_display {};
    // "--monitor_bounds": hands the simulated monitors to the monitor layer; a malformed value ends the process
    // with exit status 1 before any window exists (apply_monitor_bounds_option).
    std::function<void()> apply_monitor_bounds {};
    // Starts the graphics device (gfx_init_device with the back end's start); a device that cannot run ends the
    // program inside.
    std::function<void()> start_graphics_device {};
    // The 2D layer's memory controller for the current device; it lives until the process ends.
    std::function<void()> create_2d_memory_controller {};
    // The program's windows (wmgr_create_windows).
    std::function<void()> create_windows {};
    // The start-up command buffer "Init": made, begun and pushed as the thread's current one; everything recorded
    // until close_startup_commands goes into it.
    std::function<void()> open_startup_commands {};
    // The main thread's 2D state, the device's 2D hooks and the global draw context bound to this thread.
    std::function<void()> bind_2d_draw_context {};
    // The render options back to their defaults for the device; the texture level is kept.
    std::function<void()> reset_render_settings {};
    // The module initialisations (legacy, font, minify and blur shaders, the texture manager, the art assets):
    // each queues its work on the group, which start-up then drains on the main thread with the pool's help.
    std::function<void(UTL_continuation_group* group)> initialise_modules {};
    // The environment constant block, once.
    std::function<void()> initialise_environment {};
    // Ends, submits and pops the start-up command buffer, then flushes the device's transfers.
    std::function<void()> close_startup_commands {};
    // The alert and language dialogs built; alerts on the main thread use them from here on.
    std::function<void()> create_alert_dialogs {};
    // The language picker, run modally; returns once the user has chosen. Called only when no language is set.
    std::function<void()> run_language_picker {};
    // One frame of the loading screen with the (translated) message and the fraction.
    std::function<void(const std::string& message, float fraction)> show_init_progress {};
    // Drops start-up's reference to the "Init" command buffer.
    std::function<void()> release_startup_commands {};

    // -- shutdown --

    // Full shutdown only: the device's validation cache and the pipeline-cache save pass.
    std::function<void()> save_graphics_caches {};
    // Full shutdown only: completes every pending screenshot and movie of every window and waits for them.
    std::function<void()> finish_captures {};
    // Both forms: the window class goes.
    std::function<void()> unregister_window_class {};
    // Full shutdown only, when the command line runs: stops it (CLI_shutdown).
    std::function<void()> stop_command_line {};
};

// The windowed program's start-up, once, first thing on the thread that becomes the main thread, after the
// program installed its UTL_services<app_startup_services>. command_line is the whole command line without the
// program's name. In order: the core services as app_startup starts them (SIGPIPE ignored, and here SIGTERM,
// SIGINT and SIGHUP caught, which the main loop's pump turns into the quit request; the option map, the
// low-memory reserve, the processor-cache probe, the log on the desktop with its header and the option echo,
// the main thread's affinity and identity, the alert queues), the texture level, the language, the sockets, the
// command line, the profiler's buffer, the monitors, the device, the platform callbacks with the watch of the
// mount table (device_events.h) and the windows, the start-up command buffer, the 2D draw context, the render
// options, the thread named "Main Thread", the worker pool and the runloop, the module initialisations drained
// as one group, the environment block, the GUI root cleared and the UI state not entered, the dialogs and the
// language picker, the network notice, the HTTP client's downloader thread, the preferences folder (the local
// application data folder made when missing, mode 0700), the translation, two loading-screen frames and the key
// bindings.
void hl_init(std::string_view command_line);

// Where start-up puts the log of the windowed program: the folder part (up to the last '/') of the desktop
// folder + "Corvida Installer Log.txt"; without a desktop folder on disk the home folder, then the user's
// private temporary folder; never the root. Empty when none of them exists (the run then has no log file).
std::string app_desktop_log_folder();

// The loading-screen fraction of a progress step: counter / 18, clamped to [0.02, 0.9].
float app_init_progress_fraction(float counter);
