#!/usr/bin/env python3
"""The CPUs and minimum macOS of a Mach-O file, read from its headers.

    macho_slices.py FILE [--arches arm64,x86_64] [--minos 13.0]

Prints, as `lipo -info` and `otool -l` would tell it, the slices of FILE (a
universal file or a thin one) and each slice's minimum macOS (LC_BUILD_VERSION,
or the older LC_VERSION_MIN_MACOSX). With --arches and --minos it fails
unless FILE holds exactly those CPUs and every slice names that minimum. It
reads the file itself, so it runs on a Mac without Xcode's tools and here
without Apple's.
"""
import argparse
import struct
import sys

FAT_MAGIC = 0xCAFEBABE
FAT_MAGIC_64 = 0xCAFEBABF
MH_MAGIC_64 = 0xFEEDFACF
MH_MAGIC = 0xFEEDFACE
LC_BUILD_VERSION = 0x32
LC_VERSION_MIN_MACOSX = 0x24
PLATFORM_MACOS = 1
CPU_NAMES = {0x0100000C: "arm64", 0x01000007: "x86_64", 0x0000000C: "arm", 0x00000007: "i386"}


class NotMachO(Exception):
    pass


def version(packed):
    """X.Y.Z packed as xxxx.yy.zz nibbles; printed X.Y when Z is 0."""
    major, minor, patch = packed >> 16, (packed >> 8) & 0xFF, packed & 0xFF
    return f"{major}.{minor}" + (f".{patch}" if patch else "")


def slices(data):
    """(offset, size) of each thin image in `data`."""
    if len(data) < 8:
        raise NotMachO("too short for a Mach-O file")
    (magic,) = struct.unpack_from(">I", data, 0)
    if magic not in (FAT_MAGIC, FAT_MAGIC_64):
        return [(0, len(data))]
    (count,) = struct.unpack_from(">I", data, 4)
    entry = ">iiQQII" if magic == FAT_MAGIC_64 else ">iiIII"
    found = []
    for i in range(count):
        fields = struct.unpack_from(entry, data, 8 + i * struct.calcsize(entry))
        offset, size = fields[2], fields[3]
        if offset + size > len(data):
            raise NotMachO(f"slice {i} runs past the end of the file")
        found.append((offset, size))
    return found


def describe(image):
    """(cpu name, minimum macOS or None) of one thin image."""
    (magic,) = struct.unpack_from("<I", image, 0)
    if magic not in (MH_MAGIC_64, MH_MAGIC):
        raise NotMachO(f"no Mach-O header (magic {magic:#x})")
    cputype, _, _, ncmds, _, _ = struct.unpack_from("<iiIIII", image, 4)
    cpu = CPU_NAMES.get(cputype & 0xFFFFFFFF, f"cputype {cputype:#x}")
    at = 32 if magic == MH_MAGIC_64 else 28
    minos = None
    for _ in range(ncmds):
        cmd, cmdsize = struct.unpack_from("<II", image, at)
        if cmdsize < 8:
            raise NotMachO("a load command of fewer than 8 bytes")
        if cmd == LC_BUILD_VERSION:
            platform, packed = struct.unpack_from("<II", image, at + 8)
            if platform == PLATFORM_MACOS:
                minos = version(packed)
        elif cmd == LC_VERSION_MIN_MACOSX:
            (packed,) = struct.unpack_from("<I", image, at + 8)
            minos = version(packed)
        at += cmdsize
    return cpu, minos


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file")
    parser.add_argument("--arches", help="the CPUs the file must hold, comma-separated")
    parser.add_argument("--minos", help="the minimum macOS every slice must name")
    args = parser.parse_args()
    with open(args.file, "rb") as f:
        data = f.read()
    try:
        found = [describe(data[offset : offset + size]) for offset, size in slices(data)]
    except (NotMachO, struct.error) as error:
        print(f"macho_slices: {args.file}: {error}", file=sys.stderr)
        return 1
    print(f"{args.file}: {' '.join(cpu for cpu, _ in found)}")
    for cpu, minos in found:
        print(f"  {cpu}: minos {minos or 'not stated'}")
    failures = []
    if args.arches is not None:
        wanted = sorted(a for a in args.arches.replace(";", ",").split(",") if a)
        if sorted(cpu for cpu, _ in found) != wanted:
            failures.append(f"holds {', '.join(cpu for cpu, _ in found)}, not {', '.join(wanted)}")
    if args.minos is not None:
        for cpu, minos in found:
            if minos != args.minos:
                failures.append(f"its {cpu} slice names minos {minos or 'none'}, not {args.minos}")
    for failure in failures:
        print(f"macho_slices: {args.file}: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
