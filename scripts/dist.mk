# The release artefacts of the agent and of korvel-session beside it:
#   korvel-remote-helper-linux-x86_64, -linux-aarch64   static, against glibc,
#       with Debian's own compilers (x86_64- and aarch64-linux-gnu-g++)
#   korvel-remote-helper-macos-arm64, -macos-x86_64     macOS 13 and later,
#       with Zig, which carries the macOS SDK stubs
#   korvel-session-<the same four>                      alike
# and SHA256SUMS over them. `make dist` runs this file with ZIG set to the
# toolchain that scripts/setup_zig.sh installed.
ZIG ?= .tools/zig-0.11.0/zig
CXX_X86_64 ?= x86_64-linux-gnu-g++
CXX_AARCH64 ?= aarch64-linux-gnu-g++
AR_X86_64 ?= x86_64-linux-gnu-ar
AR_AARCH64 ?= aarch64-linux-gnu-ar
OUT ?= dist
OBJ ?= build-dist

# The sources and the layering of the agent's CMake build, from the list
# both read.
include agent/layers.mk
# korvel-session's sources but its two per-system files. As in the CMake
# build it stands on the agent's platform layer: its sources see the headers
# of that layer and of those below it (core's three parts), and it links
# their objects, from a static archive as CMake links them, so that only
# what it uses is taken.
SESSION_SOURCES := $(filter-out session/linux.cpp session/darwin.cpp,$(sort $(wildcard session/*.cpp)))
SESSION_BASE := platform
# $(1): layer: its folder under agent/ (core's parts lie in agent/core/).
layer_dir = $(or $($(1)_DIR),$(1))
# $(1): system (linux, darwin): every source of the agent for it.
agent_sources = $(foreach l,$(AGENT_LAYERS),$(addprefix agent/$(call layer_dir,$(l))/,$($(l)_SOURCES) $($(l)_SOURCES_$(1))))
# $(1): layer: it and every layer below it that it links, each once.
visible_layers = $(sort $(1) $(foreach l,$($(1)_LINKS),$(call visible_layers,$(l))))
# As in the CMake build, each layer's headers are found only through an
# include root of its own, a directory holding one link <folder> ->
# agent/<folder> (the layer's folder: core/sys for sys), and a source sees the roots of its own layer and of the
# layers below it: an include that points up (or across, between fs and
# git) fails to build here too.
LAYER_ROOTS := $(OBJ)/layer-include
# $(1): layer: the include flags of its sources.
layer_includes = $(foreach l,$(call visible_layers,$(1)),-I$(LAYER_ROOTS)/$(l))
# $(1): a source's path: the layer it belongs to, and that layer's include flags.
source_layer = $(strip $(foreach l,$(AGENT_LAYERS),$(if $(filter agent/$(call layer_dir,$(l))/%,$(1)),$(l))))
source_includes = $(call layer_includes,$(call source_layer,$(1)))
# $(1): system (linux, darwin): the sources of SESSION_BASE and the layers
# below it.
session_base_sources = $(foreach l,$(call visible_layers,$(SESSION_BASE)),$(addprefix agent/$(call layer_dir,$(l))/,$($(l)_SOURCES) $($(l)_SOURCES_$(1))))

# Warnings as in CMakeLists.txt, and as errors: the macOS pair is never built
# on a Mac here, so this compile is its only check.
WARNINGS := -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion -Wno-missing-field-initializers -Werror
# Boost and tl::expected from the build machine's /usr/include through links
# of their own: Zig must not see the rest of it, glibc's headers, before the
# macOS SDK's. Debian's compilers search /usr/include last anyway.
CXXFLAGS := -std=c++20 -O3 -DNDEBUG $(WARNINGS) -isystem $(OBJ)/include
LDFLAGS := -s

ARTEFACTS := linux-x86_64 linux-aarch64 macos-arm64 macos-x86_64
BINARIES := $(ARTEFACTS:%=$(OUT)/korvel-remote-helper-%) $(ARTEFACTS:%=$(OUT)/korvel-session-%)

# Zig keeps the C and C++ runtimes it builds for each target in its cache.
export ZIG_GLOBAL_CACHE_DIR := $(abspath $(OBJ))/zig-cache
export ZIG_LOCAL_CACHE_DIR := $(abspath $(OBJ))/zig-cache

.PHONY: all
all: $(OUT)/SHA256SUMS $(OBJ)/layers-hold

# The proof that these flags keep the layers: fs, seen from its own roots,
# must not find the service layer's header, nor sys (core's lowest part)
# the wire part's. The compiler stops at the missing header, so each costs
# one start.
# $(1): layer, $(2): a header above it.
define layer_refuses
	@echo '#include "$(2)"' > $(OBJ)/layers-probe.cpp
	@if $(CXX_X86_64) $(CXXFLAGS) $(call layer_includes,$(1)) -fsyntax-only $(OBJ)/layers-probe.cpp 2>$(OBJ)/layers-probe.log; then \
	  echo "dist: $(1) sees $(2): the release build does not keep the layers" >&2; exit 1; \
	elif ! grep -q '$(2): No such file' $(OBJ)/layers-probe.log; then \
	  cat $(OBJ)/layers-probe.log >&2; exit 1; \
	fi
endef
$(OBJ)/layers-hold: $(LAYER_ROOTS)/.stamp scripts/dist.mk agent/layers.mk
	@mkdir -p $(@D)
	$(call layer_refuses,fs,service/routing.hpp)
	$(call layer_refuses,sys,core/wire/reply.hpp)
	@touch $@

$(OUT)/SHA256SUMS: $(BINARIES)
	cd $(OUT) && sha256sum $(notdir $(BINARIES)) > SHA256SUMS.new && mv SHA256SUMS.new SHA256SUMS

$(OBJ)/include/.stamp:
	@mkdir -p $(@D)
	ln -sfn /usr/include/boost $(@D)/boost
	ln -sfn /usr/include/tl $(@D)/tl
	@touch $@

# The roots are made again when the list of layers changes.
$(LAYER_ROOTS)/.stamp: agent/layers.mk
	@mkdir -p $(@D)
	$(foreach l,$(AGENT_LAYERS),mkdir -p $(@D)/$(l)/$(dir $(call layer_dir,$(l))) && ln -sfn $(abspath agent/$(call layer_dir,$(l))) $(@D)/$(l)/$(call layer_dir,$(l)) &&) true
	@touch $@

# Boost.JSON header-only: its sources compiled once into each artefact
# instead of linking the build machine's libboost_json.
$(OBJ)/boost_json.cpp:
	@mkdir -p $(@D)
	echo '#include <boost/json/src.hpp>' > $@

# A static glibc loads NSS modules and iconv's converters with dlopen, and
# the link warns for each function that would; --fatal-warnings makes such a
# use fail the build instead of shipping an agent that needs the build
# machine's shared libraries after all. --gc-sections drops what of libstdc++
# and glibc nothing reaches: 2.5 MB become about 1.6.
LINUX_LDFLAGS := -static -Wl,--fatal-warnings -Wl,--gc-sections

# $(1): artefact suffix, $(2): compiler command, $(3): system (linux,
# darwin), $(4): link flags, $(5): archiver command
define artefact
$(1)_OBJECTS := $(patsubst %.cpp,$(OBJ)/$(1)/%.o,$(call agent_sources,$(3))) $(OBJ)/$(1)/boost_json.o
$(1)_SESSION_OBJECTS := $(patsubst %.cpp,$(OBJ)/$(1)/%.o,$(SESSION_SOURCES) session/$(3).cpp) $(OBJ)/$(1)/boost_json.o
$(1)_SESSION_BASE := $(OBJ)/$(1)/libkorvel_session_base.a

$$($(1)_SESSION_BASE): $(patsubst %.cpp,$(OBJ)/$(1)/%.o,$(call session_base_sources,$(3))) scripts/dist.mk agent/layers.mk
	@rm -f $$@
	$(5) rcs $$@ $$(filter %.o,$$^)

# This file names the compilers and their flags, and the list of layers the
# sources: a change to either builds again.
$(OUT)/korvel-remote-helper-$(1): $$($(1)_OBJECTS) scripts/dist.mk agent/layers.mk
	@mkdir -p $$(@D)
	$(2) $(LDFLAGS) $(4) $$(filter %.o,$$^) -o $$@.new
	mv $$@.new $$@

$(OUT)/korvel-session-$(1): $$($(1)_SESSION_OBJECTS) $$($(1)_SESSION_BASE) scripts/dist.mk agent/layers.mk
	@mkdir -p $$(@D)
	$(2) $(LDFLAGS) $(4) $$(filter %.o,$$^) $$($(1)_SESSION_BASE) -o $$@.new
	mv $$@.new $$@

$(OBJ)/$(1)/session/%.o: session/%.cpp $(OBJ)/include/.stamp $(LAYER_ROOTS)/.stamp scripts/dist.mk
	@mkdir -p $$(@D)
	$(2) $(CXXFLAGS) $$(call layer_includes,$(SESSION_BASE)) -MMD -MP -c $$< -o $$@

$(OBJ)/$(1)/agent/%.o: agent/%.cpp $(OBJ)/include/.stamp $(LAYER_ROOTS)/.stamp scripts/dist.mk agent/layers.mk
	@mkdir -p $$(@D)
	$(2) $(CXXFLAGS) $$(call source_includes,$$<) -MMD -MP -c $$< -o $$@

$(OBJ)/$(1)/boost_json.o: $(OBJ)/boost_json.cpp $(OBJ)/include/.stamp scripts/dist.mk
	@mkdir -p $$(@D)
	$(2) $(CXXFLAGS) -c $$< -o $$@

-include $$($(1)_OBJECTS:.o=.d) $$($(1)_SESSION_OBJECTS:.o=.d)
endef

$(eval $(call artefact,linux-x86_64,$(CXX_X86_64),linux,$(LINUX_LDFLAGS),$(AR_X86_64)))
$(eval $(call artefact,linux-aarch64,$(CXX_AARCH64),linux,$(LINUX_LDFLAGS),$(AR_AARCH64)))
$(eval $(call artefact,macos-arm64,$(ZIG) c++ -target aarch64-macos.13.0,darwin,,$(ZIG) ar --format=darwin))
$(eval $(call artefact,macos-x86_64,$(ZIG) c++ -target x86_64-macos.13.0,darwin,,$(ZIG) ar --format=darwin))
