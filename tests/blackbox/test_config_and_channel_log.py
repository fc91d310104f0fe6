"""KARVEL.CFG as the operator sees it: the echo on the console, and what each
setting changes in the main log, the channel logs and keyboard control."""

import re
import signal
import socket
import struct
import time

import pytest

from conftest import wait_until

RECORD = re.compile(rb"\d\d/\d\d/\d\d \d\d:\d\d:\d\d ([^\r\n]*)\r\n")
ACCEPTED = "Memcache request from 127.0.0.1 - accepted."


def messages(log):
    """The messages of a log file, checking that it holds nothing but whole records."""
    assert RECORD.sub(b"", log) == b"", log
    return [m.decode() for m in RECORD.findall(log)]


def channel_logs(server):
    return sorted(server.logdir.glob("karvel_*.log"))


def channel_messages(server):
    files = channel_logs(server)
    assert len(files) == 1, files
    return messages(files[0].read_bytes())


def listening_socket(server):
    return re.search(r"■ Listening on socket (\d+)\n", server.console()).group(1)


def converse(server, data):
    """One client sends data and quits; returns once the server has closed the connection."""
    client = server.connect()
    client.send(data + b"quit\r\n")
    received = client.recv_all_until_close()
    client.close()
    return received


def config_echo(console):
    start = console.index("■ Loading config file\n")
    end = console.index("■ Configuration OK\n", start) + len("■ Configuration OK\n")
    return console[start:end]


MIXED_CONFIG = (b"; a comment\r\n"
                b"LOGLEVEL 2\r\n"
                b"\r\n"
                b"loglevel 0\r\n"
                b"CHANNELLOG=6\r\n"
                b"KBD NO\r\n"
                b" USER IPONLY\r\n"
                b"   \r\n"
                b";CHANNELLOG 6\r\n"
                b"USER IPONLY,LOGINONLY\r\n"
                b"FOO bar baz\r\n"
                b"KBD\tOFF\r\n"
                b"LOGLEVEL\r\n"
                b"LOGLEVEL  2\r\n"
                b"\x1aLOGLEVEL 0\r\n")

MIXED_ECHO = ("■ Loading config file\n"
              "LOGLEVEL 2 -- OK\n"
              "loglevel 0 -- ERROR\n"
              "CHANNELLOG=6 -- ERROR\n"
              "KBD NO -- OK\n"
              " USER IPONLY -- ERROR\n"
              "    -- ERROR\n"
              "USER IPONLY,LOGINONLY -- OK\n"
              "FOO bar baz -- ERROR\n"
              "KBD\tOFF -- ERROR\n"
              "LOGLEVEL -- OK\n"
              "LOGLEVEL  2 -- OK\n"
              "■ Configuration OK\n")


def test_config_echo_and_its_settings(start_server):
    server = start_server(config=MIXED_CONFIG)
    converse(server, b"get a\r\n")
    console = server.console()
    assert config_echo(console) == MIXED_ECHO
    assert console.count(" -- ") == MIXED_ECHO.count(" -- ")
    assert "Keyboard control" not in console
    assert "Bind sock " + listening_socket(server) in messages(server.main_log())
    assert channel_messages(server) == ["Channel open"]


def test_config_of_comments_only_echoes_nothing_between(start_server):
    server = start_server(config=b";LOGLEVEL 0\r\n\r\n; KBD NO\n")
    assert config_echo(server.console()) == "■ Loading config file\n■ Configuration OK\n"


def main_log_for_level(level, sock):
    daemon, read, listening = "Memcache Daemon running", "Ini file read", "Listening on socket " + sock
    return {0: [daemon],
            1: [daemon, read, listening],
            2: [daemon, read, "Bind sock " + sock, listening, ACCEPTED]}[level]


@pytest.mark.parametrize("line,level", [
    (b"LOGLEVEL 0", 0), (b"LOGLEVEL 256", 0), (b"LOGLEVEL 1", 1), (b"LOGLEVEL 2 ", 1), (b"LOGLEVEL ", 1),
    (b"LOGLEVEL 2 ; comment", 1), (b"LOGLEVEL 2", 2), (b"LOGLEVEL  2", 2), (b"LOGLEVEL 258", 2),
    (b"LOGLEVEL -1", 2), (b"LOGLEVEL $1F", 2),
], ids=lambda v: repr(v)[2:-1] if isinstance(v, bytes) else str(v))
def test_loglevel_decides_main_log(start_server, line, level):
    server = start_server(config=line + b"\r\n")
    converse(server, b"version\r\n")
    assert wait_until(lambda: ACCEPTED in server.console())
    assert messages(server.main_log()) == main_log_for_level(level, listening_socket(server))


TWO_GETS = ["Channel open", "get", "get", "quit"]


@pytest.mark.parametrize("value,expected", [
    (b"0", None), (b"-3", None), (b"1", ["Channel open"]), (b"5", ["Channel open"]),
    (b"6 ", ["Channel open"]), (b"6", TWO_GETS), (b"$6", TWO_GETS), (b"7", TWO_GETS),
], ids=lambda v: repr(v)[2:-1] if isinstance(v, bytes) else None)
def test_channellog_level(start_server, value, expected):
    server = start_server(config=b"CHANNELLOG " + value + b"\r\n")
    converse(server, b"get a\r\nget b\r\n")
    if expected is None:
        assert channel_logs(server) == []
    else:
        assert channel_messages(server) == expected


def test_channel_log_file_name(start_server):
    server = start_server()
    before = time.strftime("%d%m%y")
    converse(server, b"")
    after = time.strftime("%d%m%y")
    [log] = channel_logs(server)
    match = re.fullmatch(r"karvel_([1-9][0-9]*)_(\d{6})\.log", log.name)
    assert match and match.group(2) in (before, after), log.name


def test_channel_log_holds_command_words_only(start_server):
    server = start_server(config=b"CHANNELLOG 6\r\n")
    reply = converse(server, b"set secretkey 0 0 11\r\nsecretvalue\r\n"
                             b"get secretkey\r\nFoo bar\r\nVERSION\r\ndelete secretkey\r\n")
    assert reply == b"STORED\r\nVALUE secretkey 0 11\r\nsecretvalue\r\nEND\r\nDELETED\r\n"
    assert channel_messages(server) == ["Channel open", "set", "", "get", "Foo", "VERSION", "delete", "quit"]
    assert b"secret" not in channel_logs(server)[0].read_bytes()


@pytest.mark.parametrize("reset,last_line", [(False, "Channel closed, remote socket closed"),
                                              (True, "Channel closed, IO error")], ids=["close", "reset"])
def test_end_of_connection_is_logged(start_server, reset, last_line):
    server = start_server()
    client = server.connect()
    client.expect_silence()
    if reset:
        client.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    client.close()
    expected = ["Channel open", last_line]
    assert wait_until(lambda: channel_logs(server) and channel_messages(server) == expected), channel_messages(server)


@pytest.mark.parametrize("length", [235, 236, 240, 255])
def test_long_command_word_record_is_cut_to_255_bytes(start_server, length):
    server = start_server(config=b"CHANNELLOG 6\r\n")
    word = b"w" * length
    converse(server, word + b" key\r\n")
    log = channel_logs(server)[0].read_bytes()
    stamp = rb"\d\d/\d\d/\d\d \d\d:\d\d:\d\d "
    assert re.sub(stamp, b"<time> ", log) == (b"<time> Channel open\r\n" + b"<time> " + (word + b"\r\n")[:255 - 18]
                                             + b"<time> quit\r\n")


def test_later_connection_with_same_socket_number_appends(start_server):
    server = start_server(config=b"CHANNELLOG 6\r\n")
    converse(server, b"version\r\n")
    converse(server, b"get a\r\n")
    assert channel_messages(server) == ["Channel open", "version", "quit", "Channel open", "get", "quit"]


def test_keyboard_disabled(start_server):
    server = start_server(config=b"KBD NO\r\n")
    converse(server, b"")
    assert wait_until(lambda: ACCEPTED in server.console())
    server.send_keys(b"\x18\x1bx\x00\x2d")
    time.sleep(2.5)  # longer than the pause before a halt would end the process
    assert server.proc.poll() is None
    server.connect().expect_silence()
    console = server.console()
    assert "Keyboard" not in console and "CTRL-X" not in console
    server.signal(signal.SIGTERM)
    assert server.wait_exit() == 0
    assert server.console().endswith("----! Process terminated !-----\n")


@pytest.mark.parametrize("value,enabled", [
    (b"NO", False), (b"NONE", False), (b"NORMAL", False), (b"no", True), (b"OFF", True), (b"", True),
], ids=lambda v: repr(v)[2:-1] if isinstance(v, bytes) else None)
def test_kbd_value_decides_keyboard_control(start_server, value, enabled):
    server = start_server(config=b"KBD " + value + b"\r\n")
    converse(server, b"")
    assert wait_until(lambda: ACCEPTED in server.console())
    keyboard_lines = re.findall(r"^\d\d/\d\d/\d\d \d\d:\d\d:\d\d (■ Keyboard control start|■ Using CTRL-X to exit)$",
                                server.console(), re.M)
    assert keyboard_lines == (["■ Keyboard control start", "■ Using CTRL-X to exit"] if enabled else [])
