# Requests that are not whole blocks, as nbdfuse under mkntfs or fuse2fs sends them, against a model of
# the bytes: python3 unaligned.py write|check URI MODEL. "write" puts each case of the table on the
# export (pwrite, pwrite with FUA, write zeroes), reads every case back at its own odd offset, then sends
# many small writes at once, several sharing a block, and saves the model; "check" (after a restart)
# compares the export with the saved model.
import os
import random
import sys

import nbd

BASE = 3 << 20  # bytes: the region the cases write in
REGION = 1 << 20
# name, offset into the region, length (bytes); blocks are 512 or 4096 bytes
CASES = [
    ("inside one block", 1000, 3),
    ("straddling two blocks", 1020, 10),
    ("a block's first byte", 2048, 1),
    ("a block's last byte", 2559, 1),
    ("part, whole blocks, part", 3000, 5000),
    ("a block's length at an odd offset", 9217, 512),
    ("ending on a block boundary", 12000, 12288 - 12000),
    ("starting on a block boundary, ending inside", 16384, 700),
    ("4 KiB blocks in part", 20481, 8190),
    ("larger than any transfer of the LUN", 40001, 700001),
]
END_CASES = [("the export's last bytes", 3), ("the export's last block in part and the one before", 700)]
ZERO_CASES = [("write zeroes inside one block", 1100, 5), ("write zeroes across blocks", 3500, 2000)]
SHARED_WRITES = 96  # small writes in flight at once, eight to a 512-byte block
SHARED_AT = 800000
CONNECTIONS = 4


def fail(text):
    print("FAILED: " + text)
    sys.exit(1)


def compare(h, model, offset, length, what):
    got = h.pread(length, BASE + offset)
    want = bytes(model[offset:offset + length])
    if got != want:
        first = next(i for i in range(length) if got[i] != want[i])
        fail("%s: byte %d of the region reads 0x%02x, the model says 0x%02x" %
             (what, offset + first, got[first], want[first]))


def write_cases(h, model, rng):
    for n, (name, offset, length) in enumerate(CASES):
        data = rng.randbytes(length)
        h.pwrite(data, BASE + offset, nbd.CMD_FLAG_FUA if n % 2 else 0)
        model[offset:offset + length] = data
        compare(h, model, max(offset - 3, 0), length + 6, name)
    for name, offset, length in ZERO_CASES:
        h.zero(length, BASE + offset)
        model[offset:offset + length] = bytes(length)
        compare(h, model, offset - 7, length + 14, name)


def end_cases(h, rng):
    size = h.get_size()
    for name, length in END_CASES:
        before = h.pread(1024, size - 1024)
        data = rng.randbytes(length)
        h.pwrite(data, size - length)
        want = before[:1024 - length] + data
        if h.pread(1024, size - 1024) != want:
            fail(name + ": the export's end does not read back as written")


def shared_writes(uri, h, model, rng):
    """Small writes at once over several connections, neighbours sharing a block; returns how many
    were in flight on one connection at most."""
    others = []
    for _ in range(CONNECTIONS - 1):
        o = nbd.NBD()
        o.connect_uri(uri)
        others.append(o)
    handles = [h] + others
    issued = [[] for _ in handles]
    for k in range(SHARED_WRITES):
        offset = SHARED_AT + k * 64 + 5
        data = rng.randbytes(50)
        model[offset:offset + len(data)] = data
        c = k % len(handles)
        issued[c].append(handles[c].aio_pwrite(nbd.Buffer.from_bytearray(bytearray(data)), BASE + offset))
    most = max(x.aio_in_flight() for x in handles)
    for x, cookies in zip(handles, issued):
        while x.aio_in_flight() > 0:
            x.poll(-1)
        for c in cookies:  # raises where the write failed
            x.aio_command_completed(c)
    for o in others:
        o.shutdown()
    compare(h, model, SHARED_AT - 64, SHARED_WRITES * 64 + 128, "small writes in flight together")
    return most


def main():
    mode, uri, model_path = sys.argv[1:4]
    h = nbd.NBD()
    h.connect_uri(uri)
    if mode == "write":
        if h.get_block_size(nbd.SIZE_MINIMUM) != 1:
            fail("the export's minimum block size is %d: clients may not send parts of blocks" %
                 h.get_block_size(nbd.SIZE_MINIMUM))
        rng = random.Random(7)
        model = bytearray(h.pread(REGION, BASE))
        write_cases(h, model, rng)
        end_cases(h, rng)
        in_flight = shared_writes(uri, h, model, rng)
        compare(h, model, 0, REGION, "the whole region")
        with open(model_path, "wb") as f:
            f.write(model)
        print("unaligned: %d cases, then %d small writes over %d connections (%d in flight on one at most): all as "
              "the model" %
              (len(CASES) + len(ZERO_CASES) + len(END_CASES), SHARED_WRITES, CONNECTIONS, in_flight))
    else:
        with open(model_path, "rb") as f:
            model = bytearray(f.read())
        compare(h, model, 0, REGION, "after the restart")
        compare(h, model, 1001, 77777, "after the restart, read at an odd offset")
        print("unaligned: the region as the model after the restart")
    h.shutdown()


if __name__ == "__main__":
    main()
