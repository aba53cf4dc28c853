#!/usr/bin/env python3
"""Writes the seed corpus of each fuzz target: a handful of well-formed inputs in the
encodings that the targets decode (see the comments in each target)."""
import os
import struct
import sys

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def write(target, name, data):
    os.makedirs(os.path.join(root, target), exist_ok=True)
    with open(os.path.join(root, target, name), "wb") as f:
        f.write(bytes(data))


# ---- fuzz_korrin_dispatch: code, input length, output length, flags, input, [handle], output
# Choice bytes: code index 0..5 (probe, create, test, free, encrypt, decrypt); length index
# into {0, 7, 8, 9, 11, 16, 28, 600, 512, 1024}; flags bit 1/2: put an earlier handle in,
# bit 3: one buffer for input and reply.
def korrin_record(code, inl, outl, flags, data, out, handle_index=None):
    r = [code, inl, outl, flags] + list(data)
    if handle_index is not None:
        r.append(handle_index)
    return r + list(out)


def create_record(algorithm):
    body = bytearray(600)
    body[12:16] = struct.pack("<I", 16)
    body[20:84] = bytes((i * 7 + 3) & 0xFF for i in range(64))
    body[84:596] = bytes((i * 5 + 1) & 0xFF for i in range(512))
    body[596:600] = struct.pack("<i", algorithm)
    return korrin_record(1, 7, 7, 8, body, bytes(600))


def transform_record(code, length, out_index):
    body = bytearray(28)
    body[24:28] = struct.pack("<I", length)
    return korrin_record(code, 6, out_index, 2, body, bytes(range(256)) * (length // 256), 0)


write("fuzz_korrin_dispatch", "probe", korrin_record(0, 4, 4, 0, bytes(11), bytes(11)))
for algorithm in (0, 1, 2, 3, 4, 6, 7):
    seq = create_record(algorithm)
    seq += korrin_record(2, 5, 5, 2, bytes(16), b"", 0) + list(bytes(16))
    seq += transform_record(4, 512, 8) + transform_record(5, 512, 8)
    seq += korrin_record(3, 5, 5, 2, bytes(16), b"", 0) + list(bytes(16))
    write("fuzz_korrin_dispatch", "key-cycle-%d" % algorithm, seq)


# ---- fuzz_veldra_requests: steps; < 128 a control request, >= 128 requests on a disk
# Control: code index (create, remove, delete, mask, check), fill (>= 48: fields), size index
# into {1024, 64K, 1M, ...}, letter (A + n % 4), path index, key index, input and output length
# index into {536, 10, 0, 4, 1, 532, 552}.
def control(code, size=1, letter=0, path=1, key=0, inl=0, outl=2):
    return [0, code, 100, size, letter, path, key, inl, outl]


def disk(letter, ops):
    return [128, letter, len(ops) - 1] + [b for op in ops for b in op]


def write_op(length_index, sector, data):
    return [1, length_index, sector] + list(data)


def read_op(length_index, sector, length):
    return [0, length_index, sector] + [0] * length


def ioctl_op(code_index, inl, outl):
    return [200, code_index, inl, outl]


pattern = bytes((i * 13) & 0xFF for i in range(512))
for key in (0, 1):
    seq = control(0, key=key)
    seq += disk(0, [write_op(0, 1, pattern), read_op(0, 1, 512)] + [ioctl_op(c, 2, 7) for c in range(4)])
    seq += control(3, inl=2, outl=3) + control(4, outl=0) + control(1) + control(2)
    write("fuzz_veldra_requests", "disk-cycle-%d" % key, seq)
write("fuzz_veldra_requests", "two-disks",
      control(0) + control(0, size=2, letter=1, path=2, key=1) +
      disk(1, [ioctl_op(c, 2, 8) for c in range(4, 14)]) + control(2, letter=0) + control(2, letter=1))
write("fuzz_veldra_requests", "small-image", control(0, size=0, path=0) +
      disk(0, [write_op(0, 1, pattern), write_op(0, 2, pattern)]))


# ---- fuzz_image_header: under 512 bytes, a list of (offset u16, xor) edits to a header made
# by CreateHeader; 512 bytes and more, a header and its passphrase.
write("fuzz_image_header", "unchanged", b"")
write("fuzz_image_header", "partition-type", struct.pack("<HB", 492, 0x07))
write("fuzz_image_header", "salt-bit", struct.pack("<HB", 30, 0x01))
write("fuzz_image_header", "cipher", struct.pack("<HB", 10, 0x05))
raw = bytearray(512)
raw[0:8] = b"VELDRAHD"
raw[8:10] = struct.pack("<H", 1)
raw[10:12] = struct.pack("<H", 2)
raw[16:24] = struct.pack("<II", 1, 8 * 1024)
write("fuzz_image_header", "raw-minimum-cost", bytes(raw) + b"passphrase")


# ---- fuzz_client_protocol: hello choice, then records (< 224 a request, else raw bytes).
# Request: op (1 + n % 6), flags, handle, code index, share, [name choice, name index] for an
# open, input length, output length, outSent choice, offset choice, payload.
def request(op, flags, handle, code, inl, outl, payload=b"", name=None):
    r = [0, op - 1, flags, handle, code, 3]
    if name is not None:
        r += [0, name]
    else:
        r += [inl]
    return r + [outl, 0, 0] + list(payload)


open_korrin = request(1, 1, 0, 6, 0, 0, name=0)
probe = request(2, 3, 1, 0, 11, 11, b"KORRINRQ" + bytes(3) + bytes(11))
write("fuzz_client_protocol", "open-probe-close", [0] + open_korrin + probe + request(5, 0, 1, 0, 0, 0))
write("fuzz_client_protocol", "open-veldra", [0] + request(1, 1, 0, 6, 0, 0, name=1) + request(6, 0, 0, 0, 0, 0))
write("fuzz_client_protocol", "read-write", [0] + open_korrin + request(3, 2, 1, 0, 0, 16) +
      request(4, 1, 1, 0, 16, 0, bytes(16)))
write("fuzz_client_protocol", "garbage", [0, 240, 40] + list(b"VLRQ" + bytes(40)))
