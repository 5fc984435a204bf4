#!/usr/bin/python3
"""Writes the small Word, Excel and PowerPoint 97-2003 samples and the seeds of fuzz_legacy_office.

Each stream is put together here, record by record, to the formats' published
structure; libgsf (through PyGObject: python3-gi, gir1.2-gsf-1) writes the
compound file around it. The streams alone, after the byte that picks their
format, are fuzz_legacy_office's seeds. Run it to make them again.
"""
import pathlib
import struct

import gi

gi.require_version("Gsf", "1")
from gi.repository import Gsf  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
SEEDS = HERE.parents[2] / "fuzz" / "seeds" / "fuzz_legacy_office"


def compound(name, streams):
    output = Gsf.OutputStdio.new(str(HERE / name))
    outfile = Gsf.OutfileMSOle.new(output)
    for stream_name, data in streams:
        child = outfile.new_child(stream_name, False)
        child.write(data)
        child.close()
    outfile.close()  # closes the output too


def seed(name, pick, data):
    SEEDS.mkdir(parents=True, exist_ok=True)
    (SEEDS / name).write_bytes(bytes([pick]) + data)


# --- Word: a FIB, the text, and the piece table after it, all in one stream
# (the table stream is a copy, so that the fuzz seed, whose table stream is
# its main stream, reads the same).

def fib(fc_clx, lcb_clx, characters):
    base = struct.pack("<HHHHHH", 0xA5EC, 0x00C1, 0, 0, 0, 0x0200)  # fWhichTblStm: 1Table
    base += b"\x00" * (32 - len(base))
    rgw = struct.pack("<H", 14) + b"\x00" * 28
    rglw = struct.pack("<H", 22) + struct.pack("<22I", *([0, 0, 0, characters] + [0] * 18))
    pairs = [(0, 0)] * 93
    pairs[33] = (fc_clx, lcb_clx)
    rgfclcb = struct.pack("<H", 93) + b"".join(struct.pack("<II", *p) for p in pairs)
    return base + rgw + rglw + rgfclcb


FIB_SIZE = 32 + 2 + 14 * 2 + 2 + 22 * 4 + 2 + 93 * 8


def piece_table(layout):
    """CLX of (compressed, byte offset, characters) pieces."""
    cps = [0]
    for _, _, count in layout:
        cps.append(cps[-1] + count)
    plc = b"".join(struct.pack("<I", cp) for cp in cps)
    for compressed, offset, _ in layout:
        fc = (offset * 2) | 0x40000000 if compressed else offset
        plc += struct.pack("<HIH", 0, fc, 0)
    return b"\x01" + struct.pack("<H", 2) + b"\x00\x00" + b"\x02" + struct.pack("<I", len(plc)) + plc, cps[-1]


def piece_flood():
    """Pieces that all claim a million characters of the same bytes."""
    text = b"flood " * 100
    clx, characters = piece_table([(True, FIB_SIZE, 1000000)] * 200)
    return fib(FIB_SIZE + len(text), len(clx), characters) + text + clx


def word_document():
    pieces = [
        # 8-bit (Windows-1252): a field's instructions are skipped, its result
        # kept; a nested field in the instructions; a soft hyphen joins.
        (True, b"Storm log\r"
               b"Gale \x13 HYPERLINK \x13 QUOTE x \x14y\x15 \"http://example.invalid/\" \x14warning\x15 issued\r"
               b"\x93Harbour\x94 closed at 6\xa0pm, re\x1fopened at dawn\r"),
        # UTF-16: a table of two cells and a row end; a surrogate pair's first half.
        (False, "Wind\x07Gr\u00fc\u00dfe\x07\x07Wave \U0001F30A".encode("utf-16-le")[:-2]),
        (False, "\U0001F30A".encode("utf-16-le")[2:] + " height\r".encode("utf-16-le")),
        # A piece that points past the stream's end: read up to it.
        (True, None),
    ]
    text = bytearray()
    layout = []
    for compressed, data in pieces:
        if data is None:
            layout.append((compressed, 0x7FFFFFF, 40))
            continue
        offset = FIB_SIZE + len(text)
        layout.append((compressed, offset, len(data) if compressed else len(data) // 2))
        text += data
    clx, characters = piece_table(layout)
    return fib(FIB_SIZE + len(text), len(clx), characters) + bytes(text) + clx


# --- Excel: BIFF8 records.

def record(kind, data):
    return struct.pack("<HH", kind, len(data)) + data


def rk_int(value):
    return (value << 2) | 2


def workbook():
    records = [record(0x0809, struct.pack("<HHHHII", 0x0600, 0x0005, 0, 0, 0, 0))]
    name = "Tide gauge".encode("latin-1")
    records.append(record(0x0085, struct.pack("<IBBBB", 0, 0, 0, len(name), 0) + name))
    # Shared strings: the second runs on into a CONTINUE record, where its
    # characters turn 16-bit (the CONTINUE's own flags byte says so); the
    # third has rich-text runs and phonetic data that cross the boundary too.
    first = "Station"
    second_a, second_b = "Pegel", "st\u00e4nde \u6f6e\u4f4d"
    third = "Ebb"
    sst = struct.pack("<II", 4, 3)
    sst += struct.pack("<HB", len(first), 0) + first.encode("latin-1")
    sst += struct.pack("<HB", len(second_a) + len(second_b), 0) + second_a.encode("latin-1")
    cont = bytes([1]) + second_b.encode("utf-16-le")
    cont += struct.pack("<HBHI", len(third), 0x0C, 1, 6) + third.encode("latin-1") + struct.pack("<HH", 0, 0)
    cont += b"\x00" * 6
    # The phonetic data split again: no flags byte before raw bytes.
    records += [record(0x00FC, sst), record(0x003C, cont[:-3]), record(0x003C, cont[-3:])]
    records.append(record(0x0809, struct.pack("<HHHHII", 0x0600, 0x0010, 0, 0, 0, 0)))
    records.append(record(0x00FD, struct.pack("<HHHI", 0, 0, 15, 0)))
    records.append(record(0x00FD, struct.pack("<HHHI", 0, 1, 15, 1)))
    records.append(record(0x00FD, struct.pack("<HHHI", 0, 2, 15, 2)))
    records.append(record(0x00FD, struct.pack("<HHHI", 0, 3, 15, 99)))  # no such string
    records.append(record(0x0203, struct.pack("<HHHd", 1, 0, 15, 3.25)))
    records.append(record(0x027E, struct.pack("<HHHI", 1, 1, 15, rk_int(1250))))
    records.append(record(0x027E, struct.pack("<HHHI", 1, 2, 15, (rk_int(-725) | 1) & 0xFFFFFFFF)))  # -7.25
    records.append(record(0x00BD, struct.pack("<HH", 2, 0) + struct.pack("<HI", 15, rk_int(17)) +
                          struct.pack("<HI", 15, rk_int(42)) + struct.pack("<H", 1)))
    label = "Neap tide"
    records.append(record(0x0204, struct.pack("<HHHHB", 3, 0, 15, len(label), 0) + label.encode("latin-1")))
    records.append(record(0x0006, struct.pack("<HHHd", 4, 0, 15, 0.5) + b"\x00" * 6))
    string_result = struct.pack("<HHH", 4, 1, 15) + b"\x00\x00\x00\x00\x00\x00\xff\xff"
    records.append(record(0x0006, string_result + b"\x00" * 6))
    computed = "Springflut"
    records.append(record(0x0207, struct.pack("<HB", len(computed), 0) + computed.encode("latin-1")))
    # Formula results that are a boolean and an error; the same as constants.
    records.append(record(0x0006, struct.pack("<HHH", 4, 2, 15) + bytes([1, 0, 1, 0, 0, 0, 0xFF, 0xFF]) + b"\x00" * 6))
    records.append(record(0x0006, struct.pack("<HHH", 4, 3, 15) + bytes([2, 0, 0x07, 0, 0, 0, 0xFF, 0xFF]) + b"\x00" * 6))
    records.append(record(0x0205, struct.pack("<HHHBB", 5, 0, 15, 0, 0)))
    records.append(record(0x0205, struct.pack("<HHHBB", 5, 1, 15, 0x2A, 1)))
    # A header and a footer: codes for sections, fields, fonts and colours
    # give no words; "&&" is an ampersand; a bold switch inside a word.
    header = '&LHigh &"Arial,Bold"&14water&K00FF00 &P of &N&CTides && Cur&Brents'
    records.append(record(0x0014, struct.pack("<HB", len(header), 0) + header.encode("latin-1")))
    records.append(record(0x0015, b""))  # none
    # A comment: its text in CONTINUE records, turning 16-bit in the second,
    # then its formatting runs.
    note_a, note_b = "Gauge ", "re\u00efset"
    records.append(record(0x01B6, struct.pack("<HH6sHHH", 0x0212, 0, b"", len(note_a) + len(note_b), 16, 0) + b"\x00" * 4))
    records.append(record(0x003C, b"\x00" + note_a.encode("latin-1")))
    records.append(record(0x003C, b"\x01" + note_b.encode("utf-16-le")))
    records.append(record(0x003C, b"\x00" * 16))
    author = "Lock keeper"
    records.append(record(0x001C, struct.pack("<HHHHHB", 5, 2, 0, 1, len(author), 0) + author.encode("latin-1") + b"\x00"))
    records.append(record(0x000A, b""))
    # A record that claims more bytes than the stream has ends the reading.
    records.append(struct.pack("<HH", 0x0204, 0xFFFF) + b"Lost")
    return b"".join(records)


# --- PowerPoint: records of 8-byte headers; containers hold records.

def atom(kind, data, instance=0):
    return struct.pack("<HHI", instance << 4, kind, len(data)) + data


def container(kind, children):
    data = b"".join(children)
    return struct.pack("<HHI", 0x000F, kind, len(data)) + data


def presentation():
    slide = container(0x03EE, [
        atom(0x0F9F, struct.pack("<I", 0)),
        atom(0x0FA0, "Pilot notes\r\u00c9cluse\u000bnord".encode("utf-16-le")),
        atom(0x0FA8, "Boarding at buoy 7\rCaf\xe9".encode("latin-1")),
        # A container whose first child runs past it: its reading ends there,
        # the document's does not.
        container(0x0428, [b"PK\x03\x04" + b"\x00" * 12]),
        atom(0x0FBA, "Hidden template name".encode("utf-16-le")),  # a CString: not text
        # A comment: its author and text are.
        container(0x2EE0, [atom(0x0FBA, "Harbourmaster".encode("utf-16-le"), 0),
                           atom(0x0FBA, "Check tide".encode("utf-16-le"), 1)]),
    ])
    # A master's name and its footer text.
    master = container(0x03F8, [
        atom(0x0FBA, "Coastal design".encode("utf-16-le"), 2),
        container(0x0FD9, [atom(0x0FDA, struct.pack("<I", 0)), atom(0x0FBA, "Pilotage office".encode("utf-16-le"), 2)]),
    ])
    notes = container(0x03F0, [container(0xF002, [container(0xF00D, [
        atom(0x0FA0, "Speaker: mind the shoal".encode("utf-16-le"))])])])
    return container(0x03E8, [master, slide, notes])


def main():
    word = word_document()
    compound("storm-log.doc", [("WordDocument", word), ("1Table", word)])
    flood = piece_flood()
    compound("piece-flood.doc", [("WordDocument", flood), ("1Table", flood)])
    book = workbook()
    compound("tide-gauge.xls", [("Workbook", book)])
    slides = presentation()
    compound("pilot-notes.ppt", [("PowerPoint Document", slides)])
    seed("storm-log-WordDocument", 0, word)
    seed("tide-gauge-Workbook", 1, book)
    seed("pilot-notes-PowerPoint-Document", 2, slides)
    for name, pick in (("storm-log.doc", 3), ("tide-gauge.xls", 4), ("pilot-notes.ppt", 5)):
        seed(name, pick, (HERE / name).read_bytes())


if __name__ == "__main__":
    main()
