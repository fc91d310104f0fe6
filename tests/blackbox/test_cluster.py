"""Three karvel nodes behind nutcracker (scripts/cluster): each node in a
network namespace of its own, the proxy on 127.0.0.1. Keys spread over all
nodes with each key on exactly one; a stopped node is ejected while the
others go on serving their keys."""

import os
import shutil
import signal
import subprocess

import pytest

from conftest import BINARY, ROOT, free_port, wait_until

pymemcache = pytest.importorskip("pymemcache.client.base")

CLUSTER = ROOT / "scripts" / "cluster"
KEYS = [f"ck-{i:05d}" for i in range(3000)]
VALUES = {key: f"{key}:{'v' * (i % 40)}".encode() for i, key in enumerate(KEYS)}
# A get line stays far below karvel's 4095-byte line limit: 250 keys of 8 characters.
BATCH = 250


def namespaces_usable():
    """Root alone is not enough in some containers: try one namespace."""
    if os.geteuid() != 0 or not shutil.which("ip") or not shutil.which("nutcracker"):
        return False
    probe = f"karvel-p{os.getpid()}"
    if subprocess.run(["ip", "netns", "add", probe], capture_output=True, timeout=30).returncode != 0:
        return False
    subprocess.run(["ip", "netns", "del", probe], capture_output=True, timeout=30)
    return True


pytestmark = pytest.mark.skipif(not namespaces_usable(), reason="needs root, ip netns and nutcracker")


def connect(address, port):
    return pymemcache.Client((address, port), default_noreply=False, connect_timeout=5, timeout=10)


def batches(keys):
    return [keys[i:i + BATCH] for i in range(0, len(keys), BATCH)]


def read_all(client, keys):
    found = {}
    for batch in batches(keys):
        found.update(client.get_many(batch))
    return found


class Cluster:
    def __init__(self, folder, env):
        self.folder = folder
        self.env = env
        self.proxy_port = int(env["KARVEL_CLUSTER_PORT"])

    def run(self, command):
        return subprocess.run([str(CLUSTER), command], env=self.env, capture_output=True, text=True, timeout=120)

    def nodes(self):
        """(number, address, port) of each node, as the cluster wrote them."""
        lines = (self.folder / "nodes").read_text().split("\n")
        return [(int(n), address, int(port)) for n, address, port in (line.split() for line in lines if line)]

    def node_pid(self, number):
        return int((self.folder / f"node{number}" / "karvel.pid").read_text().split()[0])

    def proxy(self):
        return connect("127.0.0.1", self.proxy_port)


def running(pid):
    """Whether a process is still there; one that exited but is not yet reaped is gone."""
    try:
        with open(f"/proc/{pid}/status") as status:
            return not any(line.startswith("State:") and "Z" in line.split()[1] for line in status)
    except FileNotFoundError:
        return False


@pytest.fixture
def cluster(tmp_path):
    name = f"t{os.getpid()}"
    folder = tmp_path / "cluster"
    proxy_port, stats_port = free_port(), free_port()
    env = dict(os.environ, KARVEL_CLUSTER=name, KARVEL_CLUSTER_DIR=str(folder), KARVEL_BINARY=BINARY,
               KARVEL_CLUSTER_PORT=str(proxy_port), KARVEL_CLUSTER_STATS_PORT=str(stats_port))
    result = Cluster(folder, env)
    node_pids = []
    try:
        up = result.run("up")
        assert up.returncode == 0, up.stdout + up.stderr
        node_pids = [result.node_pid(number) for number, _, _ in result.nodes()]
        yield result
    finally:
        down = result.run("down")
        assert down.returncode == 0, down.stdout + down.stderr
        assert not [pid for pid in node_pids if running(pid)]
        left = os.listdir("/run/netns") if os.path.isdir("/run/netns") else []
        assert not [ns for ns in left if ns.startswith(f"karvel-{name}-")]
        assert f"kv{name}" not in subprocess.run(["ip", "-o", "link"], capture_output=True, text=True).stdout
        for console in folder.glob("node*/console.txt"):
            report = console.read_text(errors="replace")
            assert "Sanitizer" not in report and "runtime error" not in report, report


def store_all(client):
    for batch in batches(KEYS):
        assert client.set_many({key: VALUES[key] for key in batch}) == []


def keys_per_node(cluster, keys, skip=None):
    return {number: read_all(connect(address, port), keys)
            for number, address, port in cluster.nodes() if number != skip}


def test_proxy_spreads_keys_so_each_lives_on_exactly_one_node(cluster):
    status = cluster.run("status")
    assert status.returncode == 0 and status.stdout.count(" up\n") == 4, status.stdout
    proxy = cluster.proxy()
    store_all(proxy)
    assert read_all(proxy, KEYS) == VALUES

    per_node = keys_per_node(cluster, KEYS)
    assert len(per_node) == 3 and all(per_node.values()), {n: len(found) for n, found in per_node.items()}
    for key in KEYS:
        holders = [n for n, found in per_node.items() if key in found]
        assert len(holders) == 1, (key, holders)
        assert per_node[holders[0]][key] == VALUES[key]


def test_counters_and_deletes_go_through_the_proxy_to_the_owning_node(cluster):
    proxy = cluster.proxy()
    assert proxy.set("counter", b"100")
    assert proxy.incr("counter", 7) == 107
    assert proxy.decr("counter", 10) == 97
    assert proxy.incr("counter", 1) == 98
    assert [found["counter"] for found in keys_per_node(cluster, ["counter"]).values() if found] == [b"98"]

    store_all(proxy)
    victims = KEYS[:50]
    for key in victims:
        assert proxy.delete(key)
        assert not proxy.delete(key)
    assert proxy.get_many(victims) == {}
    assert not any(found for found in keys_per_node(cluster, victims).values())
    assert read_all(proxy, KEYS[50:]) == {key: VALUES[key] for key in KEYS[50:]}


def test_stopped_node_is_ejected_and_the_others_keep_serving(cluster):
    store_all(cluster.proxy())
    per_node = keys_per_node(cluster, KEYS)
    stopped = cluster.nodes()[-1][0]
    os.kill(cluster.node_pid(stopped), signal.SIGKILL)
    orphan = next(iter(per_node[stopped]))

    def stored_again():
        try:
            return connect("127.0.0.1", cluster.proxy_port).set(orphan, b"moved")
        except Exception:
            return False

    # The first request for the stopped node fails it; with server_failure_limit 1
    # nutcracker ejects it, and its keys hash to the remaining nodes.
    assert wait_until(stored_again, timeout=30, interval=0.2)
    survivors = {key: value for n, found in per_node.items() if n != stopped for key, value in found.items()}
    assert read_all(cluster.proxy(), list(survivors)) == survivors
    assert cluster.proxy().get(orphan) == b"moved"
    holders = [found for found in keys_per_node(cluster, [orphan], skip=stopped).values() if found]
    assert holders == [{orphan: b"moved"}]

    status = cluster.run("status")
    assert status.returncode != 0
    assert f"node{stopped} " in status.stdout and status.stdout.count(" down\n") == 1, status.stdout
