"""The memcached dialect's item size limit (1 MiB as memcached counts an
item) on every storage path: an item over it is refused at once, and an
append or prepend whose result would pass it answers NOT_STORED and leaves
the item as it was. Each case runs against karvel and against Debian's
memcached, which must both answer as written."""

import pytest

from memcached_helpers import converse, karvel_mc, memcached  # noqa: F401 (fixtures)

# Under key "x": 1 MiB less 56 bytes of header, the key and its end byte, the
# value's CR LF, and 4 bytes more for non-zero flags.
LARGEST = 1048576 - 56 - 2 - 2
LARGEST_FLAGGED = LARGEST - 4
TOO_LARGE = b"SERVER_ERROR object too large for cache\r\n"


def storage(verb, key, flags, data, cas=None):
    line = f"{verb} {key} {flags} 0 {len(data)}" + (f" {cas}" if cas is not None else "")
    return line.encode() + b"\r\n" + data + b"\r\n"


def value_reply(key, flags, data):
    return f"VALUE {key} {flags} {len(data)}\r\n".encode() + data + b"\r\nEND\r\n"


CASES = {
    "three appends to 900 KB": (
        storage("set", "x", 0, b"s" * 900000) + b"".join(storage("append", "x", 0, b"a" * 100000) for _ in range(3))
        + b"get x\r\n",
        b"STORED\r\n" * 2 + b"NOT_STORED\r\n" * 2 + value_reply("x", 0, b"s" * 900000 + b"a" * 100000)),
    "append and prepend at the limit": (
        storage("set", "x", 0, b"s" * (LARGEST - 100)) + storage("append", "x", 0, b"a" * 100)
        + storage("append", "x", 0, b"b") + storage("prepend", "x", 7, b"c") + storage("append", "x", 0, b"")
        + b"get x\r\n",
        b"STORED\r\n" * 2 + b"NOT_STORED\r\n" * 2 + b"STORED\r\n"
        + value_reply("x", 0, b"s" * (LARGEST - 100) + b"a" * 100)),
    "the item's own flags count": (
        storage("set", "x", 5, b"s" * (LARGEST_FLAGGED - 10)) + storage("append", "x", 0, b"a" * 10)
        + storage("prepend", "x", 0, b"b") + b"get x\r\n",
        b"STORED\r\n" * 2 + b"NOT_STORED\r\n" + value_reply("x", 5, b"s" * (LARGEST_FLAGGED - 10) + b"a" * 10)),
    "one byte over on every verb": (
        storage("set", "x", 0, b"old")
        + b"".join(storage(verb, "x", 0, b"v" * (LARGEST + 1)) for verb in ("set", "add", "replace", "append",
                                                                             "prepend"))
        + storage("cas", "x", 1, b"v" * (LARGEST_FLAGGED + 1), cas=1)
        + storage("set", "y", 0, b"v" * LARGEST) + storage("set", "z", 1, b"v" * LARGEST_FLAGGED),
        b"STORED\r\n" + TOO_LARGE * 6 + b"STORED\r\n" * 2),
}


@pytest.fixture(params=["karvel", "memcached"])
def peer_port(request):
    return request.getfixturevalue("karvel_mc" if request.param == "karvel" else "memcached").port


@pytest.mark.parametrize("case", CASES)
def test_the_item_size_limit_holds_on_every_path(peer_port, case):
    sent, expected = CASES[case]
    assert converse(peer_port, sent, timeout=20.0) == expected
