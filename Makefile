# make run   - install what is missing, build, start the agent on this terminal
# make test  - install what is missing, build, run every test
#   (KORVEL_JSON_CORPUS=DIR: the JSONTestSuite copy the parser's corpus test
#   reads; without it the one in ../shared, and the test skips where there is
#   none)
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
.PHONY: setup build run test test-asan test-tsan fuzz bench bench-scale bench-scale-quick clean dist test-dist check-macos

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

setup:
	@bash scripts/setup.sh

build: setup
	cmake --preset $(PRESET) >/dev/null
	cmake --build --preset $(PRESET)

run: build
	@echo "Starting korvel-remote-helper. After its hello line, type one JSON request a line, for example" >&2
	@echo '  {"kind":"request","id":1,"operation":"fs","method":"stat","path":"/tmp"}' >&2
	@echo "Ctrl-D ends it (docs/protocol.md has every request)." >&2
	./build/bin/korvel-remote-helper

# A skipped corpus test says why at the end, where it is seen.
test: build
	@status=0; ctest --preset $(PRESET) || status=$$?; \
	grep -h "The JSONTestSuite corpus" "$(binary_dir)/Testing/Temporary/LastTest.log" 2>/dev/null | head -n 1; \
	exit $$status

test-asan: setup
	bash scripts/test_sanitized.sh asan

test-tsan: setup
	bash scripts/test_sanitized.sh tsan

FUZZ_SECONDS ?= 60
fuzz: setup
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash fuzz/run.sh

bench: build
	bash bench/run.sh

bench-scale: build
	bash bench/scale.sh

bench-scale-quick: build
	bash bench/scale.sh --quick

DIST_JOBS ?= $(shell n=$$(getconf _NPROCESSORS_ONLN); echo $$((n < 8 ? n : 8)))
dist: setup
	$(MAKE) --no-print-directory -f scripts/dist.mk -j$(DIST_JOBS) ZIG="$$(bash scripts/setup_zig.sh)"
	bash scripts/check_dist.sh dist

test-dist: build dist
	bash scripts/test_dist.sh

check-macos: setup
	$(MAKE) --no-print-directory -f scripts/check_macos.mk -j$(DIST_JOBS) ZIG="$$(bash scripts/setup_zig.sh)" \
	  BENCHMARK="$$(bash scripts/setup_benchmark_source.sh)"

clean:
	rm -rf build build-* dist
