"""Makes the module's references to the Python C API weak, in place.

Python loads an extension with every symbol bound at once, so a module built
for another CPython version would fail to load on the first function that
version lacks, before its own version check could refuse it with its
message. Weak references that find nothing are left null instead; the check
runs first and calls only functions every version has.

    python weaken_python_refs.py <module.so>
"""
import struct
import sys

SHT_DYNSYM = 11
STB_GLOBAL, STB_WEAK = 1, 2


def main(path):
    with open(path, "r+b") as f:
        elf = bytearray(f.read())
        if elf[:4] != b"\x7fELF" or elf[4] != 2 or elf[5] != 1:
            sys.exit(f"{path}: not a little-endian 64-bit ELF file")
        shoff, = struct.unpack_from("<Q", elf, 0x28)
        shentsize, shnum = struct.unpack_from("<HH", elf, 0x3A)
        sections = [struct.unpack_from("<IIQQQQIIQQ", elf, shoff + i * shentsize) for i in range(shnum)]
        weakened = 0
        for _, sh_type, _, _, offset, size, link, _, _, entsize in sections:
            if sh_type != SHT_DYNSYM:
                continue
            strtab = sections[link][4]
            for pos in range(offset + entsize, offset + size, entsize):  # entry 0 is the null symbol
                st_name, st_info, _, st_shndx = struct.unpack_from("<IBBH", elf, pos)
                end = elf.index(b"\0", strtab + st_name)
                name = bytes(elf[strtab + st_name:end])
                if st_shndx == 0 and st_info >> 4 == STB_GLOBAL and name.startswith((b"Py", b"_Py")):
                    elf[pos + 4] = STB_WEAK << 4 | st_info & 0xF
                    weakened += 1
        if not weakened:
            sys.exit(f"{path}: no reference to the Python C API found")
        f.seek(0)
        f.write(elf)


if __name__ == "__main__":
    main(sys.argv[1])
