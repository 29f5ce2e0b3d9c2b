#include "app/Installer-f/programs/ins_main.h"

#include "app/Installer-f/engine/ins_analytics.h"
#include "app/Installer-f/wizards/ins_dvd_relaunch.h"
#include "app/Installer-f/ins_common/ins_install_info_step.h"
#include "app/Installer-f/engine/ins_install_statistics.h"
#include "app/Installer-f/wiring/ins_services_wiring.h"
#include "app/Installer-f/wiring/ins_shell_wiring.h"
#include "app/Installer-f/wizards/ins_startup.h"
#include "app/Installer-f/ins_common/ins_step_services.h"
#include "app/Installer-f/windows/ins_ui_main.h"
#include "app/Installer-f/windows/ins_ui_settings.h"
#include "core/CLI/CLI_script.h"
#include "core/CLI/CLI_session.h"
#include "core/GUI/gui_commander.h"
#include "core/GUI/gui_floating_window.h"
#include "core/GUI/gui_frame.h"
#include "core/analytics/analytics_recorder.h"
#include "core/debug/debug_log.h"
#include "core/files/file_ops.h"
#include "core/files/paths.h"
#include "core/files/prefs_file.h"
#include "core/http/http_settings.h"
#include "core/installer/dvd_scan.h"
#include "core/installer/installer_directory.h"
#include "core/installer/ins_state.h"
#include "core/installer/ins_totals.h"
#include "core/installer/known_installs.h"
#include "core/thread/runtime_state.h"
#include "core/types/command_line_options.h"
#include "core/ui/app_startup.h"
#include "core/ui/main_loop.h"
#include "core/ui/wmgr_frame.h"
#include "core/web/cv_web_server.h"
#include "platform/desktop_module/desktop_module.h"
#include "platform/process_signals.h"

#include <cstdio>
#include <memory>
#include <optional>

namespace {

// A run started from the product DVD restarts from a checked copy on the hard disk; the copy's start ends this
// process. When no copy can be started the run goes on from the disc: the answer says so (the log is not open
// yet), none when the program does not run from the disc.
std::optional<ins_relaunch_result> relaunch_from_dvd(const std::string& program, const std::string& temp_folder)
{
    const std::string dvd_root = ins_find_dvd_with_file(dvd_marker_file_name);
    if (!ins_program_is_on_dvd(program, dvd_root))
        return std::nullopt;
    return ins_relaunch_from_copy({
        .program = program,
        .temp_folder = temp_folder,
        .launch = [](const std::string& copy) { return FILE_launch_program(copy, std::string(), false) != -1; },
        // The copy opens the desktop's module from its own folder.
        .beside = { desktop_module_file_name },
    });
}

const char* relaunch_failure_text(ins_relaunch_result result)
{
    switch (result) {
    case ins_relaunch_result::not_copied:
        return "no copy could be made";
    case ins_relaunch_result::copy_differs:
        return "the copy was not the program";
    case ins_relaunch_result::launch_failed:
        return "the copy could not be started";
    case ins_relaunch_result::launched:
        break;
    }
    return "the copy returned";
}

void log_os_folders()
{
    static const struct {
        const char* label;
        int kind;
    } folders[] = {
        { "os_dir_this_app       =", special_folder_program_folder },
        { "os_dir_desktop        =", special_folder_desktop },
        { "os_dir_definstall     =", 5 }, // no default installation folder here: the fallback
        { "os_dir_temp           =", special_folder_temp },
        { "os_dir_prefs          =", special_folder_local_app_data },
    };
    std::string text;
    for (const auto& folder : folders) {
        std::string path;
        get_special_folder(folder.kind, path);
        text += folder.label;
        text += path;
        text += '\n';
    }
    text += '\n';
    debug_log_write_raw(text);
    debug_log_flush_all();
}

// Unscripted starts only: the drives read afresh into the manifest; true when a product DVD's manifest was read.
bool scan_for_dvd()
{
    ins_rescan_dvd();
    const installer_directory& directory = get_installer_directory();
    return !directory.dvd_root.empty() && directory.header_version != 0;
}

// The web services the run talks to: the built-in addresses, or those of the command line's service options
// (--lookup_server, --identity_server, ...). The reason an option names no usable address; empty when all do.
std::string service_option_problem(const std::string& command_line)
{
    command_line_options options;
    options.parse_only(command_line);
    const err_code_t e = UTL_http_apply_service_options(options);
    return e.failed() ? e.message : std::string();
}

void log_services()
{
    const UTL_http_service_settings services = UTL_http_get_service_settings();
    debug_log_printf(0, "INS", "Services: lookup %s, identity %s, signing %s%s%s", services.lookup_server.c_str(),
        services.identity_server.c_str(), services.signing_server.c_str(),
        services.ca_bundle.empty() ? "" : ", authorities from ", services.ca_bundle.c_str());
}

// The main window over the wizard, filling the application window, shown and focused.
ins_ui_main* create_main_window(wizard_container& wizard)
{
    gui_floating_window_mgr* manager = gui_get_floating_window_mgr();
    gui_set_root_controller(manager, 0);
    auto* window = new ins_ui_main(wizard,
        ins_ui_main::hooks {
            .quit = &request_app_quit,
            .open_settings = [] { (void)ins_show_settings_popup(); },
        });
    // The floating-window manager owns the window from here on.
    manager->add_window(window, gui_window_layer_modal, gui_window_kind_inset, true);
    manager->set_window_positioning_mode(window, gui_window_mode_fill, -1);
    manager->show_window(window, true);
    (void)gui_take_focus(window);
    return window;
}

} // namespace

int ins_main(const std::string& command_line, const std::string& start_argument)
{
    std::string temp_folder;
    std::string program;
    get_special_folder(special_folder_temp, temp_folder);
    get_special_folder(special_folder_program_file, program);
    // An unusable service option stops the run before anything starts, with the reason on standard error.
    if (const std::string problem = service_option_problem(command_line); !problem.empty()) {
        std::fprintf(stderr, "corvida-installer: %s\n", problem.c_str());
        return 1;
    }
    // Every record the layers call up through, before anything that may call through one.
    ins_install_services(command_line);
    const std::optional<ins_relaunch_result> relaunch = relaunch_from_dvd(program, temp_folder);

    // Prints and exits for the information options (--version, --help, ...) before anything else starts.
    hl_init(command_line);
    ins_note_shell_started();
    log_os_folders();
    (void)ins_sweep_stale_work_folders();
    if (relaunch)
        debug_log_printf(2, "INS", "Running from the DVD (%s): %s", program.c_str(), relaunch_failure_text(*relaunch));

    // The engine's shared state from its start: the manifest, the target system, the server, the totals.
    get_installer_directory().clear();
    ins_server_index = 0;
    ins_install_totals = {};
    ins_apply_os_option();

    // The language, the beta choice and the proxy.
    prefs_exchange(prefs_kind_installer, false);
    log_services();

    const ins_start_request request = ins_parse_start_argument(start_argument);
    if (request.get_beta)
        UTL_http_set_beta_builds(*request.get_beta);
    if (!request.sim_executable.empty())
        ins_sim_executable = request.sim_executable;

    ins_start_facts facts;
    facts.request = request;
    read_known_installs(facts.known_installs);
    facts.needs_upgrade = ins_single_install_needs_upgrade(facts.known_installs);
    if (!request.scripted())
        facts.with_dvd = scan_for_dvd();
    const ins_wizard_choice choice = ins_choose_start_wizard(facts);
    debug_log_printf(0, "INS", "%s", choice.log_line.c_str());
    // Lives until the process ends, like the main window over it.
    static std::unique_ptr<wizard_collection> wizard;
    wizard = ins_create_start_wizard(choice);

    set_analytics_recorder(std::make_unique<ins_analytics_recorder>());
    get_analytics_recorder()->start_session(ins_analytics_product, ins_analytics_version, 0);

    const command_line_options& options = get_command_line_options();
    // The UI scripts run against a window that has been drawn: the deferred call runs after the first frame.
    // That may be a frame of the web server's notice of a taken port, a dialog shown before the main window's
    // first frame: the call is made before the server starts, so that the scripts start in the notice and can
    // answer it.
    if (const std::string scripts = options.get_value("--ui_script"); !scripts.empty() && CLI_allowed())
        gui_defer_call([scripts] { CLI_queue_scripts(scripts); });

    // The first frames' pictures were decoded ahead while the device started; once the first frame is drawn, what
    // none of its loads took is freed.
    gui_defer_call(&ins_forget_first_pictures);

    if (!options.has_option("--no_web_server")) {
        cv_web_server_start();
        app_add_shutdown_task(&cv_web_server_stop);
    }

    // Entering the first step is the main window's: its driver enters it and logs the step opened.
    ins_ui_main* const main_window = create_main_window(*wizard);

    run_app_loop(&app_idle_callback, &app_frame_callback);
    // A stop signal ended the loop (or came as it ended): the step is left as "Cancel Installation" answered
    // with stop leaves it, now that no dialog or step is on the stack any more; the shutdown follows as after
    // any quit, and the status says which signal ended the run, as a shell reports a program it killed.
    const int stop_signal = platform_stop_signal();
    if (stop_signal != 0 && gui_get_floating_window_mgr()->has_window(main_window))
        main_window->driver().stop_for_signal();
    const wmgr_modal_frame_count modal = wmgr_modal_frames();
    debug_log_printf(0, "INS",
        "Frames drawn: %llu (presented: %llu); modal frames: %llu (drawn: %llu); paced: %llu; pictures drawn: %llu",
        static_cast<unsigned long long>(ins_frames_drawn()), static_cast<unsigned long long>(wmgr_frames_presented()),
        static_cast<unsigned long long>(modal.frames), static_cast<unsigned long long>(modal.presented),
        static_cast<unsigned long long>(ins_frames_paced()), static_cast<unsigned long long>(wmgr_pictures_drawn()));
    app_shutdown(true);
    return stop_signal != 0 ? 128 + stop_signal : 0;
}
