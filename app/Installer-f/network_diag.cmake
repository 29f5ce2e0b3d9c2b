# The network diagnostics run: requests through the HTTP client with their verbose trace, ping and traceroute
# through the platform's process capture, all written into one report. The window that shows it comes with the
# widget toolkit; corvida-network-diag runs it without one.
corvida_library(corvida_network_diag
    SOURCES network_diag.cpp
    PUBLIC_LIBS corvida_types
    PRIVATE_LIBS corvida_http corvida_http_settings corvida_installer_core corvida_files corvida_debug
        corvida_platform Threads::Threads)

# The program's composition root (headless_wiring.h).
corvida_library(corvida_network_diag_wiring
    SOURCES network_diag_wiring.cpp
    PUBLIC_LIBS corvida_types
    PRIVATE_LIBS corvida_ui corvida_thread corvida_debug)

add_executable(corvida-network-diag network_diag_main.cpp)
target_compile_options(corvida-network-diag PRIVATE ${CORVIDA_WARNINGS})
target_link_libraries(corvida-network-diag PRIVATE corvida_network_diag_wiring corvida_network_diag corvida_http corvida_http_settings
    corvida_installer_core corvida_files corvida_ui corvida_debug corvida_platform corvida_types)

# Against the in-process stand-in on 127.0.0.1, with reports in temporary folders; the commands run on threads
# of their own, so ThreadSanitizer runs these too. The engine's dialogs and the diagnostics window run here as well,
# headless on the widget toolkit's test host, clicked through the toolkit's mouse routing.
if(CORVIDA_BUILD_TESTS)
    pkg_check_modules(DIAG_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
    pkg_check_modules(DIAG_JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
    pkg_check_modules(DIAG_OPENSSL REQUIRED IMPORTED_TARGET openssl)
    corvida_test(corvida_network_diag_tests
        SOURCES
            tests/network_diag_test.cpp
            tests/ins_dialogs_test.cpp
            tests/ui_window_network_diag_test.cpp
            ${PROJECT_SOURCE_DIR}/core/GUI/tests/gui_test_host.cpp
        LIBS corvida_installer_dialogs corvida_gui corvida_engine_test_support
            corvida_standin_test_support corvida_network_diag corvida_http corvida_http_settings corvida_installer_core corvida_files
            corvida_debug corvida_thread corvida_platform corvida_standin PkgConfig::DIAG_HTTPLIB
            PkgConfig::DIAG_JSONCPP PkgConfig::DIAG_OPENSSL
        LABELS tsan)
endif()

# The hosts the diagnostics hand to ping and traceroute, from any text (libFuzzer with make fuzz; make test replays
# the seeds).
corvida_fuzz_targets(network_diag
    TARGETS diag_host
    LIBS corvida_network_diag corvida_debug corvida_types)
