# The release artefacts of the agent, all four from one Zig toolchain:
#   korvel-remote-helper-linux-x86_64, -linux-aarch64   static, against musl
#   korvel-remote-helper-macos-arm64, -macos-x86_64     macOS 13 and later
# and SHA256SUMS over them. `make dist` runs this file with ZIG set to the
# toolchain that scripts/setup_zig.sh installed.
ZIG ?= .tools/zig-0.11.0/zig
# mimalloc's source (scripts/setup_mimalloc.sh), for the static Linux agents.
MIMALLOC ?= $(error MIMALLOC: run through make dist, which installs it)
OUT ?= dist
OBJ ?= build-dist

# The same sources as the agent's CMake build, each platform file for its system.
SOURCES := $(sort $(wildcard agent/core/*.cpp agent/fs/*.cpp agent/git/*.cpp agent/service/*.cpp)) agent/src/main.cpp

# Warnings as in CMakeLists.txt, and as errors: the macOS pair is never built
# on a Mac here, so this compile is its only check.
WARNINGS := -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion -Wno-missing-field-initializers -Werror
# Only Boost and tl::expected from the build machine's /usr/include: the
# whole of it would put glibc's headers before the target's own C library.
CXXFLAGS := -std=c++20 -O3 -DNDEBUG $(WARNINGS) -isystem $(OBJ)/include -Iagent
LDFLAGS := -s

ARTEFACTS := linux-x86_64 linux-aarch64 macos-arm64 macos-x86_64
BINARIES := $(ARTEFACTS:%=$(OUT)/korvel-remote-helper-%)

# Zig keeps the C and C++ runtimes it builds for each target in its cache.
export ZIG_GLOBAL_CACHE_DIR := $(abspath $(OBJ))/zig-cache
export ZIG_LOCAL_CACHE_DIR := $(abspath $(OBJ))/zig-cache

.PHONY: all
all: $(OUT)/SHA256SUMS

$(OUT)/SHA256SUMS: $(BINARIES)
	cd $(OUT) && sha256sum $(notdir $(BINARIES)) > SHA256SUMS.new && mv SHA256SUMS.new SHA256SUMS

$(OBJ)/include/.stamp:
	@mkdir -p $(@D)
	ln -sfn /usr/include/boost $(@D)/boost
	ln -sfn /usr/include/tl $(@D)/tl
	@touch $@

# Boost.JSON header-only: its sources compiled once into each artefact
# instead of linking the build machine's libboost_json.
$(OBJ)/boost_json.cpp:
	@mkdir -p $(@D)
	echo '#include <boost/json/src.hpp>' > $@

# The static Linux agents replace musl's allocator, which takes one lock for
# every allocation and free of every thread, with mimalloc and its heap per
# thread. Its single-file build defines malloc and the rest of the family
# that musl lets a static link replace, and, compiled as C++, operator new
# and delete with std::bad_alloc and the new-handler as the standard has
# them. MI_NO_GETENV: the agent reads no environment but HOME and TMPDIR,
# so mimalloc takes no MIMALLOC_* settings from it. The macOS agents keep the
# system's allocator.
MIMALLOC_FLAGS := -x c++ -std=c++17 -O3 -DNDEBUG -DMI_MALLOC_OVERRIDE -DMI_NO_GETENV -fvisibility=hidden \
  -ftls-model=initial-exec -fno-builtin-malloc -Wno-static-in-inline -Wno-deprecated

# $(1): artefact suffix, $(2): Zig target, $(3): platform file, $(4): link
# flags, $(5): objects beside the agent's own
define artefact
$(1)_OBJECTS := $(patsubst %.cpp,$(OBJ)/$(1)/%.o,$(SOURCES) agent/platform/$(3).cpp) $(OBJ)/$(1)/boost_json.o $(5)

$(OUT)/korvel-remote-helper-$(1): $$($(1)_OBJECTS)
	@mkdir -p $$(@D)
	$(ZIG) c++ -target $(2) $(LDFLAGS) $(4) $$^ -o $$@.new
	mv $$@.new $$@

$(OBJ)/$(1)/%.o: %.cpp $(OBJ)/include/.stamp
	@mkdir -p $$(@D)
	$(ZIG) c++ -target $(2) $(CXXFLAGS) -MMD -MP -c $$< -o $$@

$(OBJ)/$(1)/boost_json.o: $(OBJ)/boost_json.cpp $(OBJ)/include/.stamp
	@mkdir -p $$(@D)
	$(ZIG) c++ -target $(2) $(CXXFLAGS) -c $$< -o $$@

$(OBJ)/$(1)/mimalloc.o: $(MIMALLOC)/src/static.c
	@mkdir -p $$(@D)
	$(ZIG) c++ -target $(2) $(MIMALLOC_FLAGS) -I$(MIMALLOC)/include -MMD -MP -c $$< -o $$@

-include $$($(1)_OBJECTS:.o=.d)
endef

$(eval $(call artefact,linux-x86_64,x86_64-linux-musl,linux,-static,$(OBJ)/linux-x86_64/mimalloc.o))
$(eval $(call artefact,linux-aarch64,aarch64-linux-musl,linux,-static,$(OBJ)/linux-aarch64/mimalloc.o))
$(eval $(call artefact,macos-arm64,aarch64-macos.13.0,darwin,))
$(eval $(call artefact,macos-x86_64,x86_64-macos.13.0,darwin,))
