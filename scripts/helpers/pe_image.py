"""A reader of a PE32+ image as Windows reads it: from the file, by the
format's rules, and nothing taken on trust.  scripts/helpers/check-binary
checks the shipped program with it; tests/scripts/check-binary-mutants
makes images that break each rule from it."""

import struct

WRITABLE = 0x80000000  # IMAGE_SCN_MEM_WRITE
EXECUTABLE = 0x20000000  # IMAGE_SCN_MEM_EXECUTE
INITIALIZED = 0x00000040  # IMAGE_SCN_CNT_INITIALIZED_DATA
ZEROED = 0x00000080  # IMAGE_SCN_CNT_UNINITIALIZED_DATA
RESOURCE, EXCEPTION, BASE_RELOCATION = 2, 3, 5
DIRECTORY_NAMES = {RESOURCE: ".rsrc", EXCEPTION: ".pdata", BASE_RELOCATION: ".reloc"}
# The unwind codes' slots, by operation (UWOP_*); None: no such operation.
# Operation 1's size depends on its info; 6 is an epilogue's code in
# version 2 and nothing in version 1.
CODE_SLOTS = {0: 1, 2: 1, 3: 1, 4: 2, 5: 3, 8: 2, 9: 3, 10: 1}
HANDLER_FLAGS, CHAINED = 0x3, 0x4


def unreadable(data):
    """Why this reader cannot take the file as a 64-bit x86 program whose
    sections are all there, or None: the checks read each section's bytes,
    and a cut file would read as a wrong program rather than as no whole
    one."""
    if len(data) < 0x40 or data[:2] != b"MZ":
        return "no DOS header"
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0" or len(data) < pe + 24 + 112:
        return "no PE headers"
    machine, sections = struct.unpack_from("<HH", data, pe + 4)
    optional_size, (magic,) = struct.unpack_from("<H", data, pe + 20)[0], struct.unpack_from("<H", data, pe + 24)
    if machine != 0x8664 or magic != 0x20B:
        return "not a 64-bit x86 program (machine %#x, optional header %#x)" % (machine, magic)
    table_end = pe + 24 + optional_size + 40 * sections
    if optional_size < 112 + 8 * 16 or len(data) < table_end:
        return "cut short in its headers (%d bytes)" % len(data)
    for at in range(pe + 24 + optional_size, table_end, 40):
        raw_size, raw_at = struct.unpack_from("<II", data, at + 16)
        if raw_size and raw_at + raw_size > len(data):
            return "cut short: its section %s ends at %d, the file at %d" % (
                data[at:at + 8].rstrip(b"\0").decode("ascii", "replace"), raw_at + raw_size, len(data))
    return None


class Image:
    """The headers' fields this reader needs, with where each lies in the
    file, so that a test can change one."""

    def __init__(self, data):
        self.data = bytes(data)
        self.pe = struct.unpack_from("<I", data, 0x3C)[0]
        self.optional = self.pe + 24
        sections, optional_size = struct.unpack_from("<H", data, self.pe + 6)[0], \
            struct.unpack_from("<H", data, self.pe + 20)[0]
        (self.image_base,) = struct.unpack_from("<Q", data, self.optional + 24)
        self.section_alignment, self.file_alignment = struct.unpack_from("<II", data, self.optional + 32)
        self.image_size, self.headers_size = struct.unpack_from("<II", data, self.optional + 56)
        self.table_end = self.optional + optional_size + 40 * sections
        self.sections = []
        for at in range(self.optional + optional_size, self.optional + optional_size + 40 * sections, 40):
            virtual_size, address, raw_size, raw_at = struct.unpack_from("<IIII", data, at + 8)
            self.sections.append({
                "name": data[at:at + 8].rstrip(b"\0").decode("ascii", "replace"), "header": at,
                "virtual_size": virtual_size, "address": address, "raw_size": raw_size, "raw_at": raw_at,
                "flags": struct.unpack_from("<I", data, at + 36)[0]})

    def directory_at(self, entry):
        return self.optional + 112 + 8 * entry

    def directory(self, entry):
        return struct.unpack_from("<II", self.data, self.directory_at(entry))

    def section(self, name):
        return next((s for s in self.sections if s["name"] == name), None)

    def section_at(self, rva):
        """The section whose memory holds the image's byte at rva, or None."""
        return next((s for s in self.sections if s["address"] <= rva < s["address"] + s["virtual_size"]), None)

    def file_offset(self, rva, size=1):
        """Where in the file the image's bytes [rva, rva + size) lie, as the
        loader maps them; None when they are not all in one section's file
        range."""
        for s in self.sections:
            if s["address"] <= rva and rva + size <= s["address"] + min(s["virtual_size"], s["raw_size"]):
                return s["raw_at"] + rva - s["address"]
        return None

    def function_table(self):
        """The exception directory's entries (begin, end, unwind), read from
        the file; [] when the directory is not in the file."""
        rva, size = self.directory(EXCEPTION)
        at = self.file_offset(rva, size) if size else None
        if at is None:
            return []
        return [struct.unpack_from("<III", self.data, at + i) for i in range(0, size - size % 12, 12)]


def aligned(value, alignment):
    return -(-value // alignment) * alignment


def layout_misses(image):
    """The sections in memory as the loader lays them out: in order, each
    where the one before it ends, the image's size where the last ends, none
    both writable and executable.  Each section's file range: aligned,
    apart from the headers and from each other (inside the file:
    unreadable() refuses a cut one); none for zeroed data."""
    misses = []
    alignment = image.file_alignment
    if image.headers_size % alignment:
        misses.append("headers of %d bytes, not a multiple of the file alignment %d"
                      % (image.headers_size, alignment))
    if image.headers_size < image.table_end:
        misses.append("headers of %d bytes, short of the section table's end at %d"
                      % (image.headers_size, image.table_end))
    # The format's rule for an image: addresses in ascending order and
    # adjacent, each a multiple of the section alignment.
    expected = aligned(image.headers_size, image.section_alignment)
    for s in image.sections:
        if s["address"] != expected:
            misses.append("%s at %#x in memory, not at %#x where the part before it ends"
                          % (s["name"], s["address"], expected))
        expected = s["address"] + aligned(s["virtual_size"], image.section_alignment)
        if s["flags"] & WRITABLE and s["flags"] & EXECUTABLE:
            misses.append("%s is writable and executable" % s["name"])
    if image.image_size != expected:
        misses.append("SizeOfImage %#x, not %#x where the last section ends" % (image.image_size, expected))
    ranges = []
    for s in image.sections:
        name, at, size = s["name"], s["raw_at"], s["raw_size"]
        if s["flags"] & ZEROED and not s["flags"] & INITIALIZED:
            if size or at:
                misses.append("%s: zeroed data with a file range (%d bytes at %d)" % (name, size, at))
            continue
        if not size:
            continue
        if at % alignment or size % alignment:
            misses.append("%s: file range %d bytes at %d, not aligned to %d" % (name, size, at, alignment))
        if at < image.headers_size:
            misses.append("%s: file range at %d, inside the headers" % (name, at))
        for other, other_at, other_size in ranges:
            if at < other_at + other_size and other_at < at + size:
                misses.append("%s: file range overlaps %s's" % (name, other))
        ranges.append((name, at, size))
    for entry, name in DIRECTORY_NAMES.items():
        rva, size = image.directory(entry)
        s = image.section(name)
        if not size:
            misses.append("no %s directory" % name)
        elif not s or not (s["address"] <= rva and rva + size <= s["address"] + s["virtual_size"]) \
                or image.file_offset(rva, size) is None:
            misses.append("the %s directory [%#x, %#x) is not inside a section named %s" % (name, rva, rva + size, name))
    for name in (".pdata", ".reloc"):
        s = image.section(name)
        if s and s["flags"] & WRITABLE:
            misses.append("%s is writable" % name)
    return misses


def unwind_miss(image, begin, end, unwind, chain=0):
    """What is wrong with one entry's unwind record, or None: the record of
    the entry it is chained to is read the same way."""
    header = image.file_offset(unwind, 4)
    if header is None:
        return "unwind record at %#x is not inside the image's file" % unwind
    first, prolog, count, _ = image.data[header:header + 4]
    version, flags = first & 7, first >> 3
    if version not in (1, 2):
        return "unwind record at %#x: version %d" % (unwind, version)
    if flags & ~(HANDLER_FLAGS | CHAINED) or (flags & HANDLER_FLAGS and flags & CHAINED):
        return "unwind record at %#x: flags %#x" % (unwind, flags)
    if prolog > end - begin:
        return "unwind record at %#x: a prologue of %d bytes in a routine of %d" % (unwind, prolog, end - begin)
    length = 4 + 2 * (count + count % 2) + (4 if flags & HANDLER_FLAGS else 12 if flags & CHAINED else 0)
    at = image.file_offset(unwind, length)
    if at is None:
        return "unwind record at %#x: its %d bytes are not inside the image's file" % (unwind, length)
    frame_register = image.data[header + 3] & 15
    slot, last_offset = 0, 256
    while slot < count:
        offset, op = image.data[at + 4 + 2 * slot], image.data[at + 5 + 2 * slot]
        operation, info = op & 15, op >> 4
        slots = (2 + info if info < 2 else None) if operation == 1 else \
            (1 if version == 2 else None) if operation == 6 else CODE_SLOTS.get(operation)
        if slots is None:
            return "unwind record at %#x: code %d has operation %d" % (unwind, slot, operation)
        if operation == 3 and not frame_register:
            return "unwind record at %#x: code %d sets a frame register the record does not name" % (unwind, slot)
        if operation != 6 and (offset > prolog or offset > last_offset):
            return "unwind record at %#x: code %d at prologue offset %d, out of order" % (unwind, slot, offset)
        if operation != 6:
            last_offset = offset
        slot += slots
    if slot != count:
        return "unwind record at %#x: its codes take %d slots of %d" % (unwind, slot, count)
    tail = at + 4 + 2 * (count + count % 2)
    if flags & HANDLER_FLAGS:
        (handler,) = struct.unpack_from("<I", image.data, tail)
        s = image.section_at(handler)
        if not s or not s["flags"] & EXECUTABLE:
            return "unwind record at %#x: its handler at %#x is not in the image's code" % (unwind, handler)
    if flags & CHAINED:
        parent = struct.unpack_from("<III", image.data, tail)
        s = image.section_at(parent[0])
        if chain == 8:
            return "unwind record at %#x: a chain of more than 8 records" % unwind
        if not parent[0] < parent[1] or not s or not s["flags"] & EXECUTABLE:
            return "unwind record at %#x: chained to [%#x, %#x), no routine of the image" % (
                unwind, parent[0], parent[1])
        # What is wrong further down the chain names the record it is in.
        return unwind_miss(image, parent[0], parent[1], parent[2], chain + 1)
    return None


def lookup(table, address):
    """The entry RtlLookupFunctionEntry finds for an address: a search by
    halves over a table it takes as sorted."""
    low, high = 0, len(table) - 1
    while low <= high:
        middle = (low + high) // 2
        begin, end, _ = table[middle]
        if address < begin:
            high = middle - 1
        elif address >= end:
            low = middle + 1
        else:
            return middle
    return None


def function_table_misses(image):
    """The function table: sorted, without overlaps, each entry found by a
    search by halves at its first and last byte, each unwind record inside
    the image and well formed."""
    misses = []
    table = image.function_table()
    rva, size = image.directory(EXCEPTION)
    if size % 12:
        misses.append("the function table's %d bytes are no whole number of entries" % size)
    for number, (begin, end, unwind) in enumerate(table):
        if not begin < end <= image.image_size:
            misses.append("entry %d: [%#x, %#x) is no routine of the image" % (number, begin, end))
            continue
        if number and begin < table[number - 1][1]:
            misses.append("entry %d: [%#x, %#x) %s entry %d's [%#x, %#x)" % (
                number, begin, end, "before" if begin < table[number - 1][0] else "overlaps",
                number - 1, table[number - 1][0], table[number - 1][1]))
        for address in (begin, end - 1):
            if lookup(table, address) != number:
                misses.append("entry %d: a search by halves for %#x misses it" % (number, address))
        miss = unwind_miss(image, begin, end, unwind)
        if miss:
            misses.append("entry %d: %s" % (number, miss))
    return misses


def relocation_misses(image):
    """The base relocations: blocks of whole 32-bit words, one a page, that
    fill the directory; each entry padding or a 64-bit address whose eight
    bytes lie in a section's file data and hold an address of the image
    (what the loader moves when it loads the image elsewhere)."""
    rva, size = image.directory(BASE_RELOCATION)
    at = image.file_offset(rva, size) if size else None
    if at is None:
        return []  # layout_misses names a directory out of its section
    misses, end = [], at + size
    while at < end:
        if end - at < 8:
            misses.append("base relocations: %d bytes left over after the last block" % (end - at))
            break
        page, block = struct.unpack_from("<II", image.data, at)
        if block < 8 or block % 4 or at + block > end or page % 0x1000:
            misses.append("base relocations: a block of %d bytes for page %#x" % (block, page))
            break
        for (entry,) in struct.iter_unpack("<H", image.data[at + 8:at + block]):
            kind, target = entry >> 12, page + (entry & 0xFFF)
            if kind == 0:
                continue
            where = image.file_offset(target, 8)
            if kind != 10 or where is None:
                misses.append("base relocations: one of type %d at %#x" % (kind, target)
                              if kind != 10 else "base relocations: %#x is not in a section's file data" % target)
                continue
            (address,) = struct.unpack_from("<Q", image.data, where)
            if not image.image_base <= address < image.image_base + image.image_size:
                misses.append("base relocations: %#x holds %#x, no address of the image" % (target, address))
        at += block
    return misses
