#!/usr/bin/env python3
"""Linker oracle for the a.out reader's relocation tests.

Links ELF32 SPARC relocatable objects with the cross linker so that each
object's text, data and bss lie at the addresses the loader gave the a.out
object converted from it, with the externals that no object defines placed
where the loader bound them, and writes the linked text and data bytes:

  aout_oracle.py [--ld LD] --out DIR [--sym NAME=ADDR]...
                 ELF.o=TEXT,DATA,BSS... [--compare LOADED_DIR]

  ELF.o=TEXT,DATA,BSS  an object and its three segment addresses (as printed
                       in the "F:" line); objects are numbered 0, 1, ... in
                       the order given.
  --sym NAME=ADDR      where an external that no object defines lives (an
                       undefined reference or a common).  NAME is the C name,
                       which is also the loader's name.  Naming a symbol that
                       an object defines is an error: the link places those.
  --out DIR            receives oN.text and oN.data (the linked bytes of
                       object N's segments), link.ld, the linked ELF file and
                       the objects as linked.
  --compare DIR        compares LOADED_DIR/oN.text and LOADED_DIR/oN.data
                       (the loaded segments, dumped by the test) with the
                       linked bytes; a difference is listed with the
                       relocations at that place and the exit status is 1.

Arguments may also come from a file named as @FILE, one per line.

Text is .text* then .rodata*, data .data*, bss .bss*, each input section at
its own alignment: the placement of elf2aout.  Every address must lie below
4 GiB (the objects are 32-bit).  Mergeable sections are linked as plain
ones, since the loader merges nothing.
"""

import argparse
import os
import shutil
import struct
import subprocess
import sys

SHF_ALLOC = 0x2
SHF_MERGE = 0x10
SHF_STRINGS = 0x20
SHT_SYMTAB = 2
SHT_RELA = 4
SHT_NOBITS = 8
SHN_UNDEF = 0
SHN_ABS = 0xFFF1
SHN_COMMON = 0xFFF2
STB_LOCAL = 0

RELOC_NAMES = {1: "R_SPARC_8", 2: "R_SPARC_16", 3: "R_SPARC_32", 4: "R_SPARC_DISP8",
               5: "R_SPARC_DISP16", 6: "R_SPARC_DISP32", 7: "R_SPARC_WDISP30",
               8: "R_SPARC_WDISP22", 9: "R_SPARC_HI22", 10: "R_SPARC_22",
               11: "R_SPARC_13", 12: "R_SPARC_LO10"}


class OracleError(Exception):
    pass


class Elf:
    """The parts of an ELF32 big-endian file the oracle needs."""

    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            self.data = bytearray(f.read())
        d = self.data
        if d[:4] != b"\x7fELF" or d[4] != 1 or d[5] != 2:
            raise OracleError(f"{path}: not a 32-bit big-endian ELF file")
        self.shoff, = struct.unpack_from(">I", d, 32)
        self.shnum, self.shstrndx = struct.unpack_from(">HH", d, 48)
        self.sections = []
        for i in range(self.shnum):
            (name, typ, flags, addr, off, size, link, info, align,
             entsize) = struct.unpack_from(">10I", d, self.shoff + 40 * i)
            self.sections.append(dict(name_off=name, type=typ, flags=flags, addr=addr,
                                      offset=off, size=size, link=link, info=info,
                                      align=align, hdr=self.shoff + 40 * i))
        strtab = self.sections[self.shstrndx]
        for s in self.sections:
            s["name"] = self._str(strtab, s["name_off"])
        self.symbols = []
        for s in self.sections:
            if s["type"] == SHT_SYMTAB:
                names = self.sections[s["link"]]
                for off in range(0, s["size"], 16):
                    name, value, size, info, other, shndx = struct.unpack_from(
                        ">IIIBBH", d, s["offset"] + off)
                    self.symbols.append(dict(name=self._str(names, name), value=value,
                                             size=size, bind=info >> 4, type=info & 15,
                                             shndx=shndx))

    def _str(self, sec, off):
        start = sec["offset"] + off
        return self.data[start:self.data.index(0, start)].decode()

    def section(self, name):
        for s in self.sections:
            if s["name"] == name:
                return s
        return None


def in_group(name, prefix):
    return name == prefix or name.startswith(prefix + ".")


def placement(elf):
    """Offsets of the placed sections within their segments, as elf2aout
    places them: {section index: (segment, offset)} and the segment sizes."""
    sizes = {"text": 0, "data": 0, "bss": 0}
    where = {}
    for prefix, seg in ((".text", "text"), (".rodata", "text"), (".data", "data"),
                        (".bss", "bss")):
        for i, s in enumerate(elf.sections):
            if s["flags"] & SHF_ALLOC and in_group(s["name"], prefix):
                a = max(s["align"], 1)
                off = (sizes[seg] + a - 1) & ~(a - 1)
                where[i] = (seg, off)
                sizes[seg] = off + s["size"]
    return where, sizes


def relocations_at(elf, where, seg, lo, hi):
    """The relocations whose fields start within [lo, hi) of a segment."""
    found = []
    for s in elf.sections:
        if s["type"] != SHT_RELA or s["info"] not in where:
            continue
        tseg, toff = where[s["info"]]
        if tseg != seg:
            continue
        for off in range(0, s["size"], 12):
            r_off, info, addend = struct.unpack_from(">IIi", elf.data, s["offset"] + off)
            at = toff + r_off
            if lo <= at < hi:
                sym = elf.symbols[info >> 8]
                name = sym["name"] or elf.sections[sym["shndx"]]["name"] \
                    if sym["shndx"] < len(elf.sections) else sym["name"]
                found.append(f"{RELOC_NAMES.get(info & 255, info & 255)} {name}{addend:+d}"
                             f" at {seg}+{at:#x}")
    return found


def parse_number(text, what):
    try:
        v = int(text, 0)
    except ValueError:
        raise OracleError(f"bad {what}: {text!r}")
    if not 0 <= v < 1 << 32:
        raise OracleError(f"{what} {text} does not lie below 4 GiB")
    return v


def main(argv):
    ap = argparse.ArgumentParser(fromfile_prefix_chars="@", description=__doc__.split("\n")[0])
    ap.add_argument("--ld", default="sparc64-linux-gnu-ld")
    ap.add_argument("--out", required=True)
    ap.add_argument("--sym", action="append", default=[])
    ap.add_argument("--compare")
    ap.add_argument("objects", nargs="+")
    args = ap.parse_args(argv)

    objs = []
    for arg in args.objects:
        path, eq, addrs = arg.rpartition("=")
        parts = addrs.split(",")
        if not eq or len(parts) != 3:
            raise OracleError(f"object wants ELF.o=TEXT,DATA,BSS: {arg!r}")
        objs.append((Elf(path), [parse_number(p, "address") for p in parts]))
    syms = {}
    for arg in args.sym:
        name, eq, addr = arg.partition("=")
        if not eq or not name:
            raise OracleError(f"--sym wants NAME=ADDR: {arg!r}")
        syms[name] = parse_number(addr, f"address of {name}")

    defined, wanted = {}, set()
    for elf, _ in objs:
        for s in elf.symbols:
            if s["bind"] == STB_LOCAL or not s["name"]:
                continue
            if s["shndx"] in (SHN_UNDEF, SHN_COMMON):
                wanted.add(s["name"])
            else:
                defined[s["name"]] = elf.path
    for name in syms:
        if name in defined:
            raise OracleError(f"{name} is defined by {defined[name]}: the link places it")
    missing = sorted(n for n in wanted if n not in defined and n not in syms)
    if missing:
        raise OracleError("no address for " + ", ".join(missing))

    os.makedirs(args.out, exist_ok=True)
    script = ["SECTIONS {"]
    for n, (elf, (t, d, b)) in enumerate(objs):
        # The loader merges nothing: link mergeable sections as plain ones.
        copy = bytearray(elf.data)
        for s in elf.sections:
            if s["flags"] & (SHF_MERGE | SHF_STRINGS):
                struct.pack_into(">I", copy, s["hdr"] + 8, s["flags"] & ~(SHF_MERGE | SHF_STRINGS))
        with open(os.path.join(args.out, f"o{n}.o"), "wb") as f:
            f.write(copy)
        o = f"o{n}.o"
        script += [f"  .o{n}.text {t:#x} : {{ {o}(.text .text.*) {o}(.rodata .rodata.*) }} =0",
                   f"  .o{n}.data {d:#x} : {{ {o}(.data .data.*) }} =0",
                   f"  .o{n}.bss {b:#x} (NOLOAD) : {{ {o}(.bss .bss.*) }}"]
    script += ["  /DISCARD/ : { *(*) }", "}", ""]
    with open(os.path.join(args.out, "link.ld"), "w") as f:
        f.write("\n".join(script))

    cmd = [args.ld, "-m", "elf32_sparc", "--no-relax", "-T", "link.ld", "-o", "linked.elf",
           "-e", "0"]
    cmd += [f"--defsym={name}={addr:#x}" for name, addr in sorted(syms.items())]
    cmd += [f"o{n}.o" for n in range(len(objs))]
    p = subprocess.run(cmd, cwd=args.out, capture_output=True, text=True)
    if p.returncode != 0:
        raise OracleError("link failed:\n  " + " ".join(cmd) + "\n" + p.stdout + p.stderr)

    linked = Elf(os.path.join(args.out, "linked.elf"))
    failed = False
    for n, (elf, addrs) in enumerate(objs):
        where, sizes = placement(elf)
        line = [f"o{n} {elf.path}"]
        for seg, addr in zip(("text", "data", "bss"), addrs):
            s = linked.section(f".o{n}.{seg}")
            size = s["size"] if s else 0
            if size != sizes[seg] or (s and s["addr"] != addr):
                raise OracleError(f"o{n} {seg}: linked {size} bytes at "
                                  f"{s['addr'] if s else addr:#x}, placed {sizes[seg]} at {addr:#x}")
            line.append(f"{seg} {addr:#x} {size}")
            if seg == "bss":
                continue
            body = bytes(linked.data[s["offset"]:s["offset"] + size]) if s else b""
            with open(os.path.join(args.out, f"o{n}.{seg}"), "wb") as f:
                f.write(body)
            if args.compare:
                failed |= compare(elf, where, n, seg, addr, body, args.compare)
        print(" ".join(line))
    return 1 if failed else 0


def compare(elf, where, n, seg, addr, linked, loaded_dir):
    path = os.path.join(loaded_dir, f"o{n}.{seg}")
    try:
        with open(path, "rb") as f:
            loaded = f.read()
    except OSError as e:
        raise OracleError(f"no loaded {seg} for o{n}: {e}")
    if loaded == linked:
        return False
    print(f"o{n} {seg} differs ({elf.path}): loaded {len(loaded)} bytes, linked {len(linked)}")
    shown = 0
    for w in range(0, max(len(loaded), len(linked)), 4):
        a, b = loaded[w:w + 4], linked[w:w + 4]
        if a == b:
            continue
        rels = relocations_at(elf, where, seg, w, w + 4)
        print(f"  {addr + w:#010x} {seg}+{w:#x}: loaded {a.hex() or '-'} linked {b.hex() or '-'}"
              + ("  [" + "; ".join(rels) + "]" if rels else ""))
        shown += 1
        if shown == 16:
            print("  ...")
            break
    return True


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except OracleError as e:
        print(f"aout_oracle: {e}", file=sys.stderr)
        sys.exit(2)
