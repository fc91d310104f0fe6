"""Small vocabulary shared by the black-box tests of the cache commands and the
settings: store a value, expect a hit or a miss, wait for expiry, read the
console's expiry trap lines, and wait until a server really accepts."""

import re

from conftest import wait_until

TRAP = re.compile(r"^\d\d/\d\d/\d\d \d\d:\d\d:\d\d ! StrToFloat trap, s:(.*)$", re.M)


def store(client, key, value, flags=b"0", expiry=b"0", command=b"set", reply=b"STORED\r\n"):
    line = b"%s %s %s %s %d\r\n" % (command, key, flags, expiry, len(value))
    client.request(line + value + b"\r\n", reply)


def value_block(key, value, flags=b"0"):
    return b"VALUE %s %s %d\r\n%s\r\n" % (key, flags, len(value), value)


def expect_value(client, key, value, flags=b"0"):
    client.request(b"get " + key + b"\r\n", value_block(key, value, flags) + b"END\r\n")


def expect_miss(client, key):
    client.request(b"get " + key + b"\r\n", b"END\r\n")


def is_miss(client, key):
    client.send(b"get " + key + b"\r\n")
    return client.recv_until(b"END\r\n") == b"END\r\n"


def wait_expired(client, key):
    assert wait_until(lambda: is_miss(client, key), timeout=15, interval=0.1)


def trap_words(server):
    """The words reported by the console's expiry trap lines, in order."""
    return TRAP.findall(server.console())
