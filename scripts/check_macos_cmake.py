#!/usr/bin/env python3
"""What the CMake build gives the updater library on a Mac, read here.

    check_macos_cmake.py BUILD_DIR [--arches arm64,x86_64] [--minos 13.0]

Configures the tree, with this machine's CMake, as for macOS (a toolchain file
naming Darwin as the system; clang stands in for Xcode's compiler, which CMake
drives with the same flags) into BUILD_DIR, builds nothing, and reads the
generated build.ninja. It fails unless libkorvel-updater.dylib links, and
every object of it compiles, with one -arch per CPU asked for and
-mmacosx-version-min set to the version asked for, and unless the agent is
built for the build machine's CPU alone (its tests link Homebrew's libraries,
which hold only that one), and unless the Mac's own make test reads the
library it builds for the same (updater_slices). AppKit is not here: nothing
is compiled.
"""
import argparse
import glob
import os
import re
import shlex
import shutil
import subprocess
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIBRARY = "lib/libkorvel-updater.dylib"
AGENT = "bin/korvel-remote-helper"

TOOLCHAIN = """\
# Written by scripts/check_macos_cmake.py: configure as for macOS, compile nothing.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(CMAKE_C_COMPILER {cc})
set(CMAKE_CXX_COMPILER {cxx})
set(CMAKE_OBJCXX_COMPILER {cxx})
set(CMAKE_C_COMPILER_WORKS TRUE)
set(CMAKE_CXX_COMPILER_WORKS TRUE)
set(CMAKE_OBJCXX_COMPILER_WORKS TRUE)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_HAVE_LIBC_PTHREAD TRUE)
set(CMAKE_INSTALL_NAME_TOOL /bin/true)
# A name, not a path: CMake resolves no SDK for it, as there is none here.
set(CMAKE_OSX_SYSROOT macosx)
"""


def fail(message):
    print(f"check_macos_cmake: {message}", file=sys.stderr)
    sys.exit(1)


def statements(path):
    """Every build statement of a ninja file: (outputs, inputs, variables)."""
    found = []
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("build "):
                head = line[len("build ") :].replace("$:", "\0")
                outputs, _, rest = head.partition(":")
                outputs = [o.replace("\0", ":") for o in outputs.split()]
                words = rest.split()
                inputs = words[1:] if words else []
                found.append((outputs, inputs, {}))
            elif line.startswith("  ") and found and "=" in line:
                name, _, value = line.strip().partition("=")
                found[-1][2][name.strip()] = value.strip()
    return found


def flags_of(variables):
    return shlex.split(" ".join(variables.get(v, "") for v in ("ARCH_FLAGS", "FLAGS", "LINK_FLAGS")))


def arches(flags):
    return sorted(flags[i + 1] for i, f in enumerate(flags) if f == "-arch" and i + 1 < len(flags))


def minimum(flags):
    found = [f.split("=", 1)[1] for f in flags if f.startswith("-mmacosx-version-min=")]
    return found[-1] if found else None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir")
    parser.add_argument("--arches", default="arm64,x86_64")
    parser.add_argument("--minos", default="13.0")
    args = parser.parse_args()
    wanted = sorted(a for a in args.arches.split(",") if a)

    cxx = shutil.which("clang++-14") or shutil.which("clang++")
    cc = shutil.which("clang-14") or shutil.which("clang")
    if cxx is None or cc is None:
        fail("needs clang (Debian's clang-14) to stand in for Xcode's compiler")
    build = os.path.abspath(args.build_dir)
    shutil.rmtree(build, ignore_errors=True)
    os.makedirs(build)
    toolchain = os.path.join(build, "macos-toolchain.cmake")
    with open(toolchain, "w") as f:
        f.write(TOOLCHAIN.format(cc=cc, cxx=cxx))
    command = ["cmake", "-S", TOP, "-B", build, "-G", "Ninja", f"-DCMAKE_TOOLCHAIN_FILE={toolchain}",
               "-DCMAKE_BUILD_TYPE=Release"]
    # CMake looks for Debian's package files under the Linux library
    # directory only when it builds for Linux.
    for package, pattern in (("Boost", "Boost-*"), ("GTest", "GTest"), ("benchmark", "benchmark")):
        dirs = sorted(glob.glob(f"/usr/lib/*/cmake/{pattern}"))
        if dirs:
            command.append(f"-D{package}_DIR={dirs[-1]}")
    configured = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if configured.returncode != 0:
        print(configured.stdout, file=sys.stderr)
        fail("CMake could not configure the tree for macOS")
    version = subprocess.run(["cmake", "--version"], stdout=subprocess.PIPE, text=True).stdout.split("\n")[0]

    found = statements(os.path.join(build, "build.ninja"))
    by_output = {o: (inputs, variables) for outputs, inputs, variables in found for o in outputs}
    if LIBRARY not in by_output:
        fail(f"the configured build makes no {LIBRARY}")
    inputs, variables = by_output[LIBRARY]
    problems = []

    def check(name, flags):
        if arches(flags) != wanted:
            problems.append(f"{name}: -arch {' '.join(arches(flags)) or 'none'}, not {' '.join(wanted)}")
        if minimum(flags) != args.minos:
            problems.append(f"{name}: -mmacosx-version-min={minimum(flags)}, not {args.minos}")

    check(LIBRARY, flags_of(variables))
    # The library's objects, and those of the static library of decisions it links.
    objects = [i for i in inputs if i.endswith(".o")]
    archives = sorted({i for i in inputs if i.endswith(".a")})
    for archive in archives:
        objects += [i for i in by_output.get(archive, ([], {}))[0] if i.endswith(".o")]
    objects = sorted(set(objects))
    if not objects or not archives:
        problems.append(f"{LIBRARY}: no objects or no library of decisions among its inputs")
    for o in objects:
        check(o, flags_of(by_output.get(o, ([], {}))[1]))
    if AGENT not in by_output:
        problems.append(f"the configured build makes no {AGENT}")
    elif len(arches(flags_of(by_output[AGENT][1]))) > 1:
        problems.append(f"{AGENT} is built for {' '.join(arches(flags_of(by_output[AGENT][1])))}: its tests "
                        "link Homebrew's libraries, built for one CPU")
    # A Mac's make test reads the library it built for the same two facts.
    tests = os.path.join(build, "tests", "updater", "CTestTestfile.cmake")
    registered = open(tests).read() if os.path.exists(tests) else ""
    expected = f'"--arches" "{",".join(wanted)}" "--minos" "{args.minos}"'
    if not re.search(r"add_test\(\[=\[updater_slices\]=\] .*macho_slices\.py\" \"[^\"]*/" + re.escape(LIBRARY)
                     + r'" ' + re.escape(expected), registered):
        problems.append(f"no updater_slices test reads {LIBRARY} for {expected}")
    for problem in problems:
        print(f"check_macos_cmake: {problem}", file=sys.stderr)
    if problems:
        return 1
    print(f"check_macos_cmake: {version}, configured for macOS: {LIBRARY} and its {len(objects)} objects "
          f"build with -arch {' -arch '.join(wanted)} -mmacosx-version-min={args.minos}; "
          f"{AGENT} for one CPU; updater_slices checks them on a Mac")
    return 0


if __name__ == "__main__":
    sys.exit(main())
