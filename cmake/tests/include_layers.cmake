# Dependencies run one way. Reads every #include line of the tree's sources and checks that each folder reaches
# only the folders below it, and that system interfaces stay in platform/. Run as a test:
#   cmake -DSOURCE_DIR=<top of the tree> -P include_layers.cmake
#
# The layers, lowest first. A folder may include its own headers and those of the folders listed for it.
set(layers
    "core/types:"
    "platform:core/types"
    "core/debug:core/types platform"
    "core/thread:core/types platform core/debug"
    "core/files:core/types platform core/debug"
    "core/lang:core/types platform core/debug core/files"
    # The HTTP client is a core service: it never reaches the shell.
    "core/http:core/types core/debug core/thread core/files"
    "core/analytics:core/types platform core/debug core/thread core/lang core/http"
    # The loopback web server reports its port to the analytics and hands redirects to the main thread.
    "core/web:core/types platform core/debug core/thread core/analytics"
    # The embedded browser's bridge and navigation rules talk to its engine only through their host interface; the
    # texts a server names in them are read with the platform's Unicode tables.
    "core/web_view:core/types core/debug platform/unicode"
    # The Vulkan back end implements the device layer's interfaces and sits below the shell: its windows are the
    # display layer's, their surfaces come from the display layer's surface maker, and the runtime facts it asks
    # about (the main thread, the quit flag, the alert queues) are core/thread's and core/debug's. Listed before
    # core/gfx, which it lies inside (a nested layer is matched first).
    "core/gfx/Vulkan:core/types platform core/debug core/thread core/files core/gfx"
    # The graphics device layer reaches the shell only through service records; the back end's windows implement
    # its window interface.
    "core/gfx:core/types core/debug core/thread core/files"
    # The environment block fills a streaming buffer of the device; the shell's start-up and frame timer call it.
    "engine/effects:core/types core/debug core/thread core/gfx"
    # Textures sit on the graphics device layer only; the 2D layer on textures.
    "core/TEX:core/types core/debug core/thread core/files core/gfx"
    "core/OGL:core/types core/debug core/thread core/files core/gfx core/TEX"
    # The shell's start-up starts the HTTP client and its shutdown drops the analytics recorder; its window manager
    # registers the 2D layer's pipeline builders and saves captures through the texture writers.
    "core/ui:core/types platform core/debug core/thread core/files core/lang core/http core/analytics core/gfx core/TEX core/OGL"
    # The command line's user-interface test commands walk the widget toolkit's tree: above the toolkit, and listed
    # before core/GUI, which holds their folder. Their tests read the log and the alerts a script run leaves.
    "core/GUI/cli:core/types core/debug core/thread core/ui core/web_view core/CLI core/GUI"
    # The command line of test and script runs drives the shell (its frame timer, named commands, quit flag).
    "core/CLI:core/types platform core/debug core/thread core/files core/ui"
    # The widget toolkit draws through the 2D layer, registers its commands with the command line and gives the
    # shell its one GUI interface; what it reads of the shell comes through its host record.
    "core/GUI:core/types platform core/debug core/thread core/files core/lang core/gfx core/TEX core/OGL core/ui core/CLI"
    # The sign-in decodes the account's avatar with the texture readers and shows its pages in the web view.
    "core/installer:core/types platform core/debug core/thread core/files core/lang core/http core/web core/web_view core/TEX"
    # The desktop's GTK module: the web view's engine implements the browser host interface of core/web_view and
    # logs its start; the dialogs are the display layer's.
    "desktop_gtk:core/types platform core/debug core/web_view"
    # The installer application, bottom first. Its tasks without a window: stages, scan, plan, flow, analytics,
    # diagnostics.
    "app/Installer-f/engine:core/types platform core/debug core/thread core/files core/lang core/http core/analytics core/ui core/installer"
    # The wizard framework and the steps and screens the wizards share.
    "app/Installer-f/ins_common:core/types platform core/debug core/thread core/files core/http core/gfx core/TEX core/OGL core/ui core/CLI core/GUI core/GUI/cli core/web_view core/installer app/Installer-f/engine"
    # One wizard per flow.
    "app/Installer-f/wizards:core/types platform core/debug core/files core/http core/ui core/GUI core/installer app/Installer-f/engine app/Installer-f/ins_common"
    # The windows that are no step: the main window, the settings popup, the loading screen.
    "app/Installer-f/windows:core/types platform core/debug core/thread core/files core/lang core/http core/ui core/GUI core/installer app/Installer-f/engine app/Installer-f/ins_common"
    # The composition roots: the shell and toolkit wiring, the sign-in's browser windows on the web view's engine,
    # the analytics session's monitors.
    "app/Installer-f/wiring:core/types platform core/debug core/thread core/files core/lang core/http core/analytics core/web core/web_view core/gfx core/gfx/Vulkan core/TEX core/OGL engine/effects core/ui core/CLI core/GUI core/GUI/cli core/installer desktop_gtk app/Installer-f/engine app/Installer-f/ins_common app/Installer-f/wizards app/Installer-f/windows"
    # The programs over their wiring.
    "app/Installer-f/programs:core/types platform core/debug core/thread core/files core/http core/analytics core/web core/web_view core/ui core/CLI core/GUI core/installer desktop_gtk app/Installer-f/engine app/Installer-f/ins_common app/Installer-f/wizards app/Installer-f/windows app/Installer-f/wiring"
    # The stand-in services and fixtures build on the smallest core and the platform layer's sockets only: they play
    # the other side. Test support serves the tests of every layer.
    "tools/testing:core"
    # The tool that puts a UI flow's script into another language reads translation files with the program's reader.
    "tools/flow_lang:core/types core/lang"
    "tools:core/types platform"
    # Benchmarks that start the whole program run it under the test support's private X server and folders.
    "bench:core platform app/Installer-f/engine tools tools/testing")

# Parts of a layer that link system libraries of their own (X11, GTK, WebKitGTK) and the only
# folders that may reach them: "<part>:<folders>". The Vulkan back end reaches the display layer for its windows
# and their surfaces.
set(restricted
    "platform/display:platform/display desktop_gtk core/ui core/gfx/Vulkan core/analytics app bench"
    "desktop_gtk:desktop_gtk app bench")

# Tests may also reach the test support of any folder, the stand-in services they start, and the Vulkan back end
# whose device the tests of the layers above it draw on.
set(test_extra "tools" "core/gfx/Vulkan")

# Headers of the operating system's own interfaces: only platform/, tests that set up what they check, and the
# test support in tools/testing that starts servers for them include them.
set(system_header_regex "^(sys/|unistd\\.h|fcntl\\.h|dirent\\.h|pthread\\.h|signal\\.h|poll\\.h|spawn\\.h|dlfcn\\.h|netinet/|arpa/|netdb\\.h|X11/|xcb/|xkbcommon/|gtk/|gdk/|glib|webkit|libsoup)")

if(NOT SOURCE_DIR)
    message(FATAL_ERROR "SOURCE_DIR is not set")
endif()

# out: true when path lies below one of the folders.
function(below_any path folders out)
    foreach(folder IN LISTS folders)
        string(LENGTH "${folder}/" n)
        string(SUBSTRING "${path}" 0 ${n} head)
        if(head STREQUAL "${folder}/")
            set(${out} TRUE PARENT_SCOPE)
            return()
        endif()
    endforeach()
    set(${out} FALSE PARENT_SCOPE)
endfunction()

function(folder_of path out)
    foreach(entry IN LISTS layers)
        string(REGEX REPLACE ":.*" "" folder "${entry}")
        below_any("${path}" "${folder}" below)
        if(below)
            set(${out} "${folder}" PARENT_SCOPE)
            return()
        endif()
    endforeach()
    set(${out} "" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" LIST_DIRECTORIES false
    "${SOURCE_DIR}/core/*.h" "${SOURCE_DIR}/core/*.cpp" "${SOURCE_DIR}/app/*.h" "${SOURCE_DIR}/app/*.cpp"
    "${SOURCE_DIR}/platform/*.h" "${SOURCE_DIR}/platform/*.cpp" "${SOURCE_DIR}/tools/*.h" "${SOURCE_DIR}/tools/*.cpp"
    "${SOURCE_DIR}/bench/*.h" "${SOURCE_DIR}/bench/*.cpp" "${SOURCE_DIR}/engine/*.h" "${SOURCE_DIR}/engine/*.cpp"
    "${SOURCE_DIR}/desktop_gtk/*.h" "${SOURCE_DIR}/desktop_gtk/*.cpp")

set(faults "")
set(checked 0)
foreach(source IN LISTS sources)
    folder_of("${source}" folder)
    if(folder STREQUAL "")
        list(APPEND faults "${source}: in no layer; add its folder to the table")
        continue()
    endif()
    set(allowed "${folder}")
    foreach(entry IN LISTS layers)
        if(entry MATCHES "^${folder}:(.*)$")
            string(REPLACE " " ";" below "${CMAKE_MATCH_1}")
            list(APPEND allowed ${below})
        endif()
    endforeach()
    set(is_test FALSE)
    # Fuzz targets are tests of their folder's parsers.
    if(source MATCHES "(^|/)(tests|fuzz)/")
        set(is_test TRUE)
        list(APPEND allowed ${test_extra})
    endif()

    file(STRINGS "${SOURCE_DIR}/${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(line IN LISTS lines)
        math(EXPR checked "${checked} + 1")
        if(line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
            set(target "${CMAKE_MATCH_1}")
            if(NOT target MATCHES "/")
                continue() # a header beside the source
            endif()
            below_any("${target}" "${allowed}" ok)
            # A layer nested inside an allowed layer (core/gfx/Vulkan inside core/gfx) is reached only when it
            # is allowed itself.
            if(ok)
                folder_of("${target}" target_folder)
                list(FIND allowed "${target_folder}" exact)
                if(exact EQUAL -1 AND NOT target_folder STREQUAL folder)
                    foreach(entry IN LISTS layers)
                        string(REGEX REPLACE ":.*" "" layer "${entry}")
                        list(FIND allowed "${layer}" layer_allowed)
                        list(FIND test_extra "${layer}" layer_extra)
                        below_any("${target_folder}" "${layer}" nested)
                        if(nested AND NOT layer_allowed EQUAL -1 AND NOT (is_test AND NOT layer_extra EQUAL -1))
                            set(ok FALSE)
                        endif()
                    endforeach()
                endif()
            endif()
            # A test's support headers below another folder's tests/ are shared test code, not that layer's.
            if(NOT ok AND is_test AND target MATCHES "/tests/")
                set(ok TRUE)
            endif()
            if(NOT ok)
                list(APPEND faults "${source}: includes \"${target}\", above or beside ${folder}")
            endif()
            foreach(entry IN LISTS restricted)
                string(REGEX REPLACE ":.*" "" part "${entry}")
                string(REGEX REPLACE "^[^:]*:" "" users "${entry}")
                string(REPLACE " " ";" users "${users}")
                below_any("${target}" "${part}" restricted_target)
                if(restricted_target)
                    below_any("${source}" "${users}" user_ok)
                    if(NOT user_ok)
                        list(APPEND faults "${source}: includes \"${target}\", which only the folders listed for ${part} may reach")
                    endif()
                endif()
            endforeach()
        elseif(line MATCHES "#[ \t]*include[ \t]*<([^>]+)>")
            set(target "${CMAKE_MATCH_1}")
            if(target MATCHES "${system_header_regex}"
                    AND NOT folder MATCHES "^(platform|desktop_gtk|tools/testing)$"
                    AND NOT is_test)
                list(APPEND faults "${source}: includes <${target}>: only platform/ talks to the system")
            endif()
        endif()
    endforeach()
endforeach()

list(LENGTH sources file_count)
if(faults)
    list(JOIN faults "\n  " text)
    message(FATAL_ERROR "Include lines against the layers:\n  ${text}")
endif()
message(STATUS "${file_count} files, ${checked} include lines, all one way")
