"""The binary protocol inside karvel: the same requests made in text on one
server and in binary on another leave the same counters in stats and in
/metrics, and a channel log at level 6 names each binary request's opcode
but never a key, a value or SASL data."""

import socket

from binary_helpers import PASSWORD, USER, Conversation, counter, packet, plain, storage, touch
from conftest import free_port, stats_reply, wait_until
from test_config_and_channel_log import channel_logs, channel_messages
from test_metrics import scrape

TEXT = (b"set a 0 0 1\r\n1\r\nget a\r\nget b\r\nadd a 0 0 1\r\n2\r\nreplace b 0 0 1\r\n3\r\nappend a 0 0 1\r\n4\r\n"
        b"incr n 1\r\nset n 0 0 1\r\n5\r\nincr n 2\r\ndecr n 1\r\ntouch a 100\r\ntouch b 100\r\ngat 0 a\r\n"
        b"delete a\r\ndelete a\r\nflush_all\r\nversion\r\nset big 0 0 2000000\r\n" + b"v" * 2000000 + b"\r\n")
BINARY = (storage("set", b"a", b"1") + packet("get", b"a") + packet("get", b"b") + storage("add", b"a", b"2") +
          storage("replace", b"b", b"3") + packet("append", b"a", value=b"4") +
          counter("incr", b"n", exptime=0xffffffff) + storage("set", b"n", b"5") + counter("incr", b"n", 2) +
          counter("decr", b"n") + touch("touch", b"a", 100) + touch("touch", b"b", 100) + touch("gat", b"a") +
          packet("delete", b"a") + packet("delete", b"a") + packet("flush") + packet("version") * 2 +
          storage("set", b"big", b"v" * 2000000))
COUNTED = ("karvel_commands_total", "karvel_hits_total", "karvel_misses_total", "karvel_store_outcomes_total",
           "karvel_cas_badval_total")
STATS = ("cmd_get", "cmd_set", "cmd_touch", "cmd_flush", "get_hits", "get_misses", "delete_hits", "delete_misses",
         "incr_hits", "incr_misses", "decr_hits", "touch_hits", "touch_misses")


def text_stats(port):
    reply = stats_reply(port)
    return {line.split()[1].decode(): line.split()[2].decode() for line in reply.splitlines()[:-1]}


def test_binary_requests_count_as_their_text_counterparts(start_server):
    figures = []
    for requests in (TEXT, BINARY):
        metrics_port = free_port()
        server = start_server(config=f"PROTOCOL MEMCACHED\nMETRICS 127.0.0.1:{metrics_port}\n")
        if requests is TEXT:
            with socket.create_connection(("127.0.0.1", server.port), timeout=5) as sock:
                sock.sendall(requests + b"version\r\n")  # the binary requests end in two versions too
                reply = b""
                while reply.count(b"VERSION") < 2:
                    reply += sock.recv(65536)
        else:
            Conversation(server.port).step(requests)
        stats = text_stats(server.port)
        samples = {key: value for key, value in scrape(metrics_port).items()
                   if key[0] in COUNTED and ("command", "stats") not in key[1]}
        figures.append(({name: stats[name] for name in STATS}, samples))
    (text_figures, text_samples), (binary_figures, binary_samples) = figures
    assert binary_figures == text_figures
    assert {key: value for key, value in binary_samples.items() if text_samples.get(key) != value} == {}


def test_channel_log_names_opcodes_only(start_server, tmp_path):
    authfile = tmp_path / "users"
    authfile.write_bytes(USER + b":" + PASSWORD + b"\n")
    authfile.chmod(0o600)
    server = start_server(config=f"PROTOCOL MEMCACHED\nCHANNELLOG 6\nAUTHFILE {authfile}\n")
    conversation = Conversation(server.port)
    conversation.step(packet("sasl_auth", b"PLAIN", value=plain(USER, PASSWORD)) +
                      storage("setq", b"secretkey", b"secretvalue") + packet("getk", b"secretkey") + packet(0x42))
    conversation.step(packet("quit"))
    conversation.close()
    assert wait_until(lambda: channel_logs(server) and "quit" in channel_messages(server)), channel_messages(server)
    assert channel_messages(server)[:7] == ["Channel open", "sasl_auth", "setq", "getk", "unknown", "noop", "quit"]
    log = channel_logs(server)[0].read_bytes()
    assert b"secret" not in log and PASSWORD not in log and USER not in log
