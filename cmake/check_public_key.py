#!/usr/bin/env python3
"""Whether 64 hex digits encode an Ed25519 public key that can verify a
signature (RFC 8032): a point of the curve, and not one of small order, which
the launcher's verification refuses. Exit 0 when it does; otherwise exit 1
with the reason on standard output. Run at configure time, before any of the
project is built."""
import sys

P = 2**255 - 19
D = (-121665 * pow(121666, P - 2, P)) % P
SQRT_M1 = pow(2, (P - 1) // 4, P)


def decode(encoded):
    """The affine point (x, y) that the 32 bytes encode, or None."""
    y = int.from_bytes(encoded, "little") & ((1 << 255) - 1)
    sign = encoded[31] >> 7
    if y >= P:
        return None
    u = (y * y - 1) % P
    v = (D * y * y + 1) % P
    x2 = u * pow(v, P - 2, P) % P
    x = pow(x2, (P + 3) // 8, P)
    if (x * x - x2) % P != 0:
        x = x * SQRT_M1 % P
    if (x * x - x2) % P != 0:
        return None
    if x == 0 and sign:
        return None
    if x & 1 != sign:
        x = P - x
    return (x, y)


def add(a, b):
    """The sum of two affine points of the curve."""
    (x1, y1), (x2, y2) = a, b
    t = D * x1 * x2 * y1 * y2 % P
    x3 = (x1 * y2 + x2 * y1) * pow(1 + t, P - 2, P) % P
    y3 = (y1 * y2 + x1 * x2) * pow(1 - t, P - 2, P) % P
    return (x3, y3)


def main():
    try:
        encoded = bytes.fromhex(sys.argv[1])
    except (IndexError, ValueError):
        encoded = b""
    if len(encoded) != 32:
        print("not 64 hexadecimal digits")
        return 1
    point = decode(encoded)
    if point is None:
        print("not an Ed25519 public key (the digits encode no point of the curve)")
        return 1
    eight_fold = point
    for _ in range(3):
        eight_fold = add(eight_fold, eight_fold)
    if eight_fold == (0, 1):
        print("a key of small order, which verifies no signature")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
