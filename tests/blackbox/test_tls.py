"""TLS: every listener speaks TLS only once TLSCERT and TLSKEY are set.
Certificates are made here with openssl: a test authority, the server's
certificate, client certificates from that authority (one of them expired)
and one from an authority the server does not know."""

import socket
import ssl
import subprocess
import time

import pytest
from pymemcache.client.base import Client as PyMemcacheClient

from conftest import wait_until

VERSION = b"VERSION Karvel v. 0.0.1\r\n"


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def signed(name, authority, days, cwd):
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr",
            "-subj", f"/CN={name}", cwd=cwd)
    openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{authority}.pem", "-CAkey", f"{authority}.key",
            "-CAcreateserial", "-days", str(days), "-out", f"{name}.pem", cwd=cwd)


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    d = tmp_path_factory.mktemp("pki")
    for authority in ("ca", "otherca"):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{authority}.key",
                "-out", f"{authority}.pem", "-days", "2", "-subj", f"/CN={authority}", cwd=d)
    signed("server", "ca", 2, d)
    signed("client", "ca", 2, d)
    signed("expired", "ca", -1, d)
    signed("stranger", "otherca", 2, d)
    return d


def client_context(pki, cert=None, version=None):
    context = ssl.create_default_context(cafile=str(pki / "ca.pem"))
    context.check_hostname = False
    if cert:
        context.load_cert_chain(str(pki / f"{cert}.pem"), str(pki / f"{cert}.key"))
    if version:
        context.minimum_version = context.maximum_version = version
    return context


def tls_config(pki, extra=""):
    return f"LOGLEVEL 2\nTLSCERT {pki}/server.pem\nTLSKEY {pki}/server.key\n{extra}"


def tls_connect(server, context):
    raw = socket.create_connection(("127.0.0.1", server.port), timeout=5)
    return context.wrap_socket(raw)


def exchange(sock, request, size):
    sock.sendall(request)
    data = b""
    while len(data) < size:
        chunk = sock.recv(1 << 20)
        if not chunk:
            break
        data += chunk
    return data


def test_openssl_s_client_is_served(start_server, pki):
    server = start_server(config=tls_config(pki))
    run = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{server.port}", "-CAfile",
                          str(pki / "ca.pem"), "-quiet", "-verify_return_error"],
                         input=b"set k 0 0 2\r\nhi\r\nget k\r\nquit\r\n", capture_output=True, timeout=10)
    assert run.stdout == b"STORED\r\nVALUE k 0 2\r\nhi\r\nEND\r\n", run.stderr


def test_pymemcache_over_tls_with_large_values(start_server, pki):
    server = start_server(config=tls_config(pki))
    client = PyMemcacheClient(("127.0.0.1", server.port), tls_context=client_context(pki), timeout=10,
                              default_noreply=False)
    big = bytes(range(256)) * 4096  # 1 MiB: many records each way
    client.set("big", big)
    client.set("small", b"x")
    assert client.get_many(["big", "small"]) == {"big": big, "small": b"x"}
    client.close()


@pytest.mark.parametrize("version", [ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3])
def test_tls_12_and_13_are_taken(start_server, pki, version):
    server = start_server(config=tls_config(pki))
    with tls_connect(server, client_context(pki, version=version)) as sock:
        assert sock.version() == version.name.replace("v1_", "v1.")
        assert exchange(sock, b"version\r\n", len(VERSION)) == VERSION


def test_tls_11_is_refused(start_server, pki):
    server = start_server(config=tls_config(pki))
    run = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{server.port}", "-tls1_1",
                          "-cipher", "DEFAULT@SECLEVEL=0"], input=b"", capture_output=True, timeout=10)
    assert b"alert protocol version" in run.stderr, run.stderr


def test_a_plain_client_gets_nothing(start_server, pki):
    server = start_server(config=tls_config(pki))
    with socket.create_connection(("127.0.0.1", server.port), timeout=5) as sock:
        sock.sendall(b"set k 0 0 1\r\nx\r\nversion\r\n")
        data = b""
        try:
            while chunk := sock.recv(100):
                data += chunk
        except ConnectionResetError:
            pass
    assert b"VERSION" not in data and b"STORED" not in data, data
    # The server goes on serving TLS clients.
    with tls_connect(server, client_context(pki)) as sock:
        assert exchange(sock, b"get k\r\n", 5) == b"END\r\n"


def test_a_handshake_that_never_completes_ends_alone(start_server, pki):
    server = start_server(config=tls_config(pki))
    silent = socket.create_connection(("127.0.0.1", server.port), timeout=15)
    half = socket.create_connection(("127.0.0.1", server.port), timeout=15)
    half.sendall(b"\x16\x03\x01\x02\x00\x01")  # the start of a ClientHello, never finished
    started = time.monotonic()
    with tls_connect(server, client_context(pki)) as sock:
        assert exchange(sock, b"version\r\n", len(VERSION)) == VERSION
    for stalled in (silent, half):
        assert stalled.recv(100) == b""
    waited = time.monotonic() - started
    assert 3.5 < waited < 12, waited
    assert "Channel timeout" in "".join(p.read_text() for p in server.logdir.glob("*.log") if p.name != "karvel.log")


@pytest.mark.parametrize("cert, served", [("client", True), (None, False), ("expired", False), ("stranger", False)])
def test_client_certificates_with_tlsca(start_server, pki, cert, served):
    server = start_server(config=tls_config(pki, f"TLSCA {pki}/ca.pem\n"))
    try:
        with tls_connect(server, client_context(pki, cert)) as sock:
            reply = exchange(sock, b"version\r\n", len(VERSION))
    except (ssl.SSLError, ConnectionResetError, BrokenPipeError):
        reply = b""
    assert (reply == VERSION) == served, reply


@pytest.mark.parametrize("setting, line", [
    ("TLSCERT {d}/missing.pem\nTLSKEY {d}/server.key", "! TLS certificate {d}/missing.pem cannot be read"),
    ("TLSCERT {d}/server.pem\nTLSKEY {d}/missing.key", "! TLS key {d}/missing.key cannot be read"),
    ("TLSCERT {d}/server.key\nTLSKEY {d}/server.key", "! TLS certificate {d}/server.key cannot be read"),
    ("TLSCERT {d}/server.pem\nTLSKEY {d}/client.key", "! TLS key {d}/client.key does not fit the certificate"),
    ("TLSCERT {d}/server.pem", "! TLS needs both TLSCERT and TLSKEY"),
    ("TLSCERT {d}/server.pem\nTLSKEY {d}/server.key\nTLSCA {d}/missing.pem", "! TLS CA {d}/missing.pem cannot be read"),
])
def test_unusable_tls_files_stop_the_start(start_server, pki, setting, line):
    server = start_server(config=setting.format(d=pki) + "\n", wait=False)
    assert server.wait_exit() == 0
    console = server.console()
    expected = line.format(d=pki)
    assert any(l.endswith(expected) for l in console.splitlines()), console
    assert expected[2:].encode() in server.main_log()
    assert "Listening on socket" not in console
    key = (pki / "server.key").read_text().splitlines()[1]
    assert key not in console and key.encode() not in server.main_log()


def test_a_slow_reader_gets_every_byte_of_large_replies(start_server, pki):
    """Replies far larger than the socket buffers: TLS writes that would block
    are resumed when the socket drains, with the same bytes."""
    server = start_server(config=tls_config(pki))
    value = bytes((i * 7) % 251 for i in range(700000))
    with tls_connect(server, client_context(pki)) as sock:
        assert exchange(sock, b"set big 0 0 %d\r\n%s\r\n" % (len(value), value), 8) == b"STORED\r\n"
        sock.sendall(b"get big\r\nversion\r\n" * 6)
        time.sleep(1.0)  # the server meets a full socket and waits for writability
        one = b"VALUE big 0 %d\r\n%s\r\nEND\r\n" % (len(value), value) + VERSION
        received = b""
        while len(received) < 6 * len(one):
            chunk = sock.recv(1 << 16)
            assert chunk, len(received)
            received += chunk
            time.sleep(0.001)
        assert received == one * 6
