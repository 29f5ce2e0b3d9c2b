#pragma once
// ins_install_run: one install run as a value. It holds what the run works on (its session, and the manifest
// whose records the run reads and marks) and what the engine's tasks keep between the frames of the run: the
// scan's stages and counters, the pipeline's stages, queues and counters with the statistics of its last
// download, the last install error, and what the planning kept. The scan, the planning, the obsolete files, the
// download driver and the pipeline take the run by reference; no task keeps state of its own between calls, and none
// reads the program-wide manifest: each takes it from the run.
//
// Owned by whoever runs an install: the install flow, the wizard step that scans or installs, the headless
// program (through its flow). Two runs never share anything but the manifest they are given, which the program
// keeps one of (the screens read it outside a run); so one run at a time works on the program's manifest.
// Destroying the run stops a scan or a pipeline that still runs (their threads are joined). Main thread only; the
// stages get what they need of the run when they are made and keep their own copies or references.

#include "app/Installer-f/engine/ins_checksum_scan.h"
#include "app/Installer-f/engine/ins_download_driver.h"
#include "app/Installer-f/engine/ins_pipeline.h"
#include "app/Installer-f/engine/ins_url_reader.h"
#include "core/installer/ins_session.h"

#include <cstdint>
#include <utility>

struct installer_directory;

struct ins_install_run {
    // manifest outlives the run.
    ins_install_run(ins_session run_session, installer_directory& run_manifest)
        : session(std::move(run_session))
        , manifest(run_manifest)
    {
    }
    ins_install_run(const ins_install_run&) = delete;
    ins_install_run& operator=(const ins_install_run&) = delete;

    // Declared first, so that they outlive the tasks' state below.
    // Fixed when the run starts (its owner may change the disc, when the user has put in the one asked for); the
    // tasks read only this, and the stages their copies of it.
    ins_session session;
    installer_directory& manifest; // not owned

    ins_url_reader_options reader_options; // what the pipeline's builder gives the readers it makes
    ins_install_error install_error; // the download's last failure (ins_take_install_error)
    int32_t kept_unasked = 0; // changed files the latest planning with questions kept unasked

    ins_scan_state scan;
    ins_pipeline_state pipeline;
};
