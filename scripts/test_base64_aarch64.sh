#!/usr/bin/env bash
# Builds the Base64 unit tests for arm64 with Debian's cross compiler and runs
# them under qemu's user-mode emulation, so the NEON path is tested on an
# x86-64 machine. With --speed it also times each path under the emulator:
# only the ratio means anything there. Not part of ctest: it needs the cross
# toolchain and builds the agent's foundations a second time.
# Objects go to build-aarch64/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/setup.sh" run test release
qemu=$(bash "$top/scripts/setup_qemu.sh")
out="$top/build-aarch64"
sysroot=/usr/aarch64-linux-gnu
gtest=/usr/src/googletest/googletest
cxx=aarch64-linux-gnu-g++
flags=(-std=c++20 -O2 -pthread -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
       -Wno-missing-field-initializers -I"$top/agent" -I"$gtest" -I"$gtest/include")
mkdir -p "$out/obj"

# The foundations (agent/core), which the Base64 code links with alone.
# Boost.JSON, which the request parser there needs, is built from its
# headers, as it has no arm64 library on this machine.
[ -e "$out/boost_json.cpp" ] || printf '#include <boost/json/src.hpp>\n' > "$out/boost_json.cpp"
sources=("$top"/agent/core/*/*.cpp "$top/tests/unit/wire/base64_test.cpp" "$gtest/src/gtest-all.cc" "$gtest/src/gtest_main.cc" "$out/boost_json.cpp")
# Each object is named for its source's path and rebuilt when the source is
# newer, or for the project's own sources any header of the agent; eight
# compilers at a time.
compile() {
  local src=$1 obj headers=()
  obj="$out/obj/$(echo "${src#"$top"/}" | tr / _).o"
  [[ $src == "$top"/agent/* || $src == "$top"/tests/* ]] && headers=("$top/agent")
  if [ ! -e "$obj" ] || [ -n "$(find "$src" "${headers[@]}" -newer "$obj" \( -path "$src" -o -name '*.hpp' \) -print -quit)" ]; then
    # shellcheck disable=SC2086
    "$cxx" $cxxflags -c "$src" -o "$obj"
  fi
  echo "$obj"
}
export -f compile
export top out cxx cxxflags="${flags[*]}"
objects=$(printf '%s\n' "${sources[@]}" | xargs -P8 -I{} bash -c 'compile "$1"' _ {})
# shellcheck disable=SC2086
"$cxx" -pthread -o "$out/base64_test" $objects
echo "== Base64 unit tests on arm64 (qemu)"
"$qemu" -L "$sysroot" "$out/base64_test" --gtest_filter='Base64*' --gtest_brief=1

[ "${1:-}" = --speed ] || exit 0
cat > "$out/speed.cpp" <<'CPP'
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/wire/base64.hpp"

int main() {
  namespace b64 = korvel::base64;
  std::vector<std::uint8_t> bytes(8u << 20);
  std::mt19937_64 random(12);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  const std::string text = b64::encode(bytes.data(), bytes.size());
  std::vector<char> piece(b64::encodedSize(49152));
  const auto time = [](auto&& body) {
    double best = 1e9;
    for (int round = 0; round < 5; ++round) {
      auto start = std::chrono::steady_clock::now();
      body();
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
  };
  for (b64::Path path : b64::paths()) {
    double encode = time([&] {
      for (std::size_t i = 0; i < bytes.size(); i += 49152)
        b64::encodeInto(bytes.data() + i, std::min<std::size_t>(49152, bytes.size() - i), piece.data(), path);
    });
    double decode = time([&] {
      if (!b64::decode(text, path)) std::abort();
    });
    std::printf("%-9s encode %7.1f MB/s  decode %7.1f MB/s (8 MiB, emulated)\n", b64::name(path),
                static_cast<double>(bytes.size()) / encode / 1e6, static_cast<double>(bytes.size()) / decode / 1e6);
  }
}
CPP
speedObjects=$(printf '%s\n' $objects | grep -v -e base64_test -e gtest)
# shellcheck disable=SC2086
"$cxx" "${flags[@]}" -o "$out/base64_speed" "$out/speed.cpp" $speedObjects
echo "== Base64 speed on arm64 (qemu)"
"$qemu" -L "$sysroot" "$out/base64_speed"
