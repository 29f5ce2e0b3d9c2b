# The two commands a new machine needs:
#   make run   build the program and run its main job through its window (on the display, or driven by a
#              script under a private X server when there is none)
#   make test  build every test with AddressSanitizer + UndefinedBehaviorSanitizer and run them, then the
#              threaded ones again under ThreadSanitizer; both builds check main-thread entry points
# Both install the Debian packages they need first (scripts/setup.sh, as root).

JOBS ?= $(shell nproc)
BUILD := build

# The compiler cache rewrites paths below the tree, so a fresh clone elsewhere reuses its objects.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
# intercept_tls_get_addr=0: the sanitizer runtime of GCC 12 mistakes some threads' dynamic TLS blocks for an old
# glibc's, and the leak checker's tracer then dies at a program's exit ("Tracer caught signal 11") after its tests
# passed. Every program of the sanitizer builds carries the option too (tools/testing/sanitizer_default_options.cpp), so a
# run started outside this Makefile has it as well.
export ASAN_OPTIONS := detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:intercept_tls_get_addr=0
export UBSAN_OPTIONS := halt_on_error=1:print_stacktrace=1:suppressions=$(CURDIR)/.sanitizers/ubsan.supp
export TSAN_OPTIONS := halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/.sanitizers/tsan.supp

.PHONY: all setup setup-fuzz release run run-headless test test-asan test-tsan test-ui-flows test-validation bench clean

all: release

setup:
	@scripts/setup.sh

$(BUILD)/release/build.ninja: | setup
	cmake -S . -B $(BUILD)/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVIDA_BUILD_TESTS=OFF

release: setup $(BUILD)/release/build.ninja
	cmake --build $(BUILD)/release -j $(JOBS)

run: release
	@scripts/run.sh $(BUILD)/release

# The same job through the headless install program, with the content-network install.
run-headless: release
	@scripts/run_headless.sh $(BUILD)/release

# The test build checks that the fuzz targets compile with clang (corvida_fuzz_targets_compile_with_clang): it needs
# the packages of make fuzz.
setup-fuzz:
	@scripts/setup.sh fuzz

$(BUILD)/asan/build.ninja: | setup-fuzz
	cmake -S . -B $(BUILD)/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVIDA_SANITIZE=address,undefined \
		-DCORVIDA_THREAD_CHECKS=ON

test-asan: setup-fuzz $(BUILD)/asan/build.ninja
	cmake --build $(BUILD)/asan -j $(JOBS)
	ctest --test-dir $(BUILD)/asan --output-on-failure -j $(JOBS) --timeout 300 -LE validation

$(BUILD)/tsan/build.ninja: | setup
	cmake -S . -B $(BUILD)/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVIDA_SANITIZE=thread \
		-DCORVIDA_THREAD_CHECKS=ON

# Only the test programs with threaded tests (label "tsan") are built and run here.
test-tsan: setup $(BUILD)/tsan/build.ninja
	cmake --build $(BUILD)/tsan -j $(JOBS) --target corvida_tsan_tests
	ctest --test-dir $(BUILD)/tsan --output-on-failure -j $(JOBS) --timeout 300 -L tsan

test: test-asan test-tsan

# Every installer flow as a UI script in the real window (label "ui_flow"), each under its own Xvfb against its
# own stand-in services: scripts/ui_flow.sh, the scripts in app/Installer-f/programs/tests/ui_flows/. "make test" runs them
# with the rest; this runs only them, building only the programs they need.
test-ui-flows: setup $(BUILD)/asan/build.ninja
	cmake --build $(BUILD)/asan -j $(JOBS) --target corvida-installer corvida-standin corvida-mkbuild
	ctest --test-dir $(BUILD)/asan --output-on-failure -j $(JOBS) -L ui_flow

# Opt-in: the Vulkan back end, every shipped shader module and a script run of the installer under Khronos'
# validation layer (label "validation"), which must report nothing.
# It builds in a folder of its own, so that "make test" never compiles the program.
$(BUILD)/validation/build.ninja: | setup
	cmake -S . -B $(BUILD)/validation -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCORVIDA_SANITIZE=address,undefined -DCORVIDA_THREAD_CHECKS=ON -DCORVIDA_VALIDATION_TESTS=ON

test-validation: setup $(BUILD)/validation/build.ninja
	cmake --build $(BUILD)/validation -j $(JOBS) --target corvida_gfx_vk_validation_tests
	ctest --test-dir $(BUILD)/validation --output-on-failure -j $(JOBS) --timeout 300 -L validation

$(BUILD)/bench/build.ninja: | setup
	cmake -S . -B $(BUILD)/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVIDA_BUILD_TESTS=OFF -DCORVIDA_BUILD_BENCH=ON

# bench_scan and bench_install measure the headless install as a whole process beside a user's script, and
# bench_window_install the install through the window beside the headless one; they run reduced sizes unless
# CORVIDA_BENCH_FULL=1 (CORVIDA_BENCH_ROUNDS sets the rounds per case).
bench: setup $(BUILD)/bench/build.ninja
	cmake --build $(BUILD)/bench -j $(JOBS)
	@for b in $(BUILD)/bench/bench/bench_*; do echo "== $$b"; $$b || exit 1; done

# Every parser that reads outside input as a libFuzzer program (clang, AddressSanitizer and UndefinedBehavior-
# Sanitizer), each run for FUZZ_SECONDS with its corpus kept in $(BUILD)/fuzz/corpus. make test replays the
# seeds through the same entry points.
FUZZ_SECONDS ?= 60

$(BUILD)/fuzz/build.ninja:
	@scripts/setup.sh fuzz
	CC=clang CXX=clang++ cmake -S . -B $(BUILD)/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCORVIDA_SANITIZE=address,undefined -DCORVIDA_FUZZING=ON -DCORVIDA_BUILD_TESTS=OFF

fuzz: $(BUILD)/fuzz/build.ninja
	@scripts/setup.sh fuzz
	cmake --build $(BUILD)/fuzz -j $(JOBS) --target corvida_fuzzers
	scripts/fuzz.sh $(BUILD)/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD)
