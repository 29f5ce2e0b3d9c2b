#!/usr/bin/env python3
"""Writes resources/palette.png: the widget toolkit's palette image, eight horizontal colour bands (swatches).

    tools/make_palette_png.py [--output FILE] [--check]

The toolkit reads swatch k (0 to 7) at column W - 2 of row H/16 + k * H/8 counted from the bottom of the image,
so band k fills rows 16k to 16k + 15 from the bottom of this 32 x 128 image and every sample point sits in the
middle of its band. Swatch 0 fills selected rows, swatch 3 outlines placard text.

The output is committed, so a build needs no Python. --check exits with 1 when the committed file's header or
pixels differ from what this script gives (the compressed bytes may differ between zlib versions).
"""

import argparse
import struct
import sys
import zlib

WIDTH = 32
HEIGHT = 128

# Swatch k, bottom band first: RGB bytes.
SWATCHES = [
    (29, 160, 242),  # 0 selection blue
    (41, 171, 226),  # 1 light blue
    (22, 120, 181),  # 2 deep blue
    (251, 176, 59),  # 3 amber
    (237, 30, 121),  # 4 magenta
    (131, 239, 144),  # 5 mint
    (186, 65, 69),  # 6 brick red
    (179, 188, 189),  # 7 light grey
]


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


SIGNATURE = b"\x89PNG\r\n\x1a\n"


def image_header():
    return struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 2, 0, 0, 0)  # 8-bit RGB, no interlace


def image_rows():
    band_height = HEIGHT // len(SWATCHES)
    rows = []
    for top_row in range(HEIGHT):
        from_bottom = HEIGHT - 1 - top_row
        colour = SWATCHES[from_bottom // band_height]
        rows.append(b"\x00" + bytes(colour) * WIDTH)  # filter type 0 per row
    return b"".join(rows)


def make_png():
    return (SIGNATURE + chunk(b"IHDR", image_header()) + chunk(b"IDAT", zlib.compress(image_rows(), 9))
            + chunk(b"IEND", b""))


def read_png(data):
    """The IHDR body and the decompressed IDAT bytes of a PNG this script wrote, or None."""
    if not data.startswith(SIGNATURE):
        return None
    pos, header, idat = len(SIGNATURE), None, b""
    while pos + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = body
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    try:
        return header, zlib.decompress(idat)
    except zlib.error:
        return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", default="resources/palette.png")
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    if args.check:
        with open(args.output, "rb") as f:
            return 0 if read_png(f.read()) == (image_header(), image_rows()) else 1
    with open(args.output, "wb") as f:
        f.write(make_png())
    return 0


if __name__ == "__main__":
    sys.exit(main())
