# The macOS check: compiles and links for macOS, with the Zig toolchain and
# the flags of `make dist` (this file includes scripts/dist.mk and shares its
# objects), what a Mac developer builds there, so that a call or a header
# macOS lacks fails here instead of on a Mac later:
#   the agent                                   for both Macs, as dist builds it
#   the agent's unit and protocol test programs,
#   the benchmarks and the updater's C++ core
#   with its unit tests                         for each CPU of TEST_TARGETS
# and reads the shell scripts a Mac runs for what its bash 3.2 cannot run
# (scripts/check_bash32.sh).
# GoogleTest (Debian's googletest sources in /usr/src) and Google Benchmark
# (Debian's source package, scripts/setup_benchmark_source.sh) are built from
# source for each of those. Nothing here runs: that needs a Mac. `make
# check-macos` runs this file with ZIG and BENCHMARK set.
include scripts/dist.mk
.DEFAULT_GOAL := check

GTEST ?= /usr/src/googletest/googletest
BENCHMARK ?= .tools/src/benchmark-1.7.1
CHECK := $(OBJ)/check
# One CPU is enough to find a call or a header macOS lacks; both would
# double the time for little. (The Intel test programs would not link with
# Zig 0.11 either: the base64 test asks __builtin_cpu_supports, whose
# __cpu_model Apple's compiler runtime has and Zig's lacks.)
TEST_TARGETS ?= macos-arm64

SUPPORT_SOURCES := tests/support/agent_process.cpp tests/support/probes_darwin.cpp
UNIT_SOURCES := $(sort $(wildcard tests/unit/*.cpp))
PROTOCOL_SOURCES := $(sort $(wildcard tests/protocol/*.cpp))
UPDATER_CORE_SOURCES := $(sort $(wildcard updater/core/*.cpp))
UPDATER_TEST_SOURCES := $(sort $(wildcard tests/updater/core/*.cpp))
BENCH_PROGRAMS := $(sort $(wildcard bench/*.cpp))
# Programs of several sources, a folder each (bench/scale/).
BENCH_FOLDERS := $(patsubst bench/%/main.cpp,%,$(wildcard bench/*/main.cpp))
BENCH_SUPPORT_SOURCES := bench/support/host.cpp bench/support/system_darwin.cpp
BENCHMARK_SOURCES = $(filter-out %/benchmark_main.cc,$(wildcard $(BENCHMARK)/src/*.cc))

# The tests and benchmarks with the release build's warnings as errors, but
# unoptimised: they are only compiled, and -O0 halves the time.
# They see every layer of the agent, as the whole agent's CMake target lets
# them.
TEST_CXXFLAGS := $(filter-out -O3 -DNDEBUG,$(CXXFLAGS)) -O0 $(call layer_includes,src) -isystem $(GTEST)/include \
  -isystem $(BENCHMARK)/include
# Values the CMake build gives; nothing here runs, so they need only compile.
TEST_DEFINES := -DKORVEL_AGENT_PATH='"/nonexistent/korvel-remote-helper"' \
  -DKORVEL_JSONTESTSUITE_DIR='"/nonexistent"'
# Third-party sources, built as their own builds would on a Mac.
GTEST_FLAGS := -std=c++20 -O0 -w -isystem $(GTEST)/include -I$(GTEST)
BENCHMARK_FLAGS := -std=c++20 -O0 -w -isystem $(BENCHMARK)/include -DHAVE_STD_REGEX -DHAVE_STEADY_CLOCK \
  -DBENCHMARK_STATIC_DEFINE -DNDEBUG

zig_target_macos-arm64 := aarch64-macos.13.0
zig_target_macos-x86_64 := x86_64-macos.13.0

# Every object stays for the next run, those only pattern rules name too.
.SECONDARY:

.PHONY: check bash32
check: bash32 $(OUT)/korvel-remote-helper-macos-arm64 $(OUT)/korvel-remote-helper-macos-x86_64 \
  $(foreach t,$(TEST_TARGETS),$(CHECK)/$(t)/bin/korvel_unit_tests $(CHECK)/$(t)/bin/korvel_protocol_tests \
    $(CHECK)/$(t)/bin/korvel_updater_core_tests $(patsubst bench/%.cpp,$(CHECK)/$(t)/bench/bench_%,$(BENCH_PROGRAMS)) \
    $(patsubst %,$(CHECK)/$(t)/bench/bench_%,$(BENCH_FOLDERS)))

bash32:
	@bash scripts/check_bash32.sh

check_objects = $(patsubst %,$(CHECK)/$(1)/%.o,$(basename $(2)))

# $(1): target name (macos-arm64)
define check_target
$(1)_CHECK_CXX := $(ZIG) c++ -target $(zig_target_$(1))
# The agent's objects as dist builds them, all but main().
$(1)_AGENT := $(filter-out %/main.o,$($(1)_OBJECTS))
$(1)_GTEST := $(CHECK)/$(1)/third_party/gtest-all.o $(CHECK)/$(1)/third_party/gtest_main.o
$(1)_BENCHMARK = $$(patsubst $(BENCHMARK)/src/%.cc,$(CHECK)/$(1)/third_party/benchmark/%.o,$$(BENCHMARK_SOURCES))
$(1)_SUPPORT := $(call check_objects,$(1),$(SUPPORT_SOURCES))

$(CHECK)/$(1)/bin/korvel_unit_tests: $(call check_objects,$(1),$(UNIT_SOURCES)) $$($(1)_SUPPORT) $$($(1)_AGENT) $$($(1)_GTEST)
	@mkdir -p $$(@D)
	@echo "link $$@"
	@$$($(1)_CHECK_CXX) $$^ -o $$@

$(CHECK)/$(1)/bin/korvel_protocol_tests: $(call check_objects,$(1),$(PROTOCOL_SOURCES)) $$($(1)_SUPPORT) $$($(1)_AGENT) $$($(1)_GTEST)
	@mkdir -p $$(@D)
	@echo "link $$@"
	@$$($(1)_CHECK_CXX) $$^ -o $$@

$(CHECK)/$(1)/bin/korvel_updater_core_tests: $(call check_objects,$(1),$(UPDATER_TEST_SOURCES) $(UPDATER_CORE_SOURCES)) $$($(1)_GTEST)
	@mkdir -p $$(@D)
	@echo "link $$@"
	@$$($(1)_CHECK_CXX) $$^ -o $$@

$(CHECK)/$(1)/bench/bench_%: $(CHECK)/$(1)/bench/%.o $(call check_objects,$(1),$(BENCH_SUPPORT_SOURCES)) $$($(1)_AGENT) $$($(1)_BENCHMARK)
	@mkdir -p $$(@D)
	@echo "link $$@"
	@$$($(1)_CHECK_CXX) $$^ -o $$@


$(CHECK)/$(1)/tests/%.o: tests/%.cpp $(OBJ)/include/.stamp $(LAYER_ROOTS)/.stamp scripts/check_macos.mk
	@mkdir -p $$(@D)
	$$($(1)_CHECK_CXX) $(TEST_CXXFLAGS) $(TEST_DEFINES) -Itests/support -Iupdater -MMD -MP -c $$< -o $$@

$(CHECK)/$(1)/updater/%.o: updater/%.cpp scripts/check_macos.mk
	@mkdir -p $$(@D)
	$$($(1)_CHECK_CXX) $(TEST_CXXFLAGS) -Iupdater -MMD -MP -c $$< -o $$@

$(CHECK)/$(1)/bench/%.o: bench/%.cpp $(OBJ)/include/.stamp $(LAYER_ROOTS)/.stamp scripts/check_macos.mk
	@mkdir -p $$(@D)
	$$($(1)_CHECK_CXX) $(TEST_CXXFLAGS) $(TEST_DEFINES) -Ibench -MMD -MP -c $$< -o $$@

$(CHECK)/$(1)/third_party/%.o: $(GTEST)/src/%.cc scripts/check_macos.mk
	@mkdir -p $$(@D)
	$$($(1)_CHECK_CXX) $(GTEST_FLAGS) -c $$< -o $$@

$(CHECK)/$(1)/third_party/benchmark/%.o: $(BENCHMARK)/src/%.cc scripts/check_macos.mk
	@mkdir -p $$(@D)
	$$($(1)_CHECK_CXX) $(BENCHMARK_FLAGS) -c $$< -o $$@

-include $$(wildcard $(CHECK)/$(1)/*/*.d $(CHECK)/$(1)/*/*/*.d)
endef

$(foreach t,$(TEST_TARGETS),$(eval $(call check_target,$(t))))

# $(1): target name, $(2): a benchmark of several sources, a folder of its
# own: its folder's objects in place of one.
define check_bench_folder
$(CHECK)/$(1)/bench/bench_$(2): $(call check_objects,$(1),$(wildcard bench/$(2)/*.cpp)) \
  $(call check_objects,$(1),$(BENCH_SUPPORT_SOURCES)) $$($(1)_AGENT) $$($(1)_BENCHMARK)
	@mkdir -p $$(@D)
	@echo "link $$@"
	@$$($(1)_CHECK_CXX) $$^ -o $$@
endef

$(foreach t,$(TEST_TARGETS),$(foreach p,$(BENCH_FOLDERS),$(eval $(call check_bench_folder,$(t),$(p)))))
