"""The METRICS endpoint from outside: exact counters and histogram counts
after a known mix of commands, the exposition as promtool reads it,
/healthz, a port that cannot be had, scrapers that never read, and the
round trip through a real Prometheus running every dashboard panel's query."""

import json
import pathlib
import re
import shutil
import socket
import subprocess
import time
import urllib.parse
import urllib.request

import pytest

from conftest import ROOT, free_port, wait_until

DASHBOARD = ROOT / "packaging" / "karvel-dashboard.json"
SAMPLE = re.compile(r'^([a-z_]+)(?:\{(.*)\})? (\S+)$')

# A known mix in the KARVEL dialect: each request, its reply, and the
# counters it moves.
MIX = [
    (b"set a 0 0 1\r\nx\r\n\r\n", b"STORED\r\n"),
    (b"set b 0 0 2\r\nyy\r\n\r\n", b"STORED\r\n"),
    (b"add a 0 0 1\r\n", b"NOT_STORED\r\n"),  # refused at once: no data block follows
    (b"replace a 0 0 1\r\nw\r\n\r\n", b"STORED\r\n"),
    (b"get a b c\r\n", b"VALUE a 0 1\r\nw\r\nVALUE b 0 2\r\nyy\r\nEND\r\n"),
    (b"gets c\r\n", b"END\r\n"),
    (b"delete b\r\n", b"DELETED\r\n"),
    (b"delete b\r\n", b"NOT_FOUND\r\n"),
    (b"incr n 1\r\n", b"NOT_FOUND\r\n"),
    (b"set n 0 0 1\r\n5\r\n\r\n", b"STORED\r\n"),
    (b"incr n 10\r\n", b"15\r\n"),
    (b"decr n 1\r\n", b"14\r\n"),
    (b"touch a 0\r\n", b"TOUCHED\r\n"),
    (b"touch zz 0\r\n", b"NOT_FOUND\r\n"),
    (b"version\r\n", b"VERSION Karvel v. 0.0.1\r\n"),
    (b"nosuchcommand\r\n", b""),
    (b"delete n\r\n", b"DELETED\r\n"),  # so that the mix can run again
]
EXPECTED = {
    ("karvel_commands_total", "get"): 4, ("karvel_commands_total", "set"): 5,
    ("karvel_commands_total", "delete"): 3, ("karvel_commands_total", "incr"): 2,
    ("karvel_commands_total", "decr"): 1, ("karvel_commands_total", "touch"): 2,
    ("karvel_commands_total", "version"): 1, ("karvel_commands_total", "other"): 1,
    ("karvel_hits_total", "get"): 2, ("karvel_misses_total", "get"): 2,
    ("karvel_hits_total", "delete"): 2, ("karvel_misses_total", "delete"): 1,
    ("karvel_hits_total", "incr"): 1, ("karvel_misses_total", "incr"): 1,
    ("karvel_hits_total", "decr"): 1, ("karvel_misses_total", "decr"): 0,
    ("karvel_hits_total", "touch"): 1, ("karvel_misses_total", "touch"): 1,
    ("karvel_store_outcomes_total", "stored"): 4, ("karvel_store_outcomes_total", "refused"): 1,
}
# Requests per kind, as the latency histogram counts them.
REQUESTS = {"get": 2, "set": 5, "delete": 3, "incr": 2, "decr": 1, "touch": 2, "version": 1, "other": 1,
            "cas": 0, "flush": 0, "stats": 0}


def parse(text):
    """{(name, labels as a sorted tuple): value} of every sample."""
    samples = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        match = SAMPLE.match(line)
        assert match, line
        labels = tuple(sorted(re.findall(r'(\w+)="([^"]*)"', match.group(2) or "")))
        samples[(match.group(1), labels)] = float(match.group(3))
    return samples


def http_get(port, path, timeout=5):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=timeout) as reply:
        return reply.status, reply.headers.get("Content-Type"), reply.read().decode()


def scrape(port):
    return parse(http_get(port, "/metrics")[2])


def label_of(name):
    return "outcome" if name == "karvel_store_outcomes_total" else "command"


@pytest.fixture
def metered(start_server):
    """A server with METRICS on a free port, and that port."""
    port = free_port()
    server = start_server(config=f"KBD NO\r\nTHREADS 2\r\nMETRICS 127.0.0.1:{port}\r\n")
    assert wait_until(lambda: "Metrics on" in server.console()), server.console()
    return server, port


def send_mix(server, times=1):
    client = server.connect()
    for _ in range(times):
        for request, reply in MIX:
            client.send(request)
            if reply:
                client.expect(reply)
    client.request(b"version\r\n", b"VERSION Karvel v. 0.0.1\r\n")  # the silent one has been handled too
    client.close()


def test_counters_and_histogram_counts_are_exact_after_a_known_mix(metered):
    server, port = metered
    send_mix(server)
    samples = scrape(port)
    for (name, value), count in EXPECTED.items():
        extra = 1 if (name, value) == ("karvel_commands_total", "version") else 0
        assert samples[(name, ((label_of(name), value),))] == count + extra, (name, value)
    for kind, count in REQUESTS.items():
        extra = 1 if kind == "version" else 0
        assert samples[("karvel_request_duration_seconds_count", (("command", kind),))] == count + extra, kind
        assert samples[("karvel_request_duration_seconds_bucket", (("command", kind), ("le", "+Inf")))] == count + extra
    assert samples[("karvel_connections_total", ())] == 1
    assert samples[("karvel_items", ())] == 1
    assert samples[("karvel_resident_memory_bytes", ())] > 1_000_000


def test_histogram_buckets_grow_with_their_bounds_and_end_at_the_count(metered):
    server, port = metered
    send_mix(server, times=20)
    samples = scrape(port)
    buckets = {}
    for (name, labels), value in samples.items():
        if name == "karvel_request_duration_seconds_bucket":
            label = dict(labels)
            buckets.setdefault(label["command"], []).append((float(label["le"]), value))
    for kind, series in buckets.items():
        series.sort()
        assert len(series) == 23 and series[0][0] == 1e-06 and series[-2][0] == 10, kind
        counts = [value for _, value in series]
        assert counts == sorted(counts), kind
        assert counts[-1] == samples[("karvel_request_duration_seconds_count", (("command", kind),))]


def test_promtool_accepts_the_exposition(metered):
    server, port = metered
    send_mix(server)
    status, content_type, text = http_get(port, "/metrics")
    assert status == 200 and content_type.startswith("text/plain; version=0.0.4")
    checked = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    names = {line.split()[2] for line in text.splitlines() if line.startswith("# TYPE")}
    assert names and all(name.startswith("karvel_") for name in names), names


def test_healthz_says_ok_and_other_paths_are_not_found(metered):
    _, port = metered
    assert http_get(port, "/healthz")[0::2] == (200, "ok")
    with pytest.raises(urllib.error.HTTPError) as missing:
        http_get(port, "/")
    assert missing.value.code == 404


@pytest.mark.parametrize("value", ["127.0.0.1", "127.0.0.1:0", "127.0.0.1:65536", "localhost:9150",
                                   "1.2.3:9150", "1.2.3.4.5:9150", "256.0.0.1:9150", "127.0.0.1:9150 x", ""])
def test_a_bad_value_is_an_error_and_nothing_more_listens(start_server, value):
    server = start_server(config=f"KBD NO\r\nMETRICS {value}\r\n")
    assert f"METRICS {value} -- ERROR" in server.console()
    server.connect().request(b"version\r\n", b"VERSION Karvel v. 0.0.1\r\n")
    assert "Metrics" not in server.console()


def test_a_port_that_cannot_be_had_is_one_console_line_and_karvel_runs_on(start_server):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        server = start_server(config=f"KBD NO\r\nMETRICS 127.0.0.1:{port}\r\n")
        assert wait_until(lambda: "Metrics not available" in server.console()), server.console()
        lines = [line for line in server.console().splitlines() if "Metrics" in line or "civetweb" in line.lower()]
        assert len(lines) == 1 and lines[0].endswith(f"! Metrics not available: cannot serve on 127.0.0.1:{port}")
        client = server.connect()
        client.request(b"set k 0 0 1\r\nv\r\n\r\n", b"STORED\r\n")
        client.request(b"get k\r\n", b"VALUE k 0 1\r\nv\r\nEND\r\n")


def test_scrapers_that_never_read_hold_up_no_request(metered):
    server, port = metered
    stalled = []
    for i in range(8):
        s = socket.create_connection(("127.0.0.1", port))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
        if i % 2 == 0:
            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")  # asks, then never reads
        stalled.append(s)
    client = server.connect(timeout=10)
    for i in range(2000):
        client.request(b"set k%d 0 0 3\r\nabc\r\n\r\n" % i, b"STORED\r\n")
        client.request(b"get k%d\r\n" % i, b"VALUE k%d 0 3\r\nabc\r\nEND\r\n" % i)
    client.close()
    for s in stalled:
        s.close()


def wait_for_prometheus(port, proc):
    def ready():
        try:
            return http_get(port, "/-/ready", timeout=1)[0] == 200
        except OSError:
            return proc.poll() is not None
    assert wait_until(ready, timeout=30, interval=0.2) and proc.poll() is None


def query(port, expr):
    status, _, text = http_get(port, "/api/v1/query?" + urllib.parse.urlencode({"query": expr}))
    reply = json.loads(text)
    assert status == 200 and reply["status"] == "success", reply
    return reply["data"]["result"]


def dashboard_queries():
    dashboard = json.loads(DASHBOARD.read_text())
    for panel in dashboard["panels"]:
        for target in panel["targets"]:
            yield panel["title"], target["expr"].replace("$__rate_interval", "10s").replace("$instance", ".*")


@pytest.fixture
def prometheus(tmp_path, metered):
    """Debian's Prometheus scraping the metered server every 0.5 s."""
    server, metrics_port = metered
    port = free_port()
    config = tmp_path / "prometheus.yml"
    config.write_text("global:\n  scrape_interval: 500ms\n  evaluation_interval: 500ms\n"
                      "scrape_configs:\n  - job_name: karvel\n"
                      f"    static_configs:\n      - targets: ['127.0.0.1:{metrics_port}']\n")
    log = open(tmp_path / "prometheus.log", "wb")
    proc = subprocess.Popen([shutil.which("prometheus") or "prometheus", f"--config.file={config}",
                             f"--storage.tsdb.path={tmp_path / 'data'}", f"--web.listen-address=127.0.0.1:{port}"],
                            stdout=log, stderr=subprocess.STDOUT)
    try:
        wait_for_prometheus(port, proc)
        yield server, port
    finally:
        proc.terminate()
        proc.wait(timeout=30)
        log.close()


def test_prometheus_reads_the_counters_back_and_every_dashboard_panel_has_data(prometheus):
    server, port = prometheus
    send_mix(server, times=3)

    def scraped(expr, expected):
        result = query(port, expr)
        return bool(result) and float(result[0]["value"][1]) == expected
    assert wait_until(lambda: scraped('karvel_commands_total{command="set"}', 15), timeout=30, interval=0.2)
    assert scraped('karvel_hits_total{command="get"}', 6)
    assert scraped('karvel_request_duration_seconds_count{command="set"}', 15)
    assert scraped('sum(karvel_request_duration_seconds_count)', 3 * sum(REQUESTS.values()) + 1)

    # Rates need two scrapes after the traffic; keep it flowing meanwhile.
    deadline = time.monotonic() + 30
    missing = list(dashboard_queries())
    while missing and time.monotonic() < deadline:
        send_mix(server)
        missing = [(title, expr) for title, expr in missing if not query(port, expr)]
        time.sleep(0.5)
    assert not missing, missing


# The memcached dialect: each request and the last line of its reply.
MEMCACHED_MIX = [
    (b"set a 0 0 1\r\nx\r\n", b"STORED"), (b"add a 0 0 1\r\ny\r\n", b"NOT_STORED"),
    (b"append a 0 0 1\r\nz\r\n", b"STORED"), (b"get a b\r\n", b"END"), (b"gets a\r\n", b"END"),
    (b"cas a 0 0 1 1\r\nq\r\n", b"EXISTS"), (b"cas zz 0 0 1 1\r\nq\r\n", b"NOT_FOUND"),
    (b"delete a\r\n", b"DELETED"), (b"delete a\r\n", b"NOT_FOUND"), (b"incr n 1\r\n", b"NOT_FOUND"),
    (b"set n 0 0 1\r\n5\r\n", b"STORED"), (b"incr n 2\r\n", b"7"), (b"decr n 10\r\n", b"0"),
    (b"touch n 100\r\n", b"TOUCHED"), (b"touch zz 100\r\n", b"NOT_FOUND"), (b"gat 100 n zz\r\n", b"END"),
    (b"version\r\n", b"VERSION 1.0.0"), (b"bogus\r\n", b"ERROR"), (b"verbosity 1\r\n", b"OK"),
    (b"flush_all\r\n", b"OK"), (b"get n\r\n", b"END"),
]
MEMCACHED_REQUESTS = {"get": 4, "set": 4, "cas": 2, "delete": 2, "incr": 2, "decr": 1, "touch": 2,
                      "flush": 1, "version": 1, "stats": 1, "other": 2}
# memcached's stats and the series that must read the same.
STATS_AND_SERIES = [
    ("cmd_get", "karvel_commands_total", "get"), ("cmd_set", "karvel_commands_total", "set"),
    ("cmd_touch", "karvel_commands_total", "touch"), ("cmd_flush", "karvel_commands_total", "flush"),
    ("get_hits", "karvel_hits_total", "get"), ("get_misses", "karvel_misses_total", "get"),
    ("get_flushed", "karvel_get_flushed_total", None), ("get_expired", "karvel_get_expired_total", None),
    ("delete_hits", "karvel_hits_total", "delete"), ("delete_misses", "karvel_misses_total", "delete"),
    ("incr_hits", "karvel_hits_total", "incr"), ("incr_misses", "karvel_misses_total", "incr"),
    ("decr_hits", "karvel_hits_total", "decr"), ("decr_misses", "karvel_misses_total", "decr"),
    ("cas_hits", "karvel_hits_total", "cas"), ("cas_misses", "karvel_misses_total", "cas"),
    ("cas_badval", "karvel_cas_badval_total", None),
    ("touch_hits", "karvel_hits_total", "touch"), ("touch_misses", "karvel_misses_total", "touch"),
    ("total_items", "karvel_store_outcomes_total", "stored"),
    ("curr_connections", "karvel_current_connections", None), ("total_connections", "karvel_connections_total", None),
    ("bytes_read", "karvel_read_bytes_total", None), ("curr_items", "karvel_items", None),
    ("evictions", "karvel_evictions_total", None), ("reclaimed", "karvel_reclaimed_total", None),
]


def test_memcached_stats_and_metrics_read_the_same_counters(start_server):
    port = free_port()
    server = start_server(config=f"KBD NO\r\nTHREADS 2\r\nPROTOCOL MEMCACHED\r\nMETRICS 127.0.0.1:{port}\r\n")
    assert wait_until(lambda: "Metrics on" in server.console()), server.console()
    client = server.connect()
    for request, last_line in MEMCACHED_MIX:
        client.send(request)
        while client.recv_until(b"\r\n") != last_line + b"\r\n":
            pass
    client.send(b"stats\r\n")
    reply = client.recv_until(b"END\r\n").decode()
    stats = {fields[1]: int(fields[2]) for fields in (line.split() for line in reply.splitlines())
             if len(fields) == 3 and fields[0] == "STAT" and fields[2].isdigit()}
    samples = scrape(port)
    for stat, name, label in STATS_AND_SERIES:
        labels = ((label_of(name), label),) if label else ()
        assert samples[(name, labels)] == stats[stat], (stat, name, label)
    # What stats wrote is the one difference: it was counted once sent.
    assert samples[("karvel_written_bytes_total", ())] == stats["bytes_written"] + len(reply)
    for kind, count in MEMCACHED_REQUESTS.items():
        assert samples[("karvel_request_duration_seconds_count", (("command", kind),))] == count, kind
    client.close()
