"""memcached's binary protocol in karvel's memcached dialect against Debian's
memcached: the same steps go to both, and the reply packets must be the
same, opaque exact, cas values compared by whether they stay or change
(each distinct cas becomes its order of first appearance). Version texts
and statistics are compared by shape. A step is bytes, or a function of
the last cas seen that gives bytes; each step ends with a Noop, so quiet
replies are told from silence."""

import re
import socket
import struct
import time

import pytest

from binary_helpers import (OP, PASSWORD, USER, Conversation, counter, packet, plain, sasl_karvel,  # noqa: F401
                            sasl_memcached, storage, touch)
from memcached_helpers import Memcached, karvel_mc, memcached  # noqa: F401 (fixtures)

FLAGS = struct.pack(">II", 0, 0)
LIMIT_VALUE = 1048576 - 59 - 1  # the largest value with a 1-byte key and no flags


class LastCas:
    cas = 0


def run(port, steps, pieces=None):
    conversation = Conversation(port)
    state = LastCas()
    transcript = []
    try:
        for step in steps:
            replies = conversation.step(step(state) if callable(step) else step, pieces)
            for reply in replies:
                if reply != "closed" and reply.cas:
                    state.cas = reply.cas
            transcript.append(replies)
    finally:
        conversation.close()
    return normalized(transcript)


def normalized(transcript):
    order = {}
    result = []
    for replies in transcript:
        step = []
        for reply in replies:
            if reply == "closed":
                step.append("closed")
                continue
            magic, opcode, status, opaque, cas, extras, key, value = reply.fields()
            if cas:
                cas = "cas#%d" % order.setdefault(cas, len(order) + 1)
            if opcode == OP["version"] and status == 0:
                value = b"<version>"
            if opcode == OP["stat"] and status == 0 and key:
                if step and step[-1] == "stats":
                    continue
                step.append("stats")
                continue
            step.append((magic, opcode, status, opaque, cas, extras, key, value))
        result.append(step)
    return result


def same_as_memcached(karvel_port, memcached_port, steps):
    ours, theirs = run(karvel_port, steps), run(memcached_port, steps)
    assert ours == theirs
    return ours


def sets(*keys):
    return b"".join(storage("set", key, b"v-" + key, flags=7) for key in keys)


CASES = {
    "get forms hit and miss": [
        sets(b"a"),
        packet("get", b"a", opaque=1) + packet("getk", b"a", opaque=2) + packet("getq", b"a", opaque=3) +
        packet("getkq", b"a", opaque=4),
        packet("get", b"b", opaque=5) + packet("getk", b"b", opaque=6) + packet("getq", b"b", opaque=7) +
        packet("getkq", b"b", opaque=8),
        packet("get", b"a", cas=12345, opaque=9),  # a get never compares
    ],
    "keys are any bytes of 1 to 250": [
        storage("set", b"\0 \r\n\xff", b"odd") + packet("get", b"\0 \r\n\xff") + storage("set", b"k" * 250, b"l") +
        packet("getk", b"k" * 250),
    ],
    "set add replace and their quiet forms": [
        storage("add", b"a", b"1", opaque=1) + storage("add", b"a", b"2", opaque=2) +
        storage("replace", b"b", b"3", opaque=3) + storage("replace", b"a", b"4", flags=0xffffffff, opaque=4) +
        packet("get", b"a"),
        storage("setq", b"c", b"5") + storage("addq", b"c", b"6", opaque=6) + storage("addq", b"d", b"7") +
        storage("replaceq", b"e", b"8", opaque=8) + storage("replaceq", b"c", b"9") + packet("getk", b"c") +
        packet("getk", b"d"),
        storage("set", b"f", b"") + packet("get", b"f"),
    ],
    "cas on set add and replace": [
        storage("set", b"a", b"1"),
        lambda s: storage("set", b"a", b"2", cas=s.cas + 1),
        lambda s: storage("set", b"a", b"3", cas=s.cas),
        lambda s: storage("add", b"a", b"4", cas=s.cas),
        lambda s: storage("replace", b"a", b"5", cas=s.cas) + packet("get", b"a"),
        storage("add", b"missing", b"6", cas=77) + storage("setq", b"missing", b"7", cas=77),
    ],
    "append and prepend": [
        storage("set", b"a", b"mid", flags=3) + packet("append", b"a", value=b">") +
        packet("prepend", b"a", value=b"<") + packet("append", b"a") + packet("get", b"a"),
        packet("append", b"b", value=b"x", opaque=1) + packet("prependq", b"b", value=b"x", opaque=2) +
        packet("appendq", b"a", value=b"!") + packet("get", b"a"),
        lambda s: packet("append", b"a", value=b"?", cas=s.cas + 1) + packet("append", b"a", value=b"+", cas=s.cas),
    ],
    "delete": [
        sets(b"a", b"b", b"c") + packet("delete", b"a") + packet("delete", b"a") + packet("deleteq", b"b") +
        packet("deleteq", b"b", opaque=4) + packet("get", b"b"),
        packet("get", b"c"),
        lambda s: packet("delete", b"c", cas=s.cas + 1) + packet("delete", b"zz", cas=5),
        lambda s: packet("delete", b"c", cas=s.cas) + packet("get", b"c"),
    ],
    "incr and decr": [
        counter("incr", b"n", delta=5, initial=10) + counter("incr", b"n", delta=5, initial=10) +
        counter("decr", b"n", delta=100) + counter("decr", b"m", initial=3) +
        counter("incr", b"none", exptime=0xffffffff) + counter("decrq", b"none", exptime=0xffffffff, opaque=7),
        storage("set", b"big", b"18446744073709551615") + counter("incr", b"big", delta=2) + packet("get", b"big"),
        storage("set", b"hundred", b"100") + counter("decr", b"hundred") + packet("get", b"hundred") +
        storage("set", b"padded", b" 12\r\n") + counter("incr", b"padded") + storage("set", b"text", b"abc") +
        counter("incr", b"text") + storage("set", b"neg", b"-5") + counter("incr", b"neg") +
        storage("set", b"huge", b"18446744073709551616") + counter("incr", b"huge"),
        counter("incrq", b"q", initial=1) + counter("incrq", b"q") + counter("decrq", b"q") + packet("get", b"q"),
        lambda s: counter("incr", b"q", cas=s.cas + 1),
        lambda s: counter("incr", b"q", cas=s.cas) + counter("incr", b"fresh", initial=9, cas=5),
    ],
    "touch and gat keep the cas": [
        sets(b"a"),
        touch("touch", b"a", 100) + touch("touch", b"b", 100) + touch("gat", b"a", 0) + touch("gatk", b"a", 50) +
        touch("gatq", b"a", 50) + touch("gatkq", b"a", 50),
        touch("gat", b"b") + touch("gatk", b"b") + touch("gatq", b"b") + touch("gatkq", b"b") + packet("get", b"a"),
    ],
    "expiration is unsigned": [
        storage("set", b"a", b"1", exptime=0xffffffff) + storage("set", b"b", b"2", exptime=2592001) +
        storage("set", b"c", b"3", exptime=100) + packet("getk", b"a") + packet("getk", b"b") + packet("getk", b"c"),
        touch("touch", b"c", 2592001) + packet("get", b"c"),
    ],
    "flush now and later": [
        sets(b"a", b"b") + packet("flush") + packet("get", b"a"),
        sets(b"c") + packet("flushq", opaque=3) + packet("get", b"c"),
        sets(b"d") + packet("flush", extras=struct.pack(">I", 1000)) + packet("get", b"d") +
        packet("flush", extras=struct.pack(">I", 0)) + packet("get", b"d"),
    ],
    "noop version and unknown opcodes": [
        packet("noop", opaque=1) + packet("version", opaque=2) + packet(0x1b, opaque=3) +
        packet(0x40, value=b"skipped", opaque=4) + packet(0xff, opaque=5) + packet("get", b"a"),
    ],
    "data type and vbucket are ignored": [
        sets(b"a")[:5] + b"\x07\x00\x09" + sets(b"a")[8:] + packet("get", b"a")[:5] + b"\x01\x12\x34" +
        packet("get", b"a")[8:],
    ],
    "stat groups": [
        packet("stat", opaque=1), packet("stat", b"settings", opaque=2), packet("stat", b"items"),
        packet("stat", b"slabs"), packet("stat", b"reset"), packet("stat", b"bogus", opaque=3),
    ],
    "quit answers then closes": [sets(b"a"), packet("get", b"a") + packet("quit", opaque=9) + packet("get", b"a")],
    "quitq closes without a reply": [packet("get", b"a") + packet("quitq") + packet("get", b"a")],
    "a too-large set removes the old value, a too-large add keeps it": [
        storage("set", b"a", b"old") + storage("set", b"b", b"old"),
        storage("set", b"a", b"v" * (LIMIT_VALUE + 1), opaque=1) + packet("get", b"a"),
        storage("add", b"b", b"v" * (LIMIT_VALUE + 1), opaque=2) + packet("get", b"b") +
        storage("replace", b"b", b"v" * (LIMIT_VALUE + 1)) + packet("get", b"b"),
        storage("setq", b"c", b"v" * LIMIT_VALUE) + storage("setq", b"d", b"v" * (LIMIT_VALUE - 3), flags=1) +
        storage("setq", b"e", b"v" * (LIMIT_VALUE - 4), flags=1) + packet("getk", b"d")[:0] + packet("noop"),
        storage("set", b"f", b"v" * 3000000) + packet("version"),
    ],
    "a long pipeline of quiet requests": [
        b"".join(storage("setq", b"k%d" % i, b"v%d" % i, opaque=i) for i in range(3000)) +
        b"".join(packet("getkq", b"k%d" % i, opaque=i) for i in range(0, 6000, 7)) +
        b"".join(packet("deleteq", b"k%d" % i, opaque=i) for i in range(0, 6000, 11)),
    ],
}

# Requests memcached refuses with "Invalid arguments" (or, when the body is
# shorter than extras and key, "Unknown command") and a close; whatever came
# after is not served.
REFUSED = {
    "get with extras": packet("get", b"a", extras=b"1234"),
    "get with a value": packet("get", b"a", value=b"v"),
    "get without a key": packet("get"),
    "set with 4 extras": packet("set", b"a", extras=b"1234", value=b"v"),
    "set without extras": packet("set", b"a", value=b"v"),
    "set without a key": packet("set", extras=FLAGS, value=b"v"),
    "add without extras": packet("add", b"a", value=b"v"),
    "append with extras": packet("append", b"a", extras=FLAGS, value=b"v"),
    "delete with a value": packet("delete", b"a", value=b"v"),
    "delete with extras": packet("delete", b"a", extras=b"1234"),
    "incr with 8 extras": packet("incr", b"a", extras=b"12345678"),
    "incr with a value": counter("incr", b"a")[:11] + b"\x21" + counter("incr", b"a")[12:] + b"v",
    "touch without extras": packet("touch", b"a"),
    "gat without extras": packet("gat", b"a"),
    "flush with 8 extras": packet("flush", extras=b"12345678"),
    "flush with a key": packet("flush", b"a"),
    "noop with a key": packet("noop", b"a"),
    "noop with extras": packet("noop", extras=b"1234"),
    "version with a value": packet("version", value=b"v"),
    "quit with a key": packet("quit", b"a"),
    "stat with extras": packet("stat", extras=b"1234"),
    "stat group over 250 bytes": packet("stat", b"s" * 251),
    "a key of 251 bytes": packet("get", b"k" * 251),
    "a set key of 251 bytes": storage("set", b"k" * 251, b"v"),
    "sasl list with a body": packet("sasl_list", value=b"v"),
    "a body shorter than extras and key": packet("get", b"abc", body_length=2),
    "a quiet request is not quiet about it": packet("getq", b"a", extras=b"1234"),
}


@pytest.mark.parametrize("name", CASES)
def test_binary_requests_as_memcached_answers_them(karvel_mc, memcached, name):
    same_as_memcached(karvel_mc.port, memcached.port, CASES[name])


@pytest.mark.parametrize("name", REFUSED)
def test_malformed_requests_are_refused_and_close(karvel_mc, memcached, name):
    steps = [sets(b"a"), REFUSED[name] + packet("get", b"a")]
    ours = same_as_memcached(karvel_mc.port, memcached.port, steps)
    assert ours[-1][-1] == "closed"


def test_a_wrong_magic_byte_closes_only_its_connection(karvel_mc, memcached):
    steps = [sets(b"a"), packet("get", b"a", magic=0x81) + packet("get", b"a"), b"never sent"]
    ours = same_as_memcached(karvel_mc.port, memcached.port, steps)
    assert ours[1] == ["closed"]
    assert run(karvel_mc.port, [packet("get", b"a")])[0][0][2] == 0


def test_text_and_binary_share_items_and_cas(karvel_mc, memcached):
    def mixed(port):
        binary = Conversation(port)
        text = socket.create_connection(("127.0.0.1", port), timeout=5)
        try:
            stored = binary.step(storage("set", b"shared", b"from binary", flags=5))[0]
            text.sendall(b"gets shared\r\nset other 9 0 9\r\nfrom text\r\ngets other\r\nincr counted 1\r\n")
            time.sleep(0.2)
            replies = text.recv(1 << 16)
            text_cas = int(replies.split(b"\r\n")[0].split()[-1])
            other_cas = int(replies.split(b"STORED\r\n")[1].split(b"\r\n")[0].split()[-1])
            got = binary.step(packet("get", b"other") + counter("incr", b"shared"))
            masked = re.sub(rb"(VALUE \S+ \d+ \d+) \d+", rb"\1 <cas>", replies)
            return stored.cas == text_cas, got[0].cas == other_cas, got[0].extras, got[0].value, got[1].status, masked
        finally:
            binary.close()
            text.close()

    ours = mixed(karvel_mc.port)
    assert ours == mixed(memcached.port)
    assert ours[:2] == (True, True)


def test_a_stat_value_is_read_and_dropped(karvel_mc):
    # memcached 1.6.18 reads such a value as the next header and closes.
    replies = run(karvel_mc.port, [packet("stat", value=b"ignored", opaque=4) + packet("version")])[0]
    assert replies[0] == "stats" and replies[-1][1] == OP["version"]


def test_requests_cut_at_every_byte_are_answered_whole(karvel_mc):
    data = (storage("set", b"key", b"value", flags=1, opaque=1) + packet("getk", b"key", opaque=2) +
            counter("incr", b"n", initial=4, opaque=3) + packet("getq", b"none", opaque=4) +
            packet("stat", b"items", opaque=5) + packet("delete", b"key", opaque=6))
    whole = run(karvel_mc.port, [data])
    for cut in range(1, len(data)):
        conversation = Conversation(karvel_mc.port)
        try:
            conversation.step(packet("flush"))
            conversation.send(data[:cut])
            time.sleep(0.002)
            replies = conversation.step(data[cut:])
        finally:
            conversation.close()
        assert normalized([replies]) == whole, cut


def test_requests_one_byte_at_a_time(karvel_mc, memcached):
    steps = [CASES["incr and decr"][0] + CASES["get forms hit and miss"][0]]
    ours, theirs = run(karvel_mc.port, steps, pieces=1), run(memcached.port, steps)
    assert ours == theirs


# SASL PLAIN: karvel with an AUTHFILE against memcached -S with the same user
# in a sasldb.


def auth(message, mechanism=b"PLAIN", op="sasl_auth", **kw):
    return packet(op, mechanism, value=message, **kw)


GOOD = auth(plain(USER, PASSWORD), opaque=1)

SASL_CASES = {
    "list then a good login serves everything": [packet("sasl_list", opaque=3), GOOD, sets(b"a") + packet("get", b"a")],
    "a good login and requests in one write": [GOOD + sets(b"a") + packet("getk", b"a")],
    "version before a login": [packet("version") + packet("sasl_list")],
    # Each step ends in a Noop, which a connection that is not authenticated is refused.
    "a failed login stays open but unauthenticated": [auth(plain(USER, b"wrong")) + packet("version") + GOOD +
                                                      packet("get", b"a")],
    "a failed login ends an earlier one": [GOOD, auth(plain(USER, b"wrong")), packet("get", b"a")],
    "auth without a message, then step": [auth(b""), auth(plain(USER, PASSWORD), op="sasl_step"),
                                         packet("get", b"a")],
    "step without an auth": [auth(plain(USER, PASSWORD), op="sasl_step"), packet("version")],
    "the mechanism in any case, authzid the user's own": [auth(plain(USER, PASSWORD, USER), b"plain"),
                                                          packet("get", b"a")],
    "authzid of another user": [auth(plain(USER, PASSWORD, b"bob")), packet("version")],
    "refused logins": [auth(plain(b"bob", PASSWORD)) + auth(plain(USER, b"")) + auth(b"alice s3cret") +
                       auth(plain(USER, PASSWORD), b"CRAM-MD5") + auth(plain(USER, PASSWORD), b"BOGUS") +
                       auth(plain(USER, PASSWORD + b"x")) + auth(plain(USER, PASSWORD[:-1])) + GOOD],
    "a get before a login": [packet("get", b"a", opaque=5), packet("version")],
    "a noop before a login": [packet("noop", opaque=5)],
    "a quit before a login": [packet("quit", opaque=5)],
    "a set before a login": [storage("setq", b"a", b"v", opaque=5)],
    "an empty mechanism": [auth(plain(USER, PASSWORD), b"")],
}


@pytest.mark.parametrize("name", SASL_CASES)
def test_sasl_plain_as_memcached_answers_it(sasl_karvel, sasl_memcached, name):
    same_as_memcached(sasl_karvel.port, sasl_memcached.port, SASL_CASES[name])


def test_sasl_counts_logins_and_text_keeps_its_login(sasl_karvel):
    run(sasl_karvel.port, [auth(plain(USER, b"wrong")) + GOOD])
    stats = {reply.key: reply.value for reply in Conversation(sasl_karvel.port).step(GOOD + packet("stat"))[1:]}
    assert (stats[b"auth_cmds"], stats[b"auth_errors"]) == (b"3", b"1")
    with socket.create_connection(("127.0.0.1", sasl_karvel.port), timeout=5) as text:
        text.sendall(b"get a\r\nset a 0 0 12\r\nalice s3cret\r\nget a\r\n")
        time.sleep(0.2)
        assert text.recv(4096) == b"CLIENT_ERROR unauthenticated\r\nSTORED\r\nEND\r\n"
