"""Signals as a process manager and log rotation send them: the stop signals
end karvel through the termination path, SIGHUP reopens the channel logs and
is otherwise ignored, SIGUSR2 and SIGPIPE change nothing; in both dialects."""

import re
import signal
import threading
import time

import pytest

from conftest import wait_until

STAMP = r"\d\d/\d\d/\d\d \d\d:\d\d:\d\d "
TERMINATION = "\n\n----! Process terminated !-----\n"
BREAK_LINE = "! Keyboard CTRL-C!"
RECORD = re.compile(rb"\d\d/\d\d/\d\d \d\d:\d\d:\d\d ([^\r\n]*)\r\n")
DIALECTS = ["KARVEL", "MEMCACHED"]


def config(dialect, extra=b""):
    return b"PROTOCOL " + dialect.encode() + b"\r\n" + extra


def records(path):
    data = path.read_bytes()
    assert RECORD.sub(b"", data) == b"", data
    return [m.decode() for m in RECORD.findall(data)]


def served(server):
    client = server.connect()
    client.request(b"set k 0 0 1\r\nv\r\nget k\r\n", b"STORED\r\nVALUE k 0 1\r\nv\r\nEND\r\n")
    client.close()


@pytest.mark.parametrize("dialect", DIALECTS)
@pytest.mark.parametrize("sig", [signal.SIGUSR1, signal.SIGTERM, signal.SIGINT, signal.SIGQUIT],
                         ids=lambda s: s.name)
def test_stop_signal_ends_through_the_termination_path(start_server, dialect, sig):
    server = start_server(config=config(dialect))
    served(server)
    server.signal(sig)
    assert server.wait_exit() == 0
    text = server.console()
    assert text.count(BREAK_LINE) == 1, text
    assert re.search("\n" + STAMP + re.escape(BREAK_LINE) + "\n" + re.escape(TERMINATION) + r"\Z", text), text


@pytest.mark.parametrize("dialect", DIALECTS)
def test_ignored_signals_change_nothing(start_server, dialect):
    server = start_server(config=config(dialect))
    client = server.connect()
    client.request(b"set kept 0 0 4\r\ndata\r\n", b"STORED\r\n")
    console = server.console()
    for sig in (signal.SIGHUP, signal.SIGUSR2, signal.SIGPIPE, signal.SIGHUP):
        server.signal(sig)
    time.sleep(0.5)
    assert server.proc.poll() is None, server.console()
    assert server.console() == console
    client.request(b"get kept\r\n", b"VALUE kept 0 4\r\ndata\r\nEND\r\n")
    other = server.connect()
    other.request(b"get kept\r\n", b"VALUE kept 0 4\r\ndata\r\nEND\r\n")
    other.close()
    client.close()


@pytest.mark.parametrize("dialect", DIALECTS)
def test_sighup_during_load_loses_no_request_and_reopens_channel_logs(start_server, dialect):
    server = start_server(config=config(dialect, b"CHANNELLOG 6\r\n"))
    rounds, clients = 400, 4
    failures = []
    gets = [0] * clients

    def load(index):
        client = server.connect()
        try:
            # The load goes on until several reopenings have come during it,
            # however fast the requests are served.
            n = 0
            while n < rounds or not rotated.is_set():
                n += 1
                key, value = f"k{index}_{n}".encode(), f"v{n}".encode()
                client.request(b"set %s 0 0 %d\r\n%s\r\n" % (key, len(value), value), b"STORED\r\n")
                client.request(b"get %s\r\n" % key, b"VALUE %s 0 %d\r\n%s\r\nEND\r\n" % (key, len(value), value))
                gets[index] = n
            client.send(b"quit\r\n")
            client.recv_all_until_close()
        except Exception as error:  # noqa: BLE001 - any failure of a load client fails the test
            failures.append(repr(error))
        finally:
            client.close()

    rotated = threading.Event()
    threads = [threading.Thread(target=load, args=(i,)) for i in range(clients)]
    for thread in threads:
        thread.start()
    rotation = 0
    while any(thread.is_alive() for thread in threads):
        rotation += 1
        if rotation > 3:
            rotated.set()
        for log in server.logdir.glob("karvel_*_??????.log"):
            log.rename(log.with_name(f"{log.name}.{rotation}"))
        server.signal(signal.SIGHUP)
        time.sleep(0.05)
    for thread in threads:
        thread.join()
    assert failures == [], failures
    assert rotation > 1
    assert server.proc.poll() is None, server.console()

    # Every command word reached one of the files, renamed or new: none lost.
    def logged_gets():
        return sum(records(path).count("get") for path in server.logdir.glob("karvel_*.log*"))
    assert wait_until(lambda: logged_gets() == sum(gets)), (logged_gets(), sum(gets))

    # A connection's log renamed away: after SIGHUP its next record goes to a
    # new file of the same name, the renamed file keeps what came before.
    client = server.connect()
    client.send(b"get before\r\n")
    client.expect(b"END\r\n")
    [current] = [path for path in server.logdir.glob("karvel_*_??????.log") if "get" in records(path)[-1:]]
    renamed = current.with_name(current.name + ".final")
    current.rename(renamed)
    server.signal(signal.SIGHUP)

    def reopened():
        client.send(b"delete after\r\n")
        client.expect(b"NOT_FOUND\r\n")
        return current.exists()
    assert wait_until(reopened, timeout=5, interval=0.05)
    assert set(records(current)) == {"delete"}, records(current)
    assert records(renamed)[-1] in ("get", "delete"), records(renamed)
    client.close()
