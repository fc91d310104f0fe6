"""The running server as an operator and a client see it: start-up lines on
the console and in the main log, the port and directories it picks, how
command lines are framed, declined connections, the ways it stops, a second
copy and the silent bind retry."""

import datetime
import os
import re
import signal
import socket
import subprocess
import time

import pytest

from conftest import VERSION, Client, wait_until
from server_probe import settled_usage

STAMP = r"\d\d/\d\d/\d\d \d\d:\d\d:\d\d "
TERMINATION = "\n\n----! Process terminated !-----\n"
HALT_LINE = "■ Keyboard Halt!"
BREAK_LINE = "! Keyboard CTRL-C!"
FALLBACK_PORT = 20527


def console_lines(server):
    text = server.console()
    assert text.endswith("\n"), text
    return text[:-1].split("\n")


def log_records(data):
    assert data.endswith(b"\r\n"), data
    return data[:-2].split(b"\r\n")


def assert_lines(lines, patterns):
    assert len(lines) == len(patterns), lines
    for line, pattern in zip(lines, patterns):
        assert re.fullmatch(pattern, line), (line, pattern)


def listening(port):
    """The kernel shows a listening IPv4 socket on the port."""
    with open("/proc/net/tcp") as table:
        for row in table.read().splitlines()[1:]:
            fields = row.split()
            if fields[3] == "0A" and int(fields[1].split(":")[1], 16) == port:
                return True
    return False


@pytest.fixture
def serve(start_server):
    """start_server that also waits for the listen itself: the server writes
    its "Listening on socket" line before it listens."""
    def start(**kwargs):
        server = start_server(**kwargs)
        assert wait_until(lambda: listening(server.port)), server.console()
        return server
    return start


@pytest.fixture
def server(serve):
    return serve()


def wait_for_console(server, text, timeout=10):
    assert wait_until(lambda: text in server.console(), timeout=timeout), server.console()


def wait_ready(server):
    """Keyboard control runs and the accept loop serves."""
    wait_for_console(server, "■ Using CTRL-X to exit")
    client = server.connect()
    client.request(b"version\r\n", VERSION)
    client.close()


def port_is_free(port):
    with socket.socket() as probe:
        try:
            probe.bind(("0.0.0.0", port))
        except OSError:
            return False
    return True


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# Start-up ---------------------------------------------------------------

NO_FILE = [r"■ Loading config file", r"! {etc}/KARVEL\.CFG -- file not found"]
LEVEL_TWO = [r"■ Loading config file", r"LOGLEVEL 2 -- OK", r"■ Configuration OK"]


@pytest.mark.parametrize("config, config_lines, bind_logged", [
    (None, NO_FILE, False),
    ("LOGLEVEL 2\r\n", LEVEL_TWO, True),
], ids=["no config file", "LOGLEVEL 2"])
def test_start_up_lines_on_console_and_in_main_log(serve, config, config_lines, bind_logged):
    server = serve(config=config)
    wait_for_console(server, "■ Using CTRL-X to exit")
    lines = console_lines(server)
    socket_number = re.search(r"Listening on socket (\d+)$", lines[-3]).group(1)
    assert_lines(lines, [r"KARVEL v\.0\.03a", r""]
                 + [line.format(etc=re.escape(str(server.etc))) for line in config_lines]
                 + [r"■ Initialize sockets OK",
                    STAMP + rf"■ Memcache Using service memcached/tcp on port {server.port}",
                    STAMP + rf"■ Listening on socket {socket_number}",
                    STAMP + r"■ Keyboard control start",
                    STAMP + r"■ Using CTRL-X to exit"])
    for line in lines[-4:]:
        stamp = datetime.datetime.strptime(line[:17], "%d/%m/%y %H:%M:%S")
        assert abs((datetime.datetime.now() - stamp).total_seconds()) < 300, line

    bind = [STAMP + f"Bind sock {socket_number}"] if bind_logged else []
    records = [record.decode() for record in log_records(server.main_log())]
    assert_lines(records, [STAMP + "Memcache Daemon running", STAMP + "Ini file read"] + bind
                 + [STAMP + f"Listening on socket {socket_number}"])


@pytest.mark.parametrize("no_service", [False, True], ids=["service entry", "no service entry"])
def test_service_line_and_the_port_it_listens_on(start_server, no_service):
    if no_service and not port_is_free(FALLBACK_PORT):
        pytest.skip(f"port {FALLBACK_PORT} is busy")
    server = start_server(env={"KARVEL_TEST_NO_SERVICE": "1"} if no_service else None)
    lines = console_lines(server)
    if no_service:
        expected, port = STAMP + r"! Memcache Service \[memcached/tcp\] not available", FALLBACK_PORT
    else:
        expected, port = STAMP + rf"■ Memcache Using service memcached/tcp on port {server.port}", server.port
    assert re.fullmatch(expected, lines[lines.index("■ Initialize sockets OK") + 1]), lines
    assert wait_until(lambda: listening(port)), server.console()
    client = Client(port)
    client.request(b"version\r\n", VERSION)
    client.close()


@pytest.mark.parametrize("where", ["ETC", "etc", "KARVELETC"])
def test_directories_from_the_environment(serve, tmp_path, where):
    """ETC stands in for an empty KARVELETC, and the main log goes to the
    configuration directory when KARVELLOG is empty."""
    config_dir = tmp_path / "config"
    config_dir.mkdir()
    (config_dir / "KARVEL.CFG").write_bytes(b"LOGLEVEL 2\r\n")
    if where == "KARVELETC":
        env = {"KARVELETC": str(config_dir), "ETC": str(tmp_path), "KARVELLOG": ""}
    else:
        env = {"KARVELETC": "", where: str(config_dir), "KARVELLOG": ""}
    server = serve(env=env)
    assert "LOGLEVEL 2 -- OK\n" in server.console()
    assert b"Bind sock " in (config_dir / "karvel.log").read_bytes()
    assert server.main_log() == b""
    assert not (server.etc / "karvel.log").exists()


# Line framing -------------------------------------------------------------

LONG_LINE = b"version " + b"x" * 4087 + b"version " + b"y" * (5000 - 4095 - 8) + b"\r\n"

FRAMING = [
    # bytes sent, the reply, the command words the channel log shows
    (b"version\r\n", VERSION, [b"version"]),
    (b"version extra words\r\n", VERSION, [b"version"]),
    (b"version\n\r\n", VERSION, [b"version"]),
    (b"version\nversion\r\n", b"", [b"version\nversion"]),
    (b"get a\nget b\r\n", b"END\r\n", [b"get"]),
    (b"\r\n", b"", [b""]),
    (b"version\r\n\r", VERSION, [b"version", b""]),
    (b"version\r\n\r\n", VERSION, [b"version", b"", b""]),
    (b"version\r\r", VERSION, [b"version"]),
    (LONG_LINE, VERSION * 2, [b"version", b"version"]),
    (b"version\0junk\r\n", VERSION, [b"version"]),
    (b"get \0a\r\n", b"", [b"get"]),
    (b"VERSION\r\n", b"", [b"VERSION"]),
    (b"Get a\r\n", b"", [b"Get"]),
    (b"bogus\r\n", b"", [b"bogus"]),
    (b"version\tnow\r\n", b"", [b"version\tnow"]),
    (b" version\r\n", b"", [b""]),
    (b"get\r\n", b"", [b"get"]),
    (b"get \r\n", b"END\r\n", [b"get"]),
]


def expect_no_stray_reply(client):
    """Like expect_silence, with a probe of two different replies, so that a
    missing or extra VERSION or END ahead of it shows as well."""
    client.request(b"version\r\nget \r\n", VERSION + b"END\r\n")


def channel_log_words(server):
    (path,) = [p for p in server.logdir.glob("karvel_*_*.log")]
    records = log_records(path.read_bytes())
    for record in records:
        assert re.fullmatch(STAMP.encode() + rb"(?s:.*)", record), record
    assert records[0][18:] == b"Channel open"
    return [record[18:] for record in records[1:]]


@pytest.mark.parametrize("sent, reply, words", FRAMING, ids=[repr(case[0][:24]) for case in FRAMING])
def test_line_framing(serve, sent, reply, words):
    server = serve(config="CHANNELLOG 6\r\n")
    client = server.connect()
    client.request(sent, reply)
    expect_no_stray_reply(client)
    assert channel_log_words(server) == words + [b"version", b"get"]
    client.close()


def test_lf_alone_waits_for_a_cr(server, client):
    client.send(b"version\n")
    client.sock.settimeout(0.5)
    with pytest.raises(socket.timeout):
        client.sock.recv(100)
    client.sock.settimeout(5)
    client.request(b"\r\n", VERSION)
    expect_no_stray_reply(client)


@pytest.mark.parametrize("sent", [b"quit\r\n", b"quit now please\r\n", b"quit\r\nversion\r\n"])
def test_quit_closes_without_reply(server, client, sent):
    client.send(sent)
    assert client.recv_all_until_close() == b""


# Connection lines -----------------------------------------------------------

@pytest.mark.parametrize("threads_fail", [False, True], ids=["accepted", "declined"])
@pytest.mark.parametrize("log_level", [1, 2])
def test_connection_lines(serve, threads_fail, log_level):
    env = {"KARVEL_TEST_FAIL_THREADS": "1"} if threads_fail else None
    server = serve(config=f"LOGLEVEL {log_level}\r\n", env=env)
    for _ in range(2):
        client = server.connect()
        if threads_fail:
            assert client.recv_all_until_close() == b"ERROR\n\r"
        else:
            client.request(b"version\r\n", VERSION)
        client.close()
    message = ("Memcache request from 127.0.0.1 - declined. Error thread create." if threads_fail
               else "Memcache request from 127.0.0.1 - accepted.")
    pattern = STAMP + re.escape(message)
    assert wait_until(lambda: sum(bool(re.fullmatch(pattern, line)) for line in console_lines(server)) == 2), \
        server.console()
    logged = [record.decode() for record in log_records(server.main_log())
              if re.fullmatch(pattern, record.decode())]
    assert len(logged) == (2 if log_level == 2 else 0), server.main_log()


# Stopping ---------------------------------------------------------------------

def watch_stop(server, halt_line):
    """Polls the console until the termination lines appear and returns a
    lower bound of the time between the halt line and those lines."""
    halt_seen = last_without_end = None
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        before = time.monotonic()
        text = server.console()
        after = time.monotonic()
        if TERMINATION in text:
            break
        last_without_end = before
        if halt_seen is None and halt_line in text:
            halt_seen = after
        time.sleep(0.01)
    assert halt_seen is not None and last_without_end is not None, server.console()
    return last_without_end - halt_seen


STOPS = [
    ("Ctrl-X", b"\x18", HALT_LINE),
    ("Alt-x", b"\x1bx", HALT_LINE),
    ("Alt-X", b"\x1bX", HALT_LINE),
    ("Alt-X extended", b"\x00\x2d", HALT_LINE),
    ("SIGINT", signal.SIGINT, BREAK_LINE),
    ("SIGTERM", signal.SIGTERM, BREAK_LINE),
    ("SIGQUIT", signal.SIGQUIT, BREAK_LINE),
]


@pytest.mark.parametrize("stop, halt_line", [case[1:] for case in STOPS], ids=[case[0] for case in STOPS])
def test_stop(serve, stop, halt_line):
    server = serve()
    wait_ready(server)
    if isinstance(stop, bytes):
        server.send_keys(stop)
    else:
        server.signal(stop)
    assert watch_stop(server, halt_line) >= 0.6
    assert server.wait_exit() == 0
    text = server.console()
    assert text.count(halt_line) == 1, text
    assert re.search("\n" + STAMP + re.escape(halt_line) + "\n" + re.escape(TERMINATION) + r"\Z", text), text


def test_console_break_closes_the_listener_before_the_pause(serve):
    server = serve()
    wait_ready(server)
    server.signal(signal.SIGINT)
    wait_for_console(server, BREAK_LINE)

    def refused():
        try:
            server.connect().close()
        except ConnectionRefusedError:
            return True
        return False

    assert wait_until(refused, timeout=5, interval=0.01)
    assert TERMINATION not in server.console()
    assert server.wait_exit() == 0


def test_client_during_the_pause_is_served(serve):
    server = serve()
    wait_ready(server)
    server.send_keys(b"\x18")
    wait_for_console(server, HALT_LINE)
    client = server.connect()
    client.request(b"version\r\n", VERSION)
    assert client.recv_all_until_close() == b""
    assert server.wait_exit() == 0
    assert server.console().endswith(TERMINATION)


@pytest.mark.parametrize("keys", [b"x", b"X", b"\x01", b"\x1b[A", b"\x1ba", b"\x00\x3b", b"\x00\x18"],
                         ids=["x", "X", "Ctrl-A", "arrow", "Alt-A", "F1", "extended 0x18"])
def test_other_keys_do_not_stop(serve, keys):
    server = serve()
    wait_ready(server)
    server.send_keys(keys)
    assert not wait_until(lambda: HALT_LINE in server.console() or server.proc.poll() is not None, timeout=0.5)
    client = server.connect()
    client.request(b"version\r\n", VERSION)
    client.close()
    server.send_keys(b"\x18")
    assert server.wait_exit() == 0
    assert server.console().count(HALT_LINE) == 1


def test_end_of_input_leaves_it_running_without_spinning(serve):
    server = serve()
    wait_ready(server)
    server.proc.stdin.close()
    used = cpu_seconds(server.pid())
    time.sleep(1.0)
    assert server.proc.poll() is None
    assert cpu_seconds(server.pid()) - used < 0.3
    client = server.connect()
    client.request(b"version\r\n", VERSION)
    client.close()
    assert HALT_LINE not in server.console()


# A port that is not free ------------------------------------------------------

def assert_silent_after_service_line(server):
    """The bind retry writes nothing: the service line stays the last line."""
    wait_for_console(server, "■ Memcache Using service")
    time.sleep(1.5)
    assert re.fullmatch(STAMP + r"■ Memcache Using service .*", console_lines(server)[-1]), server.console()
    assert server.proc.poll() is None


def test_second_copy_waits_for_the_port(serve, start_server):
    first = serve()
    second = start_server(port=first.port, wait=False)
    assert_silent_after_service_line(second)
    assert_lines(console_lines(second), [
        r"KARVEL v\.0\.03a", r"", r"■ Loading config file",
        rf"! {re.escape(str(second.etc))}/KARVEL\.CFG -- file not found",
        r"!!! Error create Sem, rc= \d+", r"!!! Error create Sem, rc= \d+",
        r"■ Initialize sockets OK",
        STAMP + rf"■ Memcache Using service memcached/tcp on port {first.port}"])
    first.kill()
    wait_for_console(second, "■ Listening on socket", timeout=5)
    assert wait_until(lambda: listening(second.port)), second.console()
    client = second.connect()
    client.request(b"version\r\n", VERSION)
    client.close()


def hold_port():
    holder = socket.socket()
    holder.bind(("0.0.0.0", 0))
    holder.listen(1)
    return holder


def test_bind_retry_until_the_port_comes_free(start_server):
    with hold_port() as holder:
        server = start_server(port=holder.getsockname()[1], wait=False)
        assert_silent_after_service_line(server)
        assert b"Listening" not in server.main_log()
    wait_for_console(server, "■ Listening on socket", timeout=5)
    assert wait_until(lambda: listening(server.port)), server.console()
    client = server.connect()
    client.request(b"version\r\n", VERSION)
    client.close()


def test_break_during_bind_retry_ends_without_break_line(start_server):
    with hold_port() as holder:
        server = start_server(port=holder.getsockname()[1], wait=False)
        assert_silent_after_service_line(server)
        server.signal(signal.SIGINT)
        assert server.wait_exit() == 0
    text = server.console()
    assert BREAK_LINE not in text
    assert re.search(r"■ Memcache Using service [^\n]*\n" + re.escape(TERMINATION) + r"\Z", text), text


# Running out of descriptors --------------------------------------------------

ACCEPT_ERROR = "! Accept error, rc= 24"  # 24: EMFILE


def lowest_free_descriptor(pid):
    used = {int(name) for name in os.listdir(f"/proc/{pid}/fd")}
    return next(n for n in range(len(used) + 1) if n not in used)


def wait_descriptors_settled(server):
    """Earlier connections are closed: their descriptors are the server's
    highest, so no hole is left below the next connection's."""
    settled_usage(server)
    pid = server.pid()
    assert wait_until(lambda: lowest_free_descriptor(pid) == len(os.listdir(f"/proc/{pid}/fd")))


def test_out_of_descriptors_is_reported_once_and_serving_resumes(serve):
    server = serve()
    wait_ready(server)
    wait_descriptors_settled(server)
    held = server.connect()
    held.request(b"version\r\n", VERSION)
    # The held connection's socket and channel log are open; below this limit
    # no descriptor is left for the next connection.
    limit = lowest_free_descriptor(server.pid())
    subprocess.run(["prlimit", f"--pid={server.pid()}", f"--nofile={limit}:"], check=True)
    waiting = server.connect()
    waiting.send(b"version\r\n")
    wait_for_console(server, ACCEPT_ERROR)
    used = cpu_seconds(server.pid())
    time.sleep(1.0)
    assert cpu_seconds(server.pid()) - used < 0.3
    assert server.console().count(ACCEPT_ERROR) == 1, server.console()
    held.close()
    waiting.expect(VERSION)
    waiting.close()
    assert server.console().count(ACCEPT_ERROR) == 1, server.console()
