#!/usr/bin/env python3
"""make_icon.py PNG ICO: an icon file of 16, 24, 32, 48, 64, 128 and 256 pixel
PNG images of one square picture, scaled with ImageMagick's convert."""
import os
import struct
import subprocess
import sys
import tempfile

SIZES = (16, 24, 32, 48, 64, 128, 256)


def main(source, target):
    images = []
    with tempfile.TemporaryDirectory() as tmp:
        for size in SIZES:
            out = os.path.join(tmp, f"{size}.png")
            subprocess.run(["convert", source, "-filter", "Lanczos", "-resize", f"{size}x{size}!",
                            "-strip", f"PNG32:{out}"], check=True)
            with open(out, "rb") as f:
                images.append((size, f.read()))
    # ICONDIR, one ICONDIRENTRY per image (a width or height of 256 is
    # written as 0), then the PNG images themselves.
    offset = 6 + 16 * len(images)
    head = struct.pack("<HHH", 0, 1, len(images))
    entries = b""
    for size, data in images:
        dim = 0 if size == 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(target + ".tmp", "wb") as f:
        f.write(head + entries + b"".join(data for _, data in images))
    os.replace(target + ".tmp", target)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: make_icon.py PNG ICO")
    main(sys.argv[1], sys.argv[2])
