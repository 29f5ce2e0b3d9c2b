#include "core/ui/shell_gui.h"

#include <atomic>

namespace {

// The neutral GUI: every operation keeps its default. Never destroyed, since any thread may still hold it.
shell_gui& neutral_gui()
{
    static shell_gui* gui = new shell_gui;
    return *gui;
}

std::atomic<shell_gui*> s_installed { nullptr };

} // namespace

int32_t shell_gui::on_input(const shell_input_event& event)
{
    (void)event;
    return shell_input_not_taken;
}

shell_gui& shell_gui_get()
{
    shell_gui* gui = s_installed.load(std::memory_order_acquire);
    return gui ? *gui : neutral_gui();
}

shell_gui* shell_gui_install(shell_gui* gui) { return s_installed.exchange(gui, std::memory_order_acq_rel); }
