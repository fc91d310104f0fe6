"""The Debian package: built by CPack from the build under test, installed
with dpkg, its files and rules checked, its karvel started and talked to, and
purged again. Runs only as root with dpkg-deb at hand, and never touches a
karvel package that was on the machine before."""

import os
import pathlib
import re
import shutil
import socket
import subprocess
import time

import pytest

import conftest
from conftest import ROOT

PACKAGE = "karvel"
CONFFILES = ["/etc/karvel/KARVEL.CFG", "/etc/logrotate.d/karvel"]
FILES = CONFFILES + ["/usr/bin/karvel", "/usr/lib/systemd/system/karvel.service",
                     "/usr/lib/tmpfiles.d/karvel.conf", "/usr/share/doc/karvel/README.md"]
DAY = 86400

pytestmark = pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("dpkg-deb") or not shutil.which("cpack"),
                                reason="needs root, dpkg-deb and cpack")


def run(*command):
    done = subprocess.run(command, capture_output=True, text=True, timeout=900)
    assert done.returncode == 0, f"{command}: {done.stdout}{done.stderr}"
    return done.stdout


def package_state():
    """dpkg's status letters for the package ("ii ", "rc "...), or "" when dpkg knows none."""
    done = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}", PACKAGE],
                          capture_output=True, text=True, timeout=60)
    state = done.stdout.strip() if done.returncode == 0 else ""
    return "" if state in ("un", "pn") else state


def build_package(folder):
    """Packs the build under test; a build configured before packaging existed is rebuilt in folder."""
    config = pathlib.Path(conftest.BINARY).parent / "CPackConfig.cmake"
    if not config.exists():
        build = folder / "build"
        run("cmake", "-S", str(ROOT), "-B", str(build), "-DKARVEL_TESTS=OFF", "-DKARVEL_BENCH=OFF")
        run("cmake", "--build", str(build), "--target", "karvel", "-j", str(os.cpu_count() or 2))
        config = build / "CPackConfig.cmake"
    run("cpack", "-G", "DEB", "-B", str(folder / "out"), "--config", str(config))
    return next((folder / "out").glob(f"{PACKAGE}_*.deb"))


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    if package_state():
        pytest.skip(f"a {PACKAGE} package is on this machine already ({package_state()}); not touching it")
    deb = build_package(tmp_path_factory.mktemp("package"))
    try:
        run("dpkg", "-i", str(deb))
        yield deb
    finally:
        run("dpkg", "--purge", PACKAGE)
        assert package_state() == ""
        assert [path for path in FILES + ["/etc/karvel"] if os.path.lexists(path)] == []


def unit_settings(text):
    settings = {}
    for line in text.splitlines():
        if "=" in line and not line.startswith("#"):
            key, value = line.split("=", 1)
            settings.setdefault(key, []).append(value)
    return settings


def test_package_installs_its_files_and_marks_the_settings_as_conffiles(installed):
    assert package_state() == "ii"
    listed = run("dpkg", "-L", PACKAGE).split("\n")
    assert [path for path in FILES if path not in listed or not os.path.isfile(path)] == []
    conffiles = run("dpkg-query", "-W", "-f=${Conffiles}", PACKAGE)
    assert [path for path in CONFFILES if f" {path} " not in conffiles] == []
    assert os.access("/usr/bin/karvel", os.X_OK)


def test_unit_runs_karvel_as_a_service(installed):
    unit = unit_settings(pathlib.Path("/usr/lib/systemd/system/karvel.service").read_text())
    assert unit["ExecStart"] == ["/usr/bin/karvel"]
    assert unit["Environment"] == ["KARVELETC=/etc/karvel KARVELLOG=/var/log/karvel"]
    for key, value in [("StandardInput", "null"), ("Restart", "always"), ("KillSignal", "SIGTERM"),
                       ("DynamicUser", "yes"), ("LogsDirectory", "karvel")]:
        assert unit[key] == [value], key
    if shutil.which("systemd-analyze"):
        run("systemd-analyze", "verify", "/usr/lib/systemd/system/karvel.service")


MEMCACHED_PORT = 11211
SIGNAL_SERVICE = "systemctl kill --kill-whom=main --signal=HUP karvel.service"


def port_is_free(port):
    if conftest.is_listening(port):
        return False
    with socket.socket() as probe:
        try:
            probe.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def test_installed_karvel_replaces_memcached_on_11211(installed, start_server, monkeypatch, tmp_path):
    monkeypatch.setattr(conftest, "BINARY", "/usr/bin/karvel")
    sample = pathlib.Path("/etc/karvel/KARVEL.CFG").read_text()
    assert "\nPROTOCOL MEMCACHED\n;PROTOCOL KARVEL\n" in sample
    assert "\nLISTEN 127.0.0.1:11211,[::1]:11211\n" in sample
    port = MEMCACHED_PORT
    etc = "/etc/karvel"
    if not port_is_free(port):
        # Debian's memcached (or another test) holds 11211 on this host: the
        # packaged settings with only the port changed.
        port = conftest.free_port()
        (tmp_path / "etc").mkdir()
        (tmp_path / "etc" / "KARVEL.CFG").write_text(sample.replace(":11211", f":{port}"))
        etc = str(tmp_path / "etc")
    server = start_server(env={"KARVELETC": etc}, port=port)
    console = server.console()
    for line in ["LOGLEVEL 1 -- OK", "CHANNELLOG 1 -- OK", "KBD NO -- OK", "PROTOCOL MEMCACHED -- OK",
                 f"LISTEN 127.0.0.1:{port},[::1]:{port} -- OK", "■ Configuration OK"]:
        assert line in console, console
    assert "ERROR" not in console, console
    client = server.connect()
    client.request(b"set packaged 3 0 5\r\nhello\r\n", b"STORED\r\n")
    client.request(b"get packaged\r\n", b"VALUE packaged 3 5\r\nhello\r\nEND\r\n")
    # What memcached's clients rely on: replace and cas compare.
    client.request(b"replace absent 0 0 1\r\nx\r\n", b"NOT_STORED\r\n")
    client.send(b"gets packaged\r\n")
    cas = int(client.recv_until(b"\r\n").split()[4])
    client.expect(b"hello\r\nEND\r\n")
    client.request(b"cas packaged 0 0 1 %d\r\na\r\n" % cas, b"STORED\r\n")
    client.request(b"cas packaged 0 0 1 %d\r\nb\r\n" % cas, b"EXISTS\r\n")
    client.close()
    # A memcached client library with its defaults.
    from pymemcache.client.base import Client as Pymemcache
    library = Pymemcache(("127.0.0.1", port))
    assert library.set("library", b"value") is True
    assert library.get("library") == b"value"
    assert library.add("library", b"other", noreply=False) is False
    library.close()
    if socket.has_ipv6 and "[::1] not available" not in console:
        socket.create_connection(("::1", port), timeout=5).close()
    # Loopback addresses only: nothing listens on the rest of 127/8, nor on the host's own addresses.
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.2", port), timeout=5)


def age(path, days):
    then = time.time() - days * DAY
    os.utime(path, (then, then))


@pytest.mark.skipif(not shutil.which("systemd-tmpfiles"), reason="needs systemd-tmpfiles")
def test_tmpfiles_rule_deletes_only_channel_logs_unwritten_for_14_days(installed, tmp_path):
    logs = tmp_path / "var" / "log" / "private" / "karvel"
    logs.mkdir(parents=True)
    ages = {"karvel.log": 30, "karvel.log.1": 30, "karvel.log.2.gz": 30,
            "karvel_7_011126.log": 30, "karvel_8_081226.log": 15, "karvel_9_151226.log": 13, "karvel_7_221226.log": 0}
    for name, days in ages.items():
        (logs / name).write_bytes(b"22/12/26 10:00:00 Channel open\r\n")
        age(logs / name, days)
    run("systemd-tmpfiles", f"--root={tmp_path}", "--clean", "/usr/lib/tmpfiles.d/karvel.conf")
    assert sorted(path.name for path in logs.iterdir()) == \
        ["karvel.log", "karvel.log.1", "karvel.log.2.gz", "karvel_7_221226.log", "karvel_9_151226.log"]


@pytest.mark.skipif(not shutil.which("logrotate"), reason="needs logrotate")
def test_logrotate_renames_the_logs_and_hup_makes_karvel_write_new_ones(installed, start_server, monkeypatch):
    rules = pathlib.Path("/etc/logrotate.d/karvel").read_text()
    assert "copytruncate" not in rules
    assert rules.count(f"postrotate\n\t\t{SIGNAL_SERVICE} >/dev/null 2>&1 || true\n\tendscript") == 2, rules
    monkeypatch.setattr(conftest, "BINARY", "/usr/bin/karvel")
    server = start_server(config=b"LOGLEVEL 2\r\nCHANNELLOG 6\r\nKBD NO\r\n")
    logs = server.logdir
    client = server.connect()
    client.request(b"version\r\n", conftest.VERSION)
    [channel] = logs.glob("karvel_*.log")
    config = logs.parent / "logrotate.conf"
    config.write_text(rules.replace("/var/log/karvel", str(logs)).replace(SIGNAL_SERVICE, f"kill -HUP {server.pid()}"))
    run("logrotate", "--force", f"--state={logs.parent / 'state'}", str(config))
    assert b"Memcache request from 127.0.0.1" in (logs / "karvel.log.1").read_bytes()
    assert b"version" in channel.with_name(channel.name + ".1").read_bytes()

    def reopened():
        client.request(b"get after\r\n", b"END\r\n")
        return channel.exists()
    assert conftest.wait_until(reopened, timeout=5, interval=0.05)
    assert set(re.findall(rb"\d\d:\d\d:\d\d ([^\r\n]*)\r\n", channel.read_bytes())) == {b"get"}
    server.connect().close()
    assert conftest.wait_until(lambda: b"Memcache request from" in server.main_log())
    assert server.proc.poll() is None
    client.close()
