# make run   - install what the agent needs, build the agent alone, start it
#   on this terminal
# make test  - install what the tests need too, build everything, run every
#   test (KORVEL_JSON_CORPUS=DIR: the JSONTestSuite copy the parser's corpus
#   test reads; without it the one in ../shared, and the test skips where
#   there is none)
# make bench - build and run the benchmarks
# make bench-scale - only the scale benchmark (every core, then two), which
#   writes docs/scale-results.tsv and the SVG curves in docs/
# make bench-scale-quick - a smaller subset of it, into build/bench/scale-quick/
# make test-asan, make test-tsan - every test under AddressSanitizer with
#   UndefinedBehaviorSanitizer, or under ThreadSanitizer; any report fails
# make fuzz  - build the libFuzzer targets and run each for FUZZ_SECONDS (60)
# make dist  - the release agents for Linux (x86-64, aarch64) and macOS
#   (arm64, x86-64) with SHA256SUMS, into dist/
# make test-dist - the agent tests against each Linux agent in dist/
# make check-macos - compile and link for macOS, with the toolchain of make
#   dist, the agent (both Macs), its test programs, the benchmarks and the
#   updater's C++ core (Apple silicon); nothing of it runs here
# PRESET=NAME (CMakePresets.json; release by default) builds, runs and tests
# another preset, in that preset's build directory.
#
# Each target first installs the set-up layers it needs (scripts/setup.sh,
# one package list per layer in scripts/, docs/setup.md): run for make run;
# run, test and updater for make test; bench for the benchmarks; clang for
# the clang presets, the sanitizer runs and make fuzz; release for make dist,
# with test for make test-dist and make check-macos.
.PHONY: build run test test-asan test-tsan fuzz bench bench-scale bench-scale-quick clean dist test-dist check-macos

PRESET ?= release

# The JSONTestSuite copy the request parser's corpus test reads (the folder
# holding test_parsing/); where it is named it must be there, as in CI.
# Without it the test reads ../shared/jsontestsuite and skips where that is
# missing. The tests run in the build tree, so a relative name is made
# absolute here.
ifneq ($(KORVEL_JSON_CORPUS),)
override KORVEL_JSON_CORPUS := $(abspath $(KORVEL_JSON_CORPUS))
export KORVEL_JSON_CORPUS
endif
binary_dir = $$(cmake -DPRESET=$(PRESET) -P scripts/preset_binary_dir.cmake)

# The presets built with clang need its layer.
clang_presets := clang asan tsan fuzz
compiler_layer := $(if $(filter $(PRESET),$(clang_presets)),clang)
setup = bash scripts/setup.sh $(1)
# What make test and the sanitizer runs configure: the whole tree, also in a
# build directory that make run set up for the agent alone.
export KORVEL_CONFIGURE_FLAGS := -DKORVEL_AGENT_ONLY=OFF

build:
	@$(call setup,run test updater $(compiler_layer))
	cmake --preset $(PRESET) $(KORVEL_CONFIGURE_FLAGS) >/dev/null
	cmake --build --preset $(PRESET)

# A build directory that is not configured yet is configured for the agent
# alone, which needs only the run layer; one that is stays as it is. Either
# way only the agent is built.
run:
	@$(call setup,run $(compiler_layer))
	@[ -f "$(binary_dir)/CMakeCache.txt" ] || cmake --preset $(PRESET) -DKORVEL_AGENT_ONLY=ON >/dev/null
	cmake --build --preset $(PRESET) --target korvel-remote-helper
	@agent=$(binary_dir)/bin/korvel-remote-helper; \
	echo "Starting $${agent#$(CURDIR)/}. After its hello line, type one JSON request a line;" >&2; \
	echo "it answers each with one line. For example:" >&2; \
	echo '  {"kind":"request","id":1,"operation":"fs","method":"stat","path":"/tmp"}' >&2; \
	echo 'A line that breaks the protocol (not JSON, a bad or reused "id", ...) ends the agent' >&2; \
	echo "without a word, as the protocol says; so does Ctrl-D. tools/korvel shell is the" >&2; \
	echo "friendly way: it builds the requests and decodes the replies. Every request is in" >&2; \
	echo "docs/protocol.md." >&2; \
	exec "$$agent"

# A skipped corpus test says why at the end, where it is seen.
test: build
	@status=0; ctest --preset $(PRESET) || status=$$?; \
	grep -h "The JSONTestSuite corpus" "$(binary_dir)/Testing/Temporary/LastTest.log" 2>/dev/null | head -n 1; \
	exit $$status

test-asan:
	@$(call setup,run test updater clang)
	bash scripts/test_sanitized.sh asan

test-tsan:
	@$(call setup,run test updater clang)
	bash scripts/test_sanitized.sh tsan

FUZZ_SECONDS ?= 60
fuzz:
	@$(call setup,run clang)
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash fuzz/run.sh

bench: build
	@$(call setup,bench)
	bash bench/run.sh

bench-scale: build
	@$(call setup,bench)
	bash bench/scale.sh

bench-scale-quick: build
	@$(call setup,bench)
	bash bench/scale.sh --quick

DIST_JOBS ?= $(shell n=$$(getconf _NPROCESSORS_ONLN); echo $$((n < 8 ? n : 8)))
dist:
	@$(call setup,run release)
	$(MAKE) --no-print-directory -f scripts/dist.mk -j$(DIST_JOBS) ZIG="$$(bash scripts/setup_zig.sh)"
	bash scripts/check_dist.sh dist

test-dist: build dist
	bash scripts/test_dist.sh

# It configures the whole tree as for macOS (with Python), so it needs the
# test layer too.
check-macos:
	@$(call setup,run test release)
	$(MAKE) --no-print-directory -f scripts/check_macos.mk -j$(DIST_JOBS) ZIG="$$(bash scripts/setup_zig.sh)" \
	  BENCHMARK="$$(bash scripts/setup_benchmark_source.sh)"

clean:
	rm -rf build build-* dist
