#!/usr/bin/env python3
"""Generate src/unicode/tables.cpp from the Unicode 17.0.0 property file.

Usage (from the project root):

    python3 tools/gen_unicode_tables.py [PROPERTIES_TXT] [--output PATH]

PROPERTIES_TXT defaults to ../shared/unicode-17.0.0/properties.txt relative to
the project root; the output defaults to src/unicode/tables.cpp.

The input lists code point ranges in the format of the UCD derived files,
"FIRST..LAST ; PROPERTY" or "CP ; PROPERTY", with "#" comments. Each property
section is announced by a comment "# NAME: N code points in M ranges"; the
generator checks its ranges against that count.

Every property of the file becomes one sorted table of disjoint, non-adjacent
ranges (adjacent or overlapping input ranges are merged). Two derived tables
are added so that common questions take one search instead of several:

    Numeric      = Nd | Nl | No
    Nonprinting  = Grapheme_Extend | Cc | Cf | Cs | Co | Cn | Zl | Zp | Zs

Cn ("unassigned") is taken as listed by the file; it is never computed as the
complement of other categories, since the file carries only some of them.

The data comes from this file alone: nothing here consults the running
interpreter's own character database, which follows an older Unicode version.
"""

from __future__ import annotations

import argparse
import re
import sys
from pathlib import Path

PROJECT_ROOT = Path(__file__).resolve().parent.parent
DEFAULT_INPUT = PROJECT_ROOT / ".." / "shared" / "unicode-17.0.0" / "properties.txt"
DEFAULT_OUTPUT = PROJECT_ROOT / "src" / "unicode" / "tables.cpp"

MAX_CODE_POINT = 0x10FFFF

# Property name in the file -> C++ identifier stem. The order is the order of
# the enumerators of UnicodeTable in src/unicode/tables.hpp.
PROPERTIES = [
    ("Alphabetic", "Alphabetic"),
    ("Grapheme_Extend", "GraphemeExtend"),
    ("Nd", "Nd"),
    ("Nl", "Nl"),
    ("No", "No"),
    ("Cc", "Cc"),
    ("Cf", "Cf"),
    ("Cs", "Cs"),
    ("Co", "Co"),
    ("Cn", "Cn"),
    ("Zl", "Zl"),
    ("Zp", "Zp"),
    ("Zs", "Zs"),
]

DERIVED = [
    ("Numeric", ["Nd", "Nl", "No"]),
    ("Nonprinting", ["Grapheme_Extend", "Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp", "Zs"]),
]

# General categories are a partition: no code point may be in two of them.
GENERAL_CATEGORIES = ["Nd", "Nl", "No", "Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp", "Zs"]

LINE_RE = re.compile(r"^([0-9A-Fa-f]{4,6})(?:\.\.([0-9A-Fa-f]{4,6}))?\s*;\s*([A-Za-z_]+)\s*$")
SECTION_RE = re.compile(r"^#\s*([A-Za-z_]+):\s*(\d+) code points in (\d+) ranges\s*$")

Range = tuple[int, int]


def fail(message: str) -> None:
    sys.exit(f"gen_unicode_tables: {message}")


def parse(path: Path) -> tuple[dict[str, list[Range]], dict[str, int]]:
    """Ranges per property as listed, and the announced code point counts."""
    ranges: dict[str, list[Range]] = {}
    announced: dict[str, int] = {}
    for number, raw in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        section = SECTION_RE.match(raw.strip())
        if section:
            announced[section.group(1)] = int(section.group(2))
            continue
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        match = LINE_RE.match(line)
        if not match:
            fail(f"{path}:{number}: cannot parse {raw!r}")
        first = int(match.group(1), 16)
        last = int(match.group(2), 16) if match.group(2) else first
        if first > last or last > MAX_CODE_POINT:
            fail(f"{path}:{number}: bad range {raw!r}")
        ranges.setdefault(match.group(3), []).append((first, last))
    return ranges, announced


def merge(ranges: list[Range]) -> list[Range]:
    """Sorted, disjoint, non-adjacent ranges covering the same code points."""
    merged: list[Range] = []
    for first, last in sorted(ranges):
        if merged and first <= merged[-1][1] + 1:
            merged[-1] = (merged[-1][0], max(merged[-1][1], last))
        else:
            merged.append((first, last))
    return merged


def size(ranges: list[Range]) -> int:
    return sum(last - first + 1 for first, last in ranges)


def check(tables: dict[str, list[Range]], raw: dict[str, list[Range]], announced: dict[str, int]) -> None:
    expected = {name for name, _ in PROPERTIES}
    if set(raw) != expected:
        fail(f"properties in file {sorted(raw)} differ from expected {sorted(expected)}")
    for name, ranges in tables.items():
        if size(raw[name]) != size(ranges):
            fail(f"{name}: overlapping input ranges")
        if name in announced and announced[name] != size(ranges):
            fail(f"{name}: {size(ranges)} code points, header announces {announced[name]}")
    combined = merge([r for name in GENERAL_CATEGORIES for r in tables[name]])
    if size(combined) != sum(size(tables[name]) for name in GENERAL_CATEGORIES):
        fail("general categories overlap")


def emit_table(out: list[str], stem: str, ranges: list[Range], comment: str) -> None:
    out.append(f"// {comment}: {size(ranges)} code points in {len(ranges)} ranges.")
    out.append(f"constexpr CodePointRange k{stem}[] = {{")
    row: list[str] = []
    for first, last in ranges:
        row.append(f"{{0x{first:X}, 0x{last:X}}},")
        if len(row) == 4:
            out.append("    " + " ".join(row))
            row = []
    if row:
        out.append("    " + " ".join(row))
    out.append("};")
    out.append("")


def render(tables: dict[str, list[Range]], derived: dict[str, list[Range]], source: str) -> str:
    out = [
        "// GENERATED FILE, DO NOT EDIT.",
        "//",
        f"// Unicode 17.0.0 property tables, generated from {source}",
        "// by tools/gen_unicode_tables.py. To regenerate, from the project root:",
        "//",
        "//   python3 tools/gen_unicode_tables.py ../shared/unicode-17.0.0/properties.txt",
        "//",
        "// Every table is sorted by code point; its ranges are disjoint and",
        "// non-adjacent, so a code point is in the table exactly when the first range",
        "// whose end is not below it also starts at or below it.",
        "",
        '#include "unicode/tables.hpp"',
        "",
        "namespace tessaril::unicode_tables {",
        "namespace {",
        "",
    ]
    for name, stem in PROPERTIES:
        emit_table(out, stem, tables[name], name)
    for stem, parts in DERIVED:
        emit_table(out, stem, derived[stem], " | ".join(parts))
    out.append("}  // namespace")
    out.append("")
    out.append("// Constant-initialised: lookups are safe during static initialisation too.")
    out.append("constinit const std::span<const CodePointRange> kTables[kTableCount] = {")
    for _, stem in PROPERTIES:
        out.append(f"    k{stem},")
    for stem, _ in DERIVED:
        out.append(f"    k{stem},")
    out.append("};")
    out.append("")
    out.append("}  // namespace tessaril::unicode_tables")
    out.append("")
    return "\n".join(out)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("input", nargs="?", type=Path, default=DEFAULT_INPUT, help="properties.txt")
    parser.add_argument("--output", type=Path, default=DEFAULT_OUTPUT, help="generated C++ source")
    args = parser.parse_args()

    raw, announced = parse(args.input)
    tables = {name: merge(ranges) for name, ranges in raw.items()}
    check(tables, raw, announced)
    derived = {stem: merge([r for part in parts for r in tables[part]]) for stem, parts in DERIVED}

    source = "shared/unicode-17.0.0/properties.txt"
    args.output.write_text(render(tables, derived, source), encoding="utf-8")
    total = sum(len(t) for t in tables.values()) + sum(len(t) for t in derived.values())
    print(f"wrote {args.output} ({total} ranges)")


if __name__ == "__main__":
    main()
