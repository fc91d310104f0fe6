"""memcached's binary protocol from the client's side: request packets,
reply packets read back, and a conversation that ends each step with a
Noop so that quiet replies can be told from silence."""

import socket
import struct
import subprocess
import time

import pytest

from memcached_helpers import Memcached

HEADER = struct.Struct(">BBHBBHIIQ")
END_MARK = 0x5EA1ED
# The one user of the SASL servers below.
USER, PASSWORD = b"alice", b"s3cret"  # the opaque of the Noop that closes a step

OP = dict(get=0x00, set=0x01, add=0x02, replace=0x03, delete=0x04, incr=0x05, decr=0x06, quit=0x07, flush=0x08,
          getq=0x09, noop=0x0a, version=0x0b, getk=0x0c, getkq=0x0d, append=0x0e, prepend=0x0f, stat=0x10,
          setq=0x11, addq=0x12, replaceq=0x13, deleteq=0x14, incrq=0x15, decrq=0x16, quitq=0x17, flushq=0x18,
          appendq=0x19, prependq=0x1a, verbosity=0x1b, touch=0x1c, gat=0x1d, gatq=0x1e, sasl_list=0x20,
          sasl_auth=0x21, sasl_step=0x22, gatk=0x23, gatkq=0x24)


def packet(op, key=b"", extras=b"", value=b"", opaque=0, cas=0, magic=0x80, body_length=None):
    code = OP[op] if isinstance(op, str) else op
    length = len(extras) + len(key) + len(value) if body_length is None else body_length
    return HEADER.pack(magic, code, len(key), len(extras), 0, 0, length, opaque, cas) + extras + key + value


def storage(op, key, value, flags=0, exptime=0, **kw):
    return packet(op, key, struct.pack(">II", flags, exptime), value, **kw)


def counter(op, key, delta=1, initial=0, exptime=0, **kw):
    return packet(op, key, struct.pack(">QQI", delta, initial, exptime), **kw)


def touch(op, key, exptime=0, **kw):
    return packet(op, key, struct.pack(">I", exptime), **kw)


def plain(user, password, authzid=b""):
    return authzid + b"\0" + user + b"\0" + password


class Reply:
    def __init__(self, header, body):
        (self.magic, self.opcode, key_length, extras_length, _, self.status, _, self.opaque,
         self.cas) = HEADER.unpack(header)
        self.extras = body[:extras_length]
        self.key = body[extras_length:extras_length + key_length]
        self.value = body[extras_length + key_length:]

    def fields(self):
        return (self.magic, self.opcode, self.status, self.opaque, self.cas, self.extras, self.key, self.value)


def parse(data):
    """Whole reply packets and the bytes after them."""
    replies = []
    while len(data) >= 24:
        length = struct.unpack(">I", data[8:12])[0]
        if len(data) < 24 + length:
            break
        replies.append(Reply(data[:24], data[24:24 + length]))
        data = data[24 + length:]
    return replies, data


class Conversation:
    """One binary connection. step() sends bytes and a closing Noop, and
    gives the replies before the Noop's, or those before the server closed
    followed by "closed"."""

    def __init__(self, port, timeout=5.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.timeout = timeout
        self.pending = b""
        self.closed = False

    def send(self, data, pieces=None):
        if not pieces:
            self.sock.sendall(data)
            return
        for start in range(0, len(data), pieces):
            self.sock.sendall(data[start:start + pieces])
            time.sleep(0.001)

    def step(self, data, pieces=None):
        if self.closed:
            return ["closed"]
        try:
            self.send(data + packet("noop", opaque=END_MARK), pieces)
        except (BrokenPipeError, ConnectionResetError):
            pass
        replies = []
        deadline = time.monotonic() + self.timeout
        while time.monotonic() < deadline:
            done, self.pending = parse(self.pending)
            for reply in done:
                if reply.opaque == END_MARK and reply.opcode == OP["noop"]:
                    return replies
                replies.append(reply)
            try:
                chunk = self.sock.recv(1 << 20)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                self.closed = True
                return replies + ["closed"]
            self.pending += chunk
        raise AssertionError(f"no end of replies after {replies[-3:]!r}")

    def close(self):
        self.sock.close()


@pytest.fixture
def sasl_memcached(tmp_path):
    """memcached -S, SASL PLAIN against a sasldb holding USER."""
    saslpasswd2 = subprocess.run(["saslpasswd2", "-f", str(tmp_path / "sasldb"), "-a", "memcached", "-c", "-p",
                                  USER.decode()], input=PASSWORD, capture_output=True)
    assert saslpasswd2.returncode == 0, saslpasswd2.stderr
    (tmp_path / "memcached.conf").write_text(f"mech_list: plain\nsasldb_path: {tmp_path / 'sasldb'}\n")
    server = Memcached(["-S"], env={"SASL_CONF_PATH": str(tmp_path)})
    yield server
    server.kill()


@pytest.fixture
def sasl_karvel(start_server, tmp_path):
    """karvel's memcached dialect with an AUTHFILE holding USER."""
    authfile = tmp_path / "users"
    authfile.write_bytes(USER + b":" + PASSWORD + b"\n")
    authfile.chmod(0o600)
    return start_server(config=f"PROTOCOL MEMCACHED\nAUTHFILE {authfile}\n")
