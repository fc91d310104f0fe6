"""The memcached dialect against Debian's memcached: the same bytes go to
both, and the replies must be the same. cas values are compared by whether
they stay or change between replies; version numbers and statistics by
shape, apart from the statistics a scripted mix fixes exactly. "@" in a
case stands for a key prefix of its own, so cases share a server pair."""

import re
import socket
import time

import pytest

from conftest import wait_until
from memcached_helpers import converse, karvel_mc, memcached, pair  # noqa: F401 (fixtures)

LONG_KEY = b"@" + b"k" * 247  # 250 bytes once "@" is replaced
TOO_LONG_KEY = LONG_KEY + b"k"


def block(key, value, command=b"set", flags=b"0", exptime=b"0", extra=b""):
    return b"%s %s %s %s %d%s\r\n%s\r\n" % (command, key, flags, exptime, len(value), extra, value)


CASES = {
    # Lines, words and unknown commands.
    "unknown and empty lines": b"foo\r\n\r\n\nGET @a\r\nget\r\nget \r\n  version\r\nversion  \r\n",
    "LF alone ends a line": b"set @a 0 0 1\nx\r\nget @a\n",
    "a CR not before LF is part of the line": b"version\r\r\nversion\rversion\r\n",
    "a zero byte ends the words": b"get\x00 @a\r\nver\x00sion\r\n",
    "multiple spaces": b"set  @a  0 0 1 \r\nx\r\nget  @a   @b\r\n",
    # Storage.
    "set get gets": block(b"@a", b"hello") + b"get @a\r\ngets @a\r\n",
    "noreply stores silently": block(b"@a", b"x", extra=b" noreply") + b"get @a\r\n",
    "a word after the count that is not noreply": block(b"@a", b"x", extra=b" foo"),
    "too many words": block(b"@a", b"x", extra=b" noreply extra"),
    "too few words": b"set @a 0 0\r\nset @a\r\nset\r\n",
    "bad numbers": b"set @a x 0 1\r\nx\r\nset @a 0 x 1\r\nx\r\nset @a 0 0 x\r\nx\r\nset @a 0 0 -1\r\n"
                   b"set @a -1 0 1\r\nx\r\nset @a 1x 0 1\r\nx\r\nset @a 0 1.5 1\r\nx\r\nset @a 0 0 2147483648\r\n",
    "bad numbers with noreply": b"set @a x 0 1 noreply\r\nx\r\nset @a 0 0 -1 noreply\r\n",
    "numbers as strtoull reads them": b"set @a +1 0 1\r\nx\r\nset @b 0 +5 01\r\ny\r\nset @c 0 0 +1\r\nz\r\nget @a @b @c\r\n",
    "flags are 32 bits": b"set @a 4294967295 0 1\r\nx\r\nset @b 4294967296 0 1\r\ny\r\n"
                         b"set @c 18446744073709551615 0 1\r\nz\r\nset @d 18446744073709551616 0 1\r\nw\r\n"
                         b"get @a @b @c @d\r\n",
    "a count of 2^32 is 0": b"set @a 0 0 4294967296\r\nx\r\n",
    "empty value": b"set @a 0 0 0\r\n\r\nget @a\r\n",
    "bad data chunk keeps the old value": block(b"@a", b"x") + b"set @a 0 0 1\r\nxy\r\nget @a\r\n",
    "bad data chunk with LF only": b"set @a 0 0 1\r\nx\ny\r\nget @a\r\n",
    "bad data chunk with noreply": b"set @a 0 0 2 noreply\r\nabcd\r\nget @a\r\n",
    "add replace append prepend": block(b"@a", b"1", b"add") + block(b"@a", b"2", b"add") +
                                  block(b"@b", b"3", b"replace") + block(b"@b", b"3", b"append") +
                                  block(b"@b", b"3", b"prepend") + block(b"@a", b"4", b"replace", flags=b"7") +
                                  block(b"@a", b"5", b"append", flags=b"9") + block(b"@a", b"0", b"prepend") +
                                  b"gets @a\r\n",
    "cas": block(b"@a", b"x") + b"gets @a\r\ncas @a 0 0 1 1\r\ny\r\ngets @a\r\ncas @b 0 0 1 1\r\nz\r\n"
           b"cas @a 0 0 1\r\nz\r\ncas @a 0 0 1 x\r\nz\r\ncas @a 0 0 1 1 noreply\r\nz\r\n"
           b"cas @a 0 0 1 1 noreply extra\r\nz\r\n",
    "keys of 250 and 251 bytes": block(LONG_KEY, b"long") + b"get " + LONG_KEY + b"\r\n" + block(TOO_LONG_KEY, b"x"),
    # memcached also drops the replies still queued before such a line (karvel does not), so these come first.
    "a bad key voids the whole get": b"get @a " + TOO_LONG_KEY + b" @b\r\n",
    "a bad key voids the whole gets": b"gets " + TOO_LONG_KEY + b"\r\n",
    "1,000,000 bytes stored, 1,048,576 refused": block(b"@a", b"v" * 1000000) + block(b"@b", b"v" * 1048576) +
                                                 b"get @b\r\n",
    "the limit counts key and flags": block(b"@a", b"v" * 1048514) + block(b"@b", b"v" * 1048515) +
                                      block(b"@c", b"v" * 1048510, flags=b"3") +
                                      block(b"@d", b"v" * 1048511, flags=b"3"),
    "a refused block is dropped whole": b"set @a 0 0 1048576\r\n" + b"x" * 1048575 + b"\r\nversion\r\n",
    "too large with noreply": block(b"@a", b"v" * 2000000, extra=b" noreply"),
    # Retrieval.
    "get many": block(b"@a", b"1") + block(b"@b", b"2") + b"get @a @b @c @a\r\ngets @z @y\r\ngets\r\n",
    # Lines that come in one read have their keys readied together before they run.
    "a pipelined batch of gets around a set": block(b"@a", b"1") + block(b"@b", b"2") +
                                              b"get @a\r\nget @b\nget @a @b @c\r\ngets @b\r\n" +
                                              block(b"@c", b"3") + b"get @c\r\nget @a\x00 @b\r\nget @z\r\n",
    "a get line of more keys than a batch": block(b"@a", b"1") + block(b"@b", b"2") + b"get " +
                                            b" ".join((b"@a", b"@b", b"@x")[i % 3] for i in range(70)) +
                                            b"\r\nget @a @b\r\n",
    "gat and gats keep the cas": block(b"@a", b"x") + b"gets @a\r\ngat 0 @a\r\ngats 100 @a @b\r\ngets @a\r\n"
                                 b"gat @a\r\ngat\r\ngat 0\r\ngats x @a\r\n",
    "touch": block(b"@a", b"x") + b"gets @a\r\ntouch @a 100\r\ngets @a\r\ntouch @b 10\r\ntouch @a\r\ntouch\r\n"
             b"touch @a x\r\ntouch @a 10 foo\r\ntouch @a 10 noreply\r\ntouch @a 10 noreply extra\r\n"
             b"touch @a x noreply\r\n",
    "expiry": block(b"@a", b"x", exptime=b"-1") + block(b"@b", b"x", exptime=b"100") +
              block(b"@c", b"x", exptime=b"2592000") + block(b"@d", b"x", exptime=b"2592001") +
              block(b"@e", b"x", exptime=b"4102444800") + b"get @a @b @c @d @e\r\ntouch @b -1\r\nget @b\r\n",
    # Deletion and counting.
    "delete": block(b"@a", b"x") + b"delete @a\r\ndelete @a\r\ndelete @a 0\r\ndelete @a 5\r\ndelete @a noreply\r\n"
              b"delete @a 0 noreply\r\ndelete @a b c\r\ndelete @a noreply x\r\ndelete @a 0 0\r\ndelete\r\n"
              b"delete @a 5 noreply\r\ndelete " + TOO_LONG_KEY + b"\r\n",
    "incr and decr": block(b"@n", b"10") + b"incr @n 5\r\ndecr @n 100\r\nincr @n 18446744073709551615\r\n"
                     b"incr @n 2\r\nincr @n 1 noreply\r\nget @n\r\nincr @z 1\r\ndecr @z 1\r\nincr @n 1 2\r\n"
                     b"incr @n 1 2 3\r\nincr @n\r\nincr\r\n",
    "bad deltas": block(b"@n", b"10") + b"incr @n -1\r\nincr @n x\r\nincr @n 18446744073709551616\r\n"
                  b"incr @n 0x10\r\nincr @n +1\r\nincr @n 00001\r\nincr @n x noreply\r\n",
    "values that are not numbers": block(b"@a", b"ab") + block(b"@b", b"10x") + block(b"@c", b"") +
                                   block(b"@d", b"-1") + block(b"@e", b"18446744073709551616") +
                                   b"incr @a 1\r\nincr @b 1\r\nincr @c 1\r\ndecr @d 1\r\nincr @e 1\r\n"
                                   b"incr @a 1 noreply\r\n",
    "values with spaces": block(b"@a", b" 10") + block(b"@b", b"10 ") + block(b"@c", b"18446744073709551615") +
                          b"incr @a 1\r\nincr @b 1\r\nincr @c 1\r\n",
    "negative numbers as strtoull takes them": block(b"@n", b"5") + b"incr @n -0\r\nincr @n -18446744073709551615\r\n"
                                               b"incr @n -9223372036854775809\r\ndecr @n -9223372036854775808\r\n"
                                               b"set @a -18446744073709551615 0 1\r\nx\r\n"
                                               b"set @b -4294967296 0 1\r\nx\r\nget @a @b\r\n",
    "values read as C strings": block(b"@a", b"-0") + block(b"@b", b" -00") + block(b"@c", b"-9223372036854775809") +
                                block(b"@d", b"5\x00x") + block(b"@e", b"\x0b7\t") +
                                b"incr @a 1\r\nincr @b 1\r\nincr @c 1\r\nincr @d 1\r\nincr @e 1\r\nget @d\r\n",
    "a shorter count keeps the value's length": block(b"@a", b"100") + b"decr @a 95\r\nget @a\r\n"
                                                b"incr @a 1000\r\nget @a\r\ngets @a\r\n",
    # Everything else.
    "flush_all forms": b"flush_all 0\r\nflush_all noreply\r\nflush_all x\r\nflush_all -1\r\nflush_all 0 0\r\n"
                       b"flush_all noreply x\r\nflush_all 1 2 3\r\nflush_all x noreply\r\nflush_all 0\r\n",
    "verbosity": b"verbosity\r\nverbosity 1\r\nverbosity 1 noreply\r\nverbosity x\r\nverbosity 1 2\r\n"
                 b"verbosity 1 2 3\r\nverbosity noreply\r\nverbosity x noreply\r\nverbosity 0\r\n",
    "cache_memlimit": b"cache_memlimit\r\ncache_memlimit x\r\ncache_memlimit -5\r\ncache_memlimit 7\r\n"
                      b"cache_memlimit 100 200 300\r\ncache_memlimit 100 noreply\r\ncache_memlimit 0\r\n",
    "stats groups that are not known": b"stats foo\r\nstats reset\r\nstats sizes\r\n",
    "shutdown is not enabled": b"shutdown\r\n",
    "quit": b"quit\r\nversion\r\n",
    # Long lines that are not get lines, in one piece.
    "2 KiB lines": b"set " + b"k" * 2040 + b" 0 0 1\r\nx\r\nfoo " + b"k" * 2040 + b"\r\nset @a 0 0 1 " + b" " * 2040 +
                   b"\r\nx\r\ndelete @a " + b"x" * 2040 + b"\r\n",
    # memcached answers a whole line of up to 16 KiB that comes in one read.
    "8 KiB key": b"set " + b"k" * 8192 + b" 0 0 1\r\nx\r\n",
    "8 KiB unknown line": b"foo " + b"k" * 8192 + b"\r\n",
    "8 KiB of spaces": b"set @a 0 0 1 " + b" " * 8192 + b"\r\nx\r\n",
    "8 KiB line of a known word": b"verbosity 1 " + b" " * 8192 + b"\r\n",
    "64 KiB line": b"set " + b"k" * 65536 + b" 0 0 1\r\nx\r\n",
    "a 64 KiB get line": block(b"@a", b"x") + b"get " + b"@a " * 21845 + b"\r\n",
}

CLOSING = {"quit", "64 KiB line"}

CAS_IN_VALUE_LINE = re.compile(rb"^(VALUE \S+ \d+ \d+) (\d+)$", re.M)
VERSION_NUMBER = re.compile(rb"^VERSION \d+\.\d+\.\d+$", re.M)


def normalized(reply):
    """cas values become labels in order of first appearance; version numbers go."""
    labels = {}

    def label(match):
        number = labels.setdefault(match.group(2), len(labels))
        return match.group(1) + b" <cas%d>" % number

    lines = VERSION_NUMBER.sub(b"VERSION n.n.n", reply.replace(b"\r\n", b"\n"))
    return CAS_IN_VALUE_LINE.sub(label, lines).replace(b"\n", b"\r\n")



@pytest.mark.parametrize("name", list(CASES))
def test_replies_match_memcached(pair, name):
    reference, karvel = pair
    prefix = b"c%02d" % list(CASES).index(name)
    data = CASES[name].replace(b"@", prefix)
    closes = name in CLOSING
    expected = normalized(converse(reference.port, data, closes=closes))
    got = normalized(converse(karvel.port, data, closes=closes))
    if len(expected) > 400 or len(got) > 400:
        assert len(got) == len(expected) and got == expected, (got[:300], expected[:300])
    else:
        assert got == expected


# ---- statistics

EXACT_AFTER_MIX = ["cmd_get", "cmd_set", "get_hits", "get_misses", "delete_hits", "delete_misses", "incr_hits",
                   "incr_misses", "decr_hits", "decr_misses", "cas_hits", "cas_misses", "cas_badval", "touch_hits",
                   "touch_misses", "cmd_touch", "curr_items", "total_items", "bytes"]


def scripted_mix():
    mix = b"".join(block(b"mix%d" % i, b"v" * (i * 37 % 300)) for i in range(20))
    mix += b"get mix1 mix2 nope mix3\r\nget nope2\r\ngets mix4 mix5\r\n"
    mix += block(b"mix1", b"again", b"add") + block(b"new1", b"fresh", b"add") + block(b"mix2", b"rep", b"replace")
    mix += block(b"gone", b"rep", b"replace") + block(b"mix3", b"tail", b"append") + block(b"mix3", b"head", b"prepend")
    mix += block(b"num", b"10") + b"incr num 5\r\ndecr num 3\r\nincr nonum 1\r\ndecr nonum 1\r\n"
    mix += b"delete mix6\r\ndelete mix6\r\ntouch mix7 100\r\ntouch nope 100\r\ngat 100 mix8 nope\r\n"
    mix += b"cas mix9 0 0 1 1\r\nx\r\ncas nope 0 0 1 1\r\nx\r\n"
    mix += b"set mix10 0 0 1\r\nxyz\r\n" + block(b"huge", b"h" * 1100000)
    return mix


def stats_of(port, group=b""):
    reply = converse(port, b"stats%s\r\n" % group)
    assert reply.endswith(b"END\r\n"), reply[-100:]
    return dict(line.split(b" ", 2)[1:] for line in reply.splitlines() if line.startswith(b"STAT "))


def test_statistics_match_memcached_after_the_same_traffic(memcached, karvel_mc):
    for port in (memcached.port, karvel_mc.port):
        converse(port, scripted_mix())
    expected, got = stats_of(memcached.port), stats_of(karvel_mc.port)
    assert {name: got[name.encode()] for name in EXACT_AFTER_MIX} == \
        {name: expected[name.encode()] for name in EXACT_AFTER_MIX}
    # Every other figure karvel gives, memcached gives too, in the same form.
    for name, value in got.items():
        assert name in expected, name
        assert re.fullmatch(rb"[\d.]+", value) is not None or value == expected[name], (name, value)
    assert got[b"version"] == b"1.0.0" and got[b"pointer_size"] == b"64"
    assert int(got[b"pid"]) == karvel_mc.pid() and int(got[b"limit_maxbytes"]) > 1 << 30
    assert int(got[b"total_connections"]) >= 2
    # The mix's connection may still be closing: then it counts too, for a moment.
    assert wait_until(lambda: stats_of(karvel_mc.port)[b"curr_connections"] == b"1")


@pytest.mark.parametrize("group", [b" settings", b" items", b" slabs"])
def test_statistics_groups_name_what_memcached_names(memcached, karvel_mc, group):
    for port in (memcached.port, karvel_mc.port):
        converse(port, block(b"a", b"x"))
    # Each server numbers its classes its own way: the names per class are compared.
    expected, got = ({re.sub(rb"^(items:)?\d+:", rb"\1N:", name) for name in stats_of(port, group)}
                     for port in (memcached.port, karvel_mc.port))
    assert got and got <= expected, got - expected


def test_stats_reset_starts_the_counts_again(karvel_mc):
    converse(karvel_mc.port, block(b"a", b"x") + b"get a b\r\n")
    assert converse(karvel_mc.port, b"stats reset\r\n") == b"RESET\r\n"
    figures = stats_of(karvel_mc.port)
    assert (figures[b"cmd_get"], figures[b"get_hits"], figures[b"cmd_set"], figures[b"curr_items"]) == \
        (b"0", b"0", b"0", b"1")


def test_flush_all_with_a_delay_takes_items_stored_before_its_moment(memcached, karvel_mc):
    for port in (memcached.port, karvel_mc.port):
        assert converse(port, block(b"old", b"x") + b"flush_all 2\r\n") == b"STORED\r\nOK\r\n"
        assert converse(port, b"get old\r\n") == b"VALUE old 0 1\r\nx\r\nEND\r\n"
    time.sleep(3.2)
    for port in (memcached.port, karvel_mc.port):
        assert converse(port, b"get old\r\n") == b"END\r\n"
        assert converse(port, block(b"new", b"y") + b"get new\r\n") == b"STORED\r\nVALUE new 0 1\r\ny\r\nEND\r\n"


# ---- lines that do not come whole


@pytest.mark.parametrize("line, closes", [
    (b"foo " + b"k" * 4096, True),
    (b"set " + b"k" * 4096, True),
    (b"gat 0 " + b"k " * 2048, True),
    (b"get " + b"k " * 20000, False),
    (b"gets " + b"k " * 20000, False),
    (b"foo " + b"k" * 1000, False),
])
def test_a_long_partial_line_ends_the_connection_unless_it_is_a_get(memcached, karvel_mc, line, closes):
    for port in (memcached.port, karvel_mc.port):
        with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
            sock.sendall(line)
            sock.settimeout(1.0)
            try:
                ended = sock.recv(100) == b""
            except socket.timeout:
                ended = False
            except ConnectionResetError:
                ended = True
            assert ended == closes, port
