#pragma once
// ins_install_totals: what the planned install comes to (sizes and file counts), which the disk-space and
// scenery steps show. One process-wide record; main thread only. The planning fills it; a new manifest's
// scenery marking resets it to 0, since totals of the previous manifest no longer mean anything.

#include <cstdint>

struct ins_install_totals_record {
    double download_kb = 0; // sum of download_kb of the records to install
    double install_kb = 0; // sum of install_kb of the records to install
    int32_t install_count = 0; // records to install
    int32_t remove_count = 0; // records to delete
};

extern ins_install_totals_record ins_install_totals;
