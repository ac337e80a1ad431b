# The macOS check: compiles and links for macOS, with the Zig toolchain and
# the flags of `make dist` (this file includes scripts/dist.mk and shares its
# objects), what a Mac developer builds there, so that a call or a header
# macOS lacks fails here instead of on a Mac later:
#   the agent                                   for both Macs, as dist builds it
#   the agent's unit and protocol test programs,
#   the benchmarks and the updater's C++ core
#   with its unit tests                         for each CPU of TEST_TARGETS
# and reads the shell scripts a Mac runs for what its bash 3.2 cannot run
# (scripts/check_bash32.sh). The updater library itself needs AppKit, which
# is not here: CMake, configured for a Mac, is read for the CPUs and the
# oldest macOS it gives the library (scripts/check_macos_cmake.py), and a
# stand-in made of the updater's C++ core, linked for both Macs and joined
# into one file by llvm-lipo, is read by the Mach-O reader that a Mac's make
# test runs on the real library (scripts/macho_slices.py).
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
# The unit tests, a program for each layer (tests/unit/<layer>/).
UNIT_LAYERS := $(notdir $(patsubst %/,%,$(sort $(dir $(wildcard tests/unit/*/*.cpp)))))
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

.PHONY: check bash32 updater-cmake
check: bash32 updater-cmake $(CHECK)/universal/libkorvel-updater-core.dylib \
  $(OUT)/korvel-remote-helper-macos-arm64 $(OUT)/korvel-remote-helper-macos-x86_64 \
  $(foreach t,$(TEST_TARGETS),$(foreach l,$(UNIT_LAYERS),$(CHECK)/$(t)/bin/korvel_$(l)_unit_tests) $(CHECK)/$(t)/bin/korvel_protocol_tests \
    $(CHECK)/$(t)/bin/korvel_updater_core_tests $(patsubst bench/%.cpp,$(CHECK)/$(t)/bench/bench_%,$(BENCH_PROGRAMS)) \
    $(patsubst %,$(CHECK)/$(t)/bench/bench_%,$(BENCH_FOLDERS)))

bash32:
	@bash scripts/check_bash32.sh

# What the library promises a host (docs/updater.md).
UPDATER_ARCHES := arm64,x86_64
UPDATER_MINOS := 13.0
LIPO ?= llvm-lipo-14

updater-cmake:
	@python3 scripts/check_macos_cmake.py $(CHECK)/cmake-macos --arches $(UPDATER_ARCHES) --minos $(UPDATER_MINOS)

# $(1): target name: the updater's C++ core as one slice of a dylib,
# optimised and named as the library is.
define updater_slice
$(CHECK)/universal/$(1)/%.o: updater/core/%.cpp $(OBJ)/include/.stamp scripts/check_macos.mk
	@mkdir -p $$(@D)
	$(ZIG) c++ -target $(zig_target_$(1)) $(CXXFLAGS) -Iupdater -MMD -MP -c $$< -o $$@

$(CHECK)/universal/$(1)/libkorvel-updater-core.dylib: $(patsubst updater/core/%.cpp,$(CHECK)/universal/$(1)/%.o,$(UPDATER_CORE_SOURCES))
	@echo "link $$@"
	@$(ZIG) c++ -target $(zig_target_$(1)) -shared -Wl,-install_name,@rpath/libkorvel-updater.dylib $$^ -o $$@

-include $$(wildcard $(CHECK)/universal/$(1)/*.d)
endef
$(foreach t,macos-arm64 macos-x86_64,$(eval $(call updater_slice,$(t))))

$(CHECK)/universal/libkorvel-updater-core.dylib: $(CHECK)/universal/macos-arm64/libkorvel-updater-core.dylib \
  $(CHECK)/universal/macos-x86_64/libkorvel-updater-core.dylib scripts/macho_slices.py
	$(LIPO) -create $(filter %.dylib,$^) -output $@.new
	python3 scripts/macho_slices.py $@.new --arches $(UPDATER_ARCHES) --minos $(UPDATER_MINOS)
	@mv $@.new $@

check_objects = $(patsubst %,$(CHECK)/$(1)/%.o,$(basename $(2)))

# $(1): target name (macos-arm64)
define check_target
$(1)_CHECK_CXX := $(ZIG) c++ -target $(zig_target_$(1))
# The agent's objects as dist builds them, all but main().
$(1)_AGENT := $(filter-out %/main.o,$($(1)_OBJECTS))
$(1)_GTEST := $(CHECK)/$(1)/third_party/gtest-all.o $(CHECK)/$(1)/third_party/gtest_main.o
$(1)_BENCHMARK = $$(patsubst $(BENCHMARK)/src/%.cc,$(CHECK)/$(1)/third_party/benchmark/%.o,$$(BENCHMARK_SOURCES))
$(1)_SUPPORT := $(call check_objects,$(1),$(SUPPORT_SOURCES))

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

-include $$(wildcard $(CHECK)/$(1)/*/*.d $(CHECK)/$(1)/*/*/*.d $(CHECK)/$(1)/*/*/*/*.d)
endef

$(foreach t,$(TEST_TARGETS),$(eval $(call check_target,$(t))))

# $(1): target name, $(2): layer: the unit tests of that layer, one program.
define check_unit_layer
$(CHECK)/$(1)/bin/korvel_$(2)_unit_tests: $(call check_objects,$(1),$(sort $(wildcard tests/unit/$(2)/*.cpp))) \
  $$($(1)_SUPPORT) $$($(1)_AGENT) $$($(1)_GTEST)
	@mkdir -p $$(@D)
	@echo "link $$@"
	@$$($(1)_CHECK_CXX) $$^ -o $$@
endef

$(foreach t,$(TEST_TARGETS),$(foreach l,$(UNIT_LAYERS),$(eval $(call check_unit_layer,$(t),$(l)))))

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
