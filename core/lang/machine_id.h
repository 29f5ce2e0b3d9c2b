#pragma once
// The machine identifier: the hardware address of one of the machine's network adapters, chosen so that the
// same machine gives the same answer from run to run. Wired adapters come before wireless ones, adapters of
// virtual machines and adapters without hardware behind them come last, and ties go to the lower address
// text. The text form ("00:0C:29:AB:CD:EF") is the machine id; the same six bytes as a number are the machine
// number, from which the analytics derive their anonymous user id.
//
// Any thread: every call enumerates the adapters again, so the answer follows hardware changes.

#include "core/types/UTL_services.h"
#include "platform/network_adapters.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// True and the machine id in out; false, out untouched, when no adapter qualifies or the system cannot list
// them ("Could not get machine id" in the log).
bool get_machine_id(std::string& out);

// The result of get_machine_id; on success out is the machine number (0 when the text does not parse).
bool get_machine_number(uint64_t& out);

// The choice itself, over a list of adapters in the system's order.
bool choose_machine_id(const std::vector<platform_net_adapter>& adapters, std::string& out);

// The six bytes of a machine id text as a number, most significant first; 0 unless the whole text is six
// hexadecimal values joined by ':'.
uint64_t machine_number_from_id(const std::string& id);

// What the machine id asks of the layers around it, as one UTL_services record (core/types/UTL_services.h):
// installed once by start-up on the main thread, read by any thread; tests install their own machine with
// UTL_scoped_services<machine_id_services>.
struct machine_id_services {
    // Where the adapters come from; empty: the system's list.
    std::function<err_code_t(std::vector<platform_net_adapter>&)> list_adapters {};
    // Whether the failure line may be written on the calling thread; empty: always. The shell's check allows it
    // on the main thread and while the alert queues do not exist.
    std::function<bool()> may_log {};
};

// The address prefixes of the virtual adapters that hypervisors hand out (VMware, Parallels, Hyper-V,
// Virtual Iron, Xen, VirtualBox...), in the order they are tested.
const std::vector<std::string>& virtual_adapter_prefixes();
