"""Authentication in the memcached dialect (AUTHFILE), compared with Debian's
memcached -Y on the same file as a black box: what every command gets
before a login, the logins that are taken and refused, and that no
password reaches the console or any log."""

import os
import shutil
import socket
import subprocess
import time

import pytest

from conftest import free_port, is_listening, wait_until

USERS = "alice:s3cret\r\nbob:hunter2\n"
UNAUTHENTICATED = b"CLIENT_ERROR unauthenticated\r\n"
FAILURE = b"CLIENT_ERROR authentication failure\r\n"
BAD_FORMAT = b"CLIENT_ERROR bad authentication token format\r\n"


def login(credentials, head=b"set a 0 0"):
    return head + b" %d\r\n%s\r\n" % (len(credentials), credentials)


# Commands before a login, each alone on a fresh connection.
BEFORE_LOGIN = [b"get a\r\n", b"gets a b\r\n", b"gat 0 a\r\n", b"version\r\n", b"stats\r\n", b"quit\r\n",
                b"bogus\r\n", b"\r\n", b"delete a\r\n", b"incr a 1\r\n", b"decr a 1\r\n", b"touch a 1\r\n",
                b"flush_all\r\n", b"verbosity 1\r\n", b"add a 0 0 1\r\n", b"replace a 0 0 1\r\n",
                b"append a 0 0 1\r\n", b"cas a 0 0 1 1\r\n", b"set a\r\n", b"set a 0 0\r\n", b"SET a 0 0 1\r\n",
                b"mg a v\r\n", b"ms a 1\r\n"]

LOGINS = [
    (b"alice s3cret", b"STORED\r\n"),
    (b"bob hunter2", b"STORED\r\n"),
    (b"bob s3cret", FAILURE),
    (b" alice s3cret ", b"STORED\r\n"),
    (b"alice s3cret\x00junk", b"STORED\r\n"),
    (b"alice wrong", FAILURE),
    (b"alice s3cre", FAILURE),
    (b"alice s3cretX", FAILURE),
    (b"carol s3cret", FAILURE),
    (b"s3cret alice", FAILURE),
    (b"alice:s3cret x", FAILURE),
    (b"no colon", FAILURE),
    (b"alice", BAD_FORMAT),
    (b"alice ", BAD_FORMAT),
    (b"", BAD_FORMAT),
]


@pytest.fixture
def authfile(tmp_path):
    path = tmp_path / "users"
    path.write_text(USERS)
    path.chmod(0o600)
    return path


def answer(port, data, timeout=3.0, quiet=0.1):
    """Everything the server sends for data, until it has been quiet a while."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(data)
        received = b""
        sock.settimeout(quiet)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                chunk = sock.recv(1 << 16)
            except socket.timeout:
                if received:
                    break
                continue
            if not chunk:
                return received + b"<closed>"
            received += chunk
        return received


@pytest.fixture
def reference(authfile):
    binary = shutil.which("memcached")
    if binary is None:
        pytest.skip("memcached is not installed")
    port = free_port()
    user = ["-u", "root"] if os.geteuid() == 0 else []
    proc = subprocess.Popen([binary, *user, "-l", "127.0.0.1", "-p", str(port), "-U", "0", "-Y", str(authfile)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    assert wait_until(lambda: is_listening(port) or proc.poll() is not None)
    yield port
    proc.kill()
    proc.wait()


@pytest.fixture
def karvel(start_server, authfile):
    return start_server(config=f"PROTOCOL MEMCACHED\nAUTHFILE {authfile}\nLOGLEVEL 255\nCHANNELLOG 255\n")


def test_every_command_before_a_login_is_unauthenticated(karvel, reference):
    for command in BEFORE_LOGIN:
        ours, theirs = answer(karvel.port, command), answer(reference, command)
        assert ours == UNAUTHENTICATED, command
        assert ours == theirs, command


@pytest.mark.parametrize("credentials, reply", LOGINS)
def test_logins_as_memcached_answers_them(karvel, reference, credentials, reply):
    assert answer(karvel.port, login(credentials)) == reply
    assert answer(reference, login(credentials)) == reply


def test_the_login_set_ignores_its_key_flags_and_noreply(karvel, reference):
    for head in (b"set x 5 0", b"set a 0 100"):
        for port in (karvel.port, reference):
            assert answer(port, login(b"alice s3cret", head)) == b"STORED\r\n", head
    data = b"set a 0 0 12 noreply\r\nalice s3cret\r\n"
    assert answer(karvel.port, data) == answer(reference, data) == b"STORED\r\n"


def test_after_a_login_the_dialect_serves_and_logins_do_not_store(karvel):
    replies = answer(karvel.port, login(b"alice wrong") + b"get a\r\n" + login(b"alice s3cret") +
                     b"get a\r\nset k 0 0 1\r\nv\r\nget k\r\n")
    assert replies == FAILURE + UNAUTHENTICATED + b"STORED\r\nEND\r\nSTORED\r\nVALUE k 0 1\r\nv\r\nEND\r\n"


def test_pipelined_commands_before_a_login_each_get_their_reply(karvel):
    # memcached 1.6.18 answers only the last of several such lines that come
    # together; karvel answers each.
    assert answer(karvel.port, b"get a\r\nversion\r\nquit\r\n") == UNAUTHENTICATED * 3


def test_a_login_too_long_is_read_whole_and_refused(karvel):
    big = b"alice " + b"x" * 100000
    assert answer(karvel.port, login(big) + b"version\r\n") == FAILURE + UNAUTHENTICATED


def test_no_password_reaches_the_console_or_any_log(karvel):
    answer(karvel.port, login(b"alice s3cret") + b"get a\r\n")
    answer(karvel.port, login(b"alice guess-one"))
    answer(karvel.port, b"set a 0 0 5\r\nalice guess-two\r\n")  # a wrong byte count
    assert wait_until(lambda: karvel.console().count("accepted") == 3)
    time.sleep(0.3)
    texts = [karvel.console().encode()] + [p.read_bytes() for p in karvel.logdir.iterdir()]
    assert len(texts) > 2
    for secret in (b"s3cret", b"guess", b"hunter2"):
        assert not any(secret in text for text in texts), secret


@pytest.mark.parametrize("mode, warned", [(0o600, False), (0o400, False), (0o640, True), (0o604, True)])
def test_a_file_others_can_read_is_warned_of(start_server, authfile, mode, warned):
    authfile.chmod(mode)
    server = start_server(config=f"PROTOCOL MEMCACHED\nAUTHFILE {authfile}\n")
    line = f"! AUTHFILE {authfile} can be read by others than its owner"
    assert (line in server.console()) == warned
    assert answer(server.port, login(b"alice s3cret")) == b"STORED\r\n"


@pytest.mark.parametrize("config, line", [
    ("PROTOCOL MEMCACHED\nAUTHFILE {d}/missing", "! AUTHFILE {d}/missing cannot be read"),
    ("AUTHFILE {d}/users", "! AUTHFILE needs PROTOCOL MEMCACHED"),
    ("PROTOCOL MEMCACHED\nAUTHFILE {d}/malformed", "! AUTHFILE {d}/malformed has a line that is not user:password"),
])
def test_authentication_that_cannot_be_had_stops_the_start(start_server, authfile, config, line):
    (authfile.parent / "malformed").write_text("alice:s3cret\n\nbob:hunter2\n")
    server = start_server(config=config.format(d=authfile.parent) + "\n", wait=False)
    assert server.wait_exit() == 0
    expected = line.format(d=authfile.parent)
    assert expected in server.console() and expected[2:].encode() in server.main_log()
    assert "Listening on socket" not in server.console()
