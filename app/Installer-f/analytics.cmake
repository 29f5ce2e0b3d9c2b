# The installer's analytics: the recorder that adds the install events, and the upload of finished sessions to
# the lookup server through the HTTP client.
pkg_check_modules(INS_ANALYTICS_JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
corvida_library(corvida_ins_analytics
    SOURCES ins_analytics.cpp
    PUBLIC_LIBS corvida_analytics corvida_thread corvida_types
    PRIVATE_LIBS corvida_installer_core corvida_http corvida_http_settings corvida_debug
        PkgConfig::INS_ANALYTICS_JSONCPP)

# The URL signer reports failures of the signing service to the process-wide recorder through the runloop.
target_link_libraries(corvida_install_engine PRIVATE corvida_analytics)

# Against the stand-in lookup server on 127.0.0.1, with a small pool and a runloop that the test thread runs.
if(CORVIDA_BUILD_TESTS)
    corvida_test(corvida_ins_analytics_tests
        SOURCES
            tests/analytics_test.cpp
        LIBS corvida_standin_test_support corvida_ins_analytics corvida_install_engine corvida_analytics corvida_installer_core corvida_http
            corvida_http_settings corvida_lang corvida_files corvida_ui corvida_debug corvida_thread
            corvida_platform corvida_standin PkgConfig::ENGINE_HTTPLIB PkgConfig::ENGINE_JSONCPP
            PkgConfig::ENGINE_OPENSSL
        # The upload moves between the downloader thread, pool workers and the runloop.
        LABELS tsan)
    target_compile_definitions(corvida_ins_analytics_tests
        PRIVATE HEADLESS_INSTALL_PROGRAM="$<TARGET_FILE:corvida-headless-install>")
    add_dependencies(corvida_ins_analytics_tests corvida-headless-install)
endif()

# The headless install records its session and, when allowed, uploads it at the end.
target_link_libraries(corvida-headless-install PRIVATE corvida_ins_analytics)
