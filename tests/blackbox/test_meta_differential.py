"""The meta commands (mg ms md ma mn me) against Debian's memcached: the same
bytes go to both, and the replies must match. cas values are compared as
classes (which replies show the same one), times (t, l, exp=, la=) within
1 s, and me's cls= and size=, which tell karvel's own layout, not at all.
"@" in a case stands for a key prefix of its own, so cases share a server
pair. Departure rows state where karvel answers soundly what 1.6.18 does
not, or what only newer servers accept."""

import os
import re
import socket

import pytest

from memcached_helpers import converse, karvel_mc, pair  # noqa: F401 (fixtures)

LONG_KEY = b"@" + b"k" * 247  # 250 bytes once "@" is replaced


def ms(key, value, flags=b""):
    return b"ms %s %d%s\r\n%s\r\n" % (key, len(value), flags, value)


CASES = {
    # Framing and errors.
    "no key": b"mg\r\nmg \r\nms\r\nmd\r\nma\r\nme\r\nMG @a\r\nmgx @a\r\n",
    "mn ignores what follows it": b"mn\r\nmn foo bar\r\n",
    "keys of 250 and 251 bytes": ms(LONG_KEY, b"x") + b"mg " + LONG_KEY + b" v\r\nmg " + LONG_KEY + b"k v\r\n"
                                 b"md " + LONG_KEY + b"k\r\nma " + LONG_KEY + b"k\r\nms " + LONG_KEY + b"k 1\r\nx\r\n",
    "a bare LF ends a line": b"ms @a 1\nx\r\nmg @a v\n",
    "flag errors of mg": b"mg @a E\r\nmg @a v v\r\nmg @a Tx Y\r\nmg @a Y Tx\r\nmg @a T\r\nmg @a T5x\r\nmg @a N\r\n"
                         b"mg @a Rx\r\nmg @a 5\r\n",
    "flag errors of ms": ms(b"@a", b"hi", b" Y") + ms(b"@a", b"hi", b" v v") + ms(b"@a", b"hi", b" S2") +
                         ms(b"@a", b"hi", b" Tx") + ms(b"@a", b"hi", b" Cabc") + ms(b"@a", b"hi", b" Fx") +
                         ms(b"@a", b"hi", b" F-1") + ms(b"@a", b"hi", b" MX") + ms(b"@a", b"hi", b" MSS") +
                         ms(b"@a", b"hi", b" M") + ms(b"@a", b"hi", b" Ma") + ms(b"@a", b"hi", b" E") +
                         b"mg @a v\r\n",
    "ms faults before the length leave the data as lines": b"ms @a\r\nmn\r\nms @a x\r\nmn\r\nms @a -1\r\nmn\r\n"
                                                          b"ms @a S2\r\nmn\r\n",
    "flag errors of md and ma": b"md @a Y\r\nmd @a q q\r\nmd @a x\r\nmd @a E\r\nma @a Y\r\nma @a Dx\r\nma @a D\r\n"
                                b"ma @a N\r\nma @a MX\r\nma @a MII\r\nma @a M\r\nma @a D18446744073709551616\r\n",
    "opaque tokens": b"mn\r\nmg @a O k\r\nmg @a O1234567890123456789012345678901 k\r\n"
                     b"mg @a O12345678901234567890123456789012\r\nmg @a Oabc Y\r\n",
    "base64 keys": ms(b"Zm9v", b"hi", b" b k") + b"mg Zm9v b v k\r\nmg Zm9 b v\r\nmg YQ b v\r\n"
                   b"mg Zm!v b v\r\nmd Zm9 b\r\nma Zm9 b\r\nme Zm9 b\r\n" + ms(b"Zm9", b"x", b" b") +
                   b"me Zm9v b\r\nmd Zm9v b k q\r\nmg foo v\r\n",
    "base64 keys of binary bytes": ms(b"AAEC/w==", b"bin", b" b") + b"mg AAEC/w== b v k\r\nmd AAEC/w== b k\r\n",
    # mg.
    "mg hit and miss": ms(b"@a", b"hi", b" T100 F3") + b"mg @a\r\nmg @a v\r\nmg @a t s f v c k O1\r\n"
                       b"mg @a O1 k c v f s t\r\nmg @z v\r\nmg @z k O5 v t s c f\r\n",
    "mg h l and u": ms(b"@a", b"hi") + b"mg @a h l\r\nmg @a h l u\r\nmg @a s\r\nmg @a h\r\n" + ms(b"@a", b"x") +
                    b"mg @a h\r\n",
    "mg touch": ms(b"@a", b"hi", b" T100") + b"mg @a c\r\nmg @a t T30\r\nmg @a t c\r\nmg @a T0 t\r\nmg @a t\r\n"
                b"mg @z T30 t\r\n",
    "mg quiet": ms(b"@a", b"hi") + b"mg @z q v\r\nmg @z q k O1\r\nmg @a q v\r\nmg @a q\r\nmn\r\n",
    "a large value": ms(b"@a", b"v" * 100000) + b"mg @a v s\r\n",
    # ms.
    "ms modes": ms(b"@a", b"1", b" ME") + ms(b"@a", b"2", b" ME") + ms(b"@b", b"3", b" MR") +
                ms(b"@b", b"3", b" MA") + ms(b"@b", b"3", b" MP") + ms(b"@a", b"4", b" MR F7") +
                ms(b"@a", b"5", b" MA F9 T5") + ms(b"@a", b"0", b" MP") + ms(b"@a", b"6", b" MS") +
                b"mg @a v f t\r\n",
    "ms flags and ttl": ms(b"@a", b"x", b" F4294967295 T100") + ms(b"@b", b"y", b" T-1") + b"mg @a f t v\r\n"
                        b"mg @b v\r\n" + ms(b"@a", b"z") + b"mg @a f t v\r\n",
    "ms return flags": ms(b"@a", b"x", b" k O9 c") + ms(b"@a", b"y", b" ME k O9 c") + ms(b"@a", b"z", b" q") +
                       ms(b"@a", b"w", b" q ME O1") + ms(b"@a", b"x", b" N30 MA") + ms(b"@a", b"x", b" s v t f h l R u") +
                       b"mn\r\n",
    "ms compare": ms(b"@a", b"x") + b"mg @a c\r\n" + ms(b"@a", b"y", b" C1") + ms(b"@z", b"y", b" C1") +
                  ms(b"@z", b"y", b" C1 ME") + ms(b"@a", b"y", b" C1 ME") + ms(b"@a", b"y", b" C1 MR") +
                  ms(b"@y", b"y", b" C1 MR") + ms(b"@a", b"y", b" C1 MA") + ms(b"@x", b"y", b" C1 MA") +
                  b"mg @a v c\r\n",
    "ms bad data chunk": ms(b"@a", b"x") + b"ms @a 2\r\nhiXYmn\r\nmg @a v\r\nms @a 1 q\r\nxy\r\nmg @a v\r\n",
    "empty value": ms(b"@a", b"") + b"mg @a v s\r\n",
    "ms too large removes the old value": ms(b"@a", b"x") + ms(b"@a", b"v" * 1100000) + b"mg @a v\r\n" +
                                          ms(b"@b", b"v" * 1000000) + b"mg @b s\r\n",
    # md.
    "md": ms(b"@a", b"x") + b"md @a\r\nmd @a\r\nmd @a q\r\nmn\r\n" + ms(b"@a", b"x") + b"md @a q k O1\r\nmg @a v\r\n"
          b"md @z q k O2\r\n" + ms(b"@a", b"x") + b"md @a T30\r\nmg @a v\r\n",
    "md compare": ms(b"@a", b"x") + b"mg @a c\r\nmd @a C1\r\nmd @a C1 q\r\nmg @a v\r\nmd @z C1\r\n",
    # ma.
    "ma": ms(b"@n", b"10") + b"ma @n\r\nma @n v\r\nma @n MD D20 v\r\nma @n M+ D5 v\r\nma @n M- v\r\nma @n MI v\r\n"
          b"ma @n D18446744073709551615 v\r\nma @n D2 v\r\nma @z\r\nma @z q\r\nma @n q\r\nmn\r\n",
    "ma flags": ms(b"@n", b"99", b" T100 F5") + b"ma @n v t c k O1 f s\r\nmg @n f t v s\r\nma @n T0 t v\r\n"
                b"ma @n C1\r\nma @n C1 q\r\n",
    "ma vivify": b"ma @a N100 J7 v t\r\nma @a N100 J7 v t\r\nma @b N100 v\r\nma @c J5 v\r\nma @d N100 T30 t\r\n",
    "ma non-numeric": ms(b"@a", b"ab") + ms(b"@b", b"1 ") + b"ma @a\r\nma @a q\r\nma @b v\r\n",
    # me.
    "me": ms(b"@a", b"x", b" T100") + b"me @a\r\nmg @a v\r\nme @a\r\nme @z\r\nme @a k\r\n" + ms(b"@b", b"x") +
          b"me @b\r\n",
    # Stale items and wins on one connection.
    "invalidate and win": ms(b"@a", b"hi", b" T100") + b"md @a I\r\nmg @a c v\r\nmg @a c v\r\nmg @a\r\n"
                          b"md @a I T50\r\nmg @a t\r\nmg @a h l q k\r\nmd @z I\r\nget @a\r\nmg @a\r\n",
    "a plain set or the current cas ends staleness": ms(b"@a", b"1") + b"md @a I\r\nmg @a c\r\n" + ms(b"@a", b"2") +
                                                     b"mg @a v\r\nmd @a I\r\nmg @a c\r\n",
    "an older cas with I stays stale": ms(b"@a", b"1") + b"mg @a c\r\nmd @a I\r\nmg @a c\r\n" +
                                       ms(b"@a", b"2", b" C1 I") + b"mg @a v c\r\n",
    "vivify on miss": b"mg @a N30 s v c t\r\nmg @a s\r\nmg @a v c t\r\nmg @b N30\r\nmg @b N30 q\r\nmg @c N30 q\r\n"
                      b"mg @d N-1 v\r\nmg @d v\r\n",
    "a T after N touches the vivified item": b"mg @a N30 T100 t\r\nmg @a t\r\nmg @b N30 t T100\r\nmg @b t\r\n"
                                             b"mg @c T100 N30 t\r\nmg @c t\r\nmg @d N0 T2592001\r\nmg @d\r\n",
    "the fetch that vivifies counts as a fetch": b"mg @a N30\r\nmg @a h\r\nme @a\r\nmg @b N30 v\r\nme @b\r\n",
    "recache": ms(b"@a", b"x", b" T10") + b"mg @a R30 c\r\nmg @a\r\nmg @a R30\r\n" + ms(b"@b", b"x") +
               b"mg @b R30\r\n" + ms(b"@c", b"x", b" T100") + b"mg @c R30\r\n",
    "ma on a stale item keeps it stale, append ends it": ms(b"@n", b"5") + b"md @n I\r\nma @n v\r\nmg @n v\r\n"
                                                        b"mg @n v\r\n" + ms(b"@n", b"6", b" MA") + b"mg @n v\r\n",
    # Quiet pipelines ended by mn.
    "a quiet batch answers only what is news": ms(b"@a", b"x") + b"mg @a q v k\r\nmg @z q v k\r\n" +
                                               ms(b"@b", b"y", b" q") + ms(b"@a", b"y", b" q ME") +
                                               b"md @z q\r\nmd @b q\r\nma @z q\r\nmn\r\n",
    "2000 quiet misses": b"".join(b"mg @%d q v\r\n" % i for i in range(2000)) + b"mn\r\n",
    "noreply then mn": b"set @a 0 0 1 noreply\r\nx\r\nmn\r\n",
    # Meta and classic on the same items.
    "classic set, meta get": b"set @a 5 0 2\r\nhi\r\ngets @a\r\nmg @a v f s c\r\n",
    "meta set, classic get": ms(b"@a", b"hi", b" F9") + b"get @a\r\ngets @a\r\nmg @a c\r\n",
    "every write changes the cas, touch keeps it": b"set @a 0 0 1\r\n1\r\nmg @a c\r\ntouch @a 100\r\nmg @a c t\r\n"
                                                   b"mg @a T200 c\r\ngets @a\r\nincr @a 1\r\nmg @a c\r\nma @a\r\n"
                                                   b"gets @a\r\nappend @a 0 0 1\r\n2\r\nmg @a c v\r\n",
    "a touch is a fetch": b"set @a 0 0 1\r\nx\r\ntouch @a 100\r\nmg @a h\r\nme @a\r\n",
    "incr and ma count one number": b"set @a 0 0 2\r\n99\r\nma @a v\r\nincr @a 1\r\nmg @a v s\r\n",
    "add and replace refuse alike": ms(b"@a", b"x") + b"add @a 0 0 1\r\ny\r\nreplace @z 0 0 1\r\ny\r\n" +
                                    ms(b"@a", b"y", b" ME") + ms(b"@z", b"y", b" MR"),
    "gat and mg T set one TTL": ms(b"@a", b"x") + b"gat 100 @a\r\nmg @a t\r\ntouch @a 50\r\nmg @a t\r\n",
    "flush_all empties both": ms(b"@a", b"x") + b"set @b 0 0 1\r\ny\r\nflush_all\r\nmg @a v\r\nget @b\r\n",
    "classic set too large removes the old value": b"set @a 0 0 1\r\nx\r\nset @a 0 0 1100000\r\n" +
                                                   b"v" * 1100000 + b"\r\nget @a\r\n",
    "refused append, prepend and cas leave it": b"set @a 0 0 1\r\nx\r\nappend @a 0 0 1100000\r\n" +
                                                b"v" * 1100000 + b"\r\nprepend @a 0 0 1100000\r\n" + b"v" * 1100000 +
                                                b"\r\ncas @a 0 0 1100000 1\r\n" + b"v" * 1100000 + b"\r\nget @a\r\n",
}

# karvel's sound answers where 1.6.18 is at fault, and flags only newer
# servers take: (request, karvel's reply).
DEPARTURES = {
    # 1.6.18 reports a wrapped TTL (t4294967026) and keeps the item until then.
    "mg T-1 expires the item at once": (ms(b"@a", b"x") + b"mg @a T-1 t\r\nmg @a v\r\n", b"HD\r\nEN\r\nEN\r\n"),
    # 1.6.18 stores flags over 32 bits as 0.
    "flags over 32 bits are refused": (ms(b"@a", b"x", b" F4294967296") + b"mg @a v\r\n",
                                       b"CLIENT_ERROR bad command line format\r\nEN\r\n"),
    # 1.6.18 waits for 99999999999 bytes, and wraps 4294967296 to 0.
    "data lengths past 31 bits are refused": (b"ms @a 99999999999\r\nmn\r\nms @a 4294967296\r\nmn\r\n",
                                              b"CLIENT_ERROR bad command line format\r\nMN\r\n"
                                              b"CLIENT_ERROR bad command line format\r\nMN\r\n"),
    # 1.6.18 removes the old value when an ms in any mode is too large;
    # karvel only for a plain set, as the classic commands do.
    "too large in another mode leaves the value": (ms(b"@a", b"x") + ms(b"@a", b"v" * 1100000, b" MR") +
                                                   ms(b"@a", b"v" * 1100000, b" MA") + b"mg @a v\r\n",
                                                   b"HD\r\nSERVER_ERROR object too large for cache\r\n"
                                                   b"SERVER_ERROR object too large for cache\r\nVA 1\r\nx\r\n"),
    # 1.6.18 shows an autovivified ma despite q.
    "q hides a vivified ma": (b"ma @a q N0 v\r\nmn\r\n", b"MN\r\n"),
    # 1.6.18 answers an item stored under a base64 key with that key even
    # when asked by its plain name; karvel echoes the request's form.
    "k echoes the key as asked": (ms(b"YWJj", b"hi", b" b") + b"mg abc k v\r\n", b"HD\r\nVA 2 kabc\r\nhi\r\n"),
}

CAS_TOKEN = re.compile(rb"(?<= )c(\d+)(?= |\r)|(?<=cas=)(\d+)|(?<=^VALUE )(\S+ \d+ \d+ )(\d+)(?=\r)", re.M)
TIME_TOKEN = re.compile(rb"(?<= )(t|l|exp=|la=)(-?\d+)(?= |\r)")
LAYOUT_TOKEN = re.compile(rb" (cls|size)=\d+")
VERSION_LINE = re.compile(rb"^VERSION \d+\.\d+\.\d+\r\n", re.M)


def classes(reply):
    """cas values become labels in order of first appearance; times are
    taken out and given back as numbers; me's layout goes."""
    labels = {}

    def label(match):
        if match.group(1) is not None:
            return b"c<%d>" % labels.setdefault(match.group(1), len(labels))
        if match.group(2) is not None:
            return b"<%d>" % labels.setdefault(match.group(2), len(labels))
        return match.group(3) + b"<%d>" % labels.setdefault(match.group(4), len(labels))

    times = [int(m.group(2)) for m in TIME_TOKEN.finditer(reply)]
    shape = TIME_TOKEN.sub(lambda m: m.group(1) + b"<t>", CAS_TOKEN.sub(label, reply))
    return VERSION_LINE.sub(b"VERSION n.n.n\r\n", LAYOUT_TOKEN.sub(b" \\1=n", shape)), times


def assert_same(got, expected):
    got_shape, got_times = classes(got)
    expected_shape, expected_times = classes(expected)
    if len(got_shape) > 400 or len(expected_shape) > 400:
        assert len(got_shape) == len(expected_shape) and got_shape == expected_shape, \
            (got_shape[:300], expected_shape[:300])
    else:
        assert got_shape == expected_shape
    assert all(abs(a - b) <= 1 for a, b in zip(got_times, expected_times)), (got_times, expected_times)



def prefixed(table, name, data):
    return data.replace(b"@", b"m%02d" % list(table).index(name))


@pytest.mark.parametrize("name", list(CASES))
def test_replies_match_memcached(pair, name):
    reference, karvel = pair
    data = prefixed(CASES, name, CASES[name])
    assert_same(converse(karvel.port, data), converse(reference.port, data))


@pytest.mark.parametrize("name", list(DEPARTURES))
def test_departures_from_memcached(pair, name):
    reference, karvel = pair
    data, reply = DEPARTURES[name]
    data = data.replace(b"@", b"d%02d" % list(DEPARTURES).index(name))
    assert converse(karvel.port, data) == reply
    try:
        reference_reply = converse(reference.port, data, timeout=2.0)
    except AssertionError:  # it waits for data that never comes
        reference_reply = None
    assert reference_reply != reply


# ---- two connections


TWO_CONNECTIONS = {
    "a stale item wins once across connections": [
        (0, ms(b"@a", b"hi", b" T100")), (0, b"md @a I\r\n"), (1, b"mg @a v c\r\n"), (0, b"mg @a v c\r\n"),
        (1, b"mg @a c\r\n"), (0, b"md @a I\r\n"), (0, b"mg @a\r\n"), (1, b"mg @a\r\n")],
    "the winner refills with the stale cas": [
        (0, ms(b"@a", b"old")), (0, b"md @a I\r\n"), (1, b"mg @a c\r\n"), (0, b"mg @a c\r\n")],
    "a vivified miss wins once": [
        (0, b"mg @a N30 v\r\n"), (1, b"mg @a N30 v\r\n"), (1, b"mg @a s\r\n"), (0, ms(b"@a", b"real")),
        (1, b"mg @a v\r\n")],
    "recache wins once": [
        (0, ms(b"@a", b"x", b" T10")), (1, b"mg @a R30\r\n"), (0, b"mg @a R30\r\n"), (0, ms(b"@a", b"y", b" T10")),
        (0, b"mg @a R30\r\n"), (1, b"mg @a\r\n")],
    "an older cas with I keeps the win handed out": [
        (0, ms(b"@a", b"v1")), (0, b"mg @a c\r\n"), (0, b"md @a I\r\n"), (1, b"mg @a\r\n"),
        (0, ms(b"@a", b"v2", b" I C1")), (1, b"mg @a v\r\n")],
}


@pytest.mark.parametrize("name", list(TWO_CONNECTIONS))
def test_stale_and_win_rules_with_two_connections(pair, name):
    reference, karvel = pair
    steps = [(which, prefixed(TWO_CONNECTIONS, name, request)) for which, request in TWO_CONNECTIONS[name]]
    got, expected = run_steps(karvel.port, steps), run_steps(reference.port, steps)
    assert len(got) == len(expected)
    for got_reply, expected_reply in zip(got, expected):
        assert_same(got_reply, expected_reply)


def run_steps(port, steps):
    """Runs (connection, request) steps in order on two connections, each
    ended by mn; gives each step's reply. "C1" in a request stands for the
    first cas this server showed, since the servers number theirs apart."""
    sockets = [socket.create_connection(("127.0.0.1", port), timeout=5) for _ in range(2)]
    cas_values = []
    replies = []
    try:
        for which, request in steps:
            if cas_values:
                request = request.replace(b" C1", b" C" + cas_values[0])
            sockets[which].sendall(request + b"mn\r\n")
            reply = read_until(sockets[which], b"MN\r\n")
            cas_values.extend(re.findall(rb" c(\d+)", reply))
            replies.append(reply)
    finally:
        for sock in sockets:
            sock.close()
    return replies


def read_until(sock, end):
    received = b""
    while not received.endswith(end):
        chunk = sock.recv(65536)
        assert chunk, received
        received += chunk
    return received


# ---- exactly one winner


# KARVEL_WIN_ROUNDS=1000 runs the full thousand rounds.
def test_fifty_connections_fetching_a_stale_key_give_exactly_one_win(karvel_mc):
    rounds = int(os.environ.get("KARVEL_WIN_ROUNDS", "1000"))
    clients = [socket.create_connection(("127.0.0.1", karvel_mc.port), timeout=10) for _ in range(50)]
    control = socket.create_connection(("127.0.0.1", karvel_mc.port), timeout=10)
    try:
        control.sendall(ms(b"hot", b"value"))
        assert control.recv(100) == b"HD\r\n"
        for round_number in range(rounds):
            control.sendall(b"md hot I\r\n")
            assert control.recv(100) == b"HD\r\n"
            for client in clients:
                client.sendall(b"mg hot v\r\n")
            replies = [read_hit(client) for client in clients]
            winners = sum(1 for reply in replies if reply.endswith(b" X W"))
            assert winners == 1 and all(r.endswith((b" X W", b" Z X")) for r in replies), (round_number, replies)
    finally:
        for sock in clients + [control]:
            sock.close()


def read_hit(sock):
    received = b""
    while received.count(b"\r\n") < 2:
        chunk = sock.recv(1024)
        assert chunk, received
        received += chunk
    return received.split(b"\r\n")[0]
