"""karvel in the memcached dialect on its own: what it shares with the
KARVEL dialect (the configuration echo, channel logs), and where it
answers differently from memcached on purpose."""

import socket
import struct

import pytest

from conftest import wait_until
from memcached_helpers import converse
from test_config_and_channel_log import channel_logs, channel_messages, config_echo


def test_protocol_setting_is_echoed_and_a_wrong_value_keeps_the_karvel_dialect(start_server):
    server = start_server(config="PROTOCOL memcached\n")
    assert "PROTOCOL memcached -- ERROR\n" in config_echo(server.console())
    server.connect().expect_silence()
    server = start_server(config="PROTOCOL MEMCACHED\n")
    assert "PROTOCOL MEMCACHED -- OK\n" in config_echo(server.console())
    assert converse(server.port, b"bogus\r\n") == b"ERROR\r\n"


def test_channel_log_holds_command_words_only(start_server):
    server = start_server(config="PROTOCOL MEMCACHED\nCHANNELLOG 6\n")
    reply = converse(server.port, b"set secretkey 0 0 11 noreply\r\nsecretvalue\r\nget secretkey\r\nFoo bar\r\n"
                                  b"delete secretkey\r\nquit\r\n", closes=True)
    assert reply == b"VALUE secretkey 0 11\r\nsecretvalue\r\nEND\r\nERROR\r\nDELETED\r\n<closed>"
    assert wait_until(lambda: channel_logs(server) and "quit" in channel_messages(server))
    assert channel_messages(server) == ["Channel open", "set", "get", "Foo", "delete", "quit"]
    assert b"secret" not in channel_logs(server)[0].read_bytes()


@pytest.mark.parametrize("reset, last_line", [(False, "Channel closed, remote socket closed"),
                                               (True, "Channel closed, IO error")], ids=["close", "reset"])
def test_end_of_connection_is_logged(start_server, reset, last_line):
    server = start_server(config="PROTOCOL MEMCACHED\n")
    client = server.connect()
    client.request(b"version\r\n", b"VERSION 1.0.0\r\n")
    if reset:
        client.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    client.close()
    expected = ["Channel open", last_line]
    assert wait_until(lambda: channel_logs(server) and channel_messages(server) == expected), channel_messages(server)


@pytest.mark.parametrize("data, reply", [
    # memccapable expects these refused by a server with a version number as low as karvel's.
    (b"version now\r\n", b"ERROR\r\n"),
    (b"quit now\r\n", b"ERROR\r\n"),
    # memcached takes control characters in keys; clients never send them.
    (b"set a\x01b 0 0 1\r\nx\r\n", b"CLIENT_ERROR bad command line format\r\nERROR\r\n"),
    (b"get a\x7f\r\n", b"CLIENT_ERROR bad command line format\r\n"),
], ids=["version with words", "quit with words", "control byte in a stored key", "DEL in a key asked for"])
def test_where_karvel_departs_from_memcached(start_server, data, reply):
    server = start_server(config="PROTOCOL MEMCACHED\n")
    assert converse(server.port, data) == reply


def test_cache_memlimit_sets_the_memory_limit(start_server):
    server = start_server(config="PROTOCOL MEMCACHED\n")
    assert converse(server.port, b"cache_memlimit 64\r\n") == b"OK\r\n"
    stats = converse(server.port, b"stats settings\r\n")
    assert b"STAT maxbytes %d\r\n" % (64 << 20) in stats
