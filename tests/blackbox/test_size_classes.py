"""stats slabs, stats items and the key listings by the store's size
classes in the memcached dialect: one class per slot size in use and one for
items in their own allocation, each class's figures adding up, the same
grouping of keys as Debian's memcached for a mixed fill, per-class removals
summing to the general figures, and memcached-tool and PHP listing every key
of every class exactly once."""

import os
import re
import subprocess

import pytest

from memcached_helpers import MEMCACHED_CONFIG, Memcached, converse, karvel_mc  # noqa: F401 (fixture)
from test_dumps import MEMCACHED_TOOL, item_classes, load

# Keys of one length in each group, so that a group's items are all of one size.
MIXED = {b"s%02d" % i: b"x" * 10 for i in range(20)}
MIXED.update({b"m%02d" % i: b"y" * 500 for i in range(10)})
MIXED.update({b"l%02d" % i: b"z" * 5000 for i in range(5)})
LAST_CLASS = 128  # items in their own allocation


def fill(port, items):
    converse(port, b"".join(b"set %s 0 0 %d\r\n%s\r\n" % (key, len(value), value) for key, value in items.items()))


def figures(port, group):
    reply = converse(port, b"stats %s\r\n" % group)
    return {name: int(value) for name, value in re.findall(rb"STAT (\S+) (\d+)", reply)}


def slab_classes(port):
    """stats slabs by class number, and the totals after them."""
    classes, totals = {}, {}
    for name, value in figures(port, b"slabs").items():
        number, _, field = name.partition(b":")
        if field:
            classes.setdefault(int(number), {})[field.decode()] = value
        else:
            totals[name.decode()] = value
    return classes, totals


def keys_by_class(port):
    return {number: sorted(re.findall(rb"ITEM (\S+) ", converse(port, b"stats cachedump %d 0\r\n" % number)))
            for number in item_classes(port)}


def test_a_mixed_fill_is_grouped_as_memcached_groups_it(karvel_mc):
    reference = Memcached()
    try:
        for port in (karvel_mc.port, reference.port):
            fill(port, MIXED)
        ours, theirs = keys_by_class(karvel_mc.port), keys_by_class(reference.port)
    finally:
        reference.kill()
    assert sorted(ours.values()) == sorted(theirs.values())
    assert len(ours) == 3 and max(ours) == LAST_CLASS and ours[LAST_CLASS] == sorted(k for k in MIXED if k[0:1] == b"l")
    # The metadump and me name each item's class as the cachedump finds it.
    metadump = converse(karvel_mc.port, b"lru_crawler metadump all\r\n")
    debug = converse(karvel_mc.port, b"".join(b"me %s\r\n" % key for key in MIXED))
    for number, keys in ours.items():
        for key in keys:
            assert re.search(rb"^key=%s .* cls=%d " % (key, number), metadump, re.M)
            assert re.search(rb"^ME %s .* cls=%d " % (key, number), debug, re.M)


def test_each_class_adds_up(karvel_mc):
    port = karvel_mc.port
    fill(port, MIXED)
    items = item_classes(port)
    slabs, totals = slab_classes(port)
    item_figures = figures(port, b"items")
    assert sum(items.values()) == figures(port, b"")[b"curr_items"] == len(MIXED)
    assert sorted(slabs) == sorted(items) and totals["active_slabs"] == len(slabs)
    sizes = [slabs[number]["chunk_size"] for number in sorted(slabs)]
    assert sizes == sorted(sizes)
    held = 0
    for number, slab in slabs.items():
        requested = item_figures[b"items:%d:mem_requested" % number]
        assert slab["used_chunks"] == items[number]
        assert slab["total_chunks"] == slab["chunks_per_page"] * slab["total_pages"]
        assert slab["used_chunks"] + slab["free_chunks"] == slab["total_chunks"]
        assert slab["free_chunks_end"] <= slab["free_chunks"]
        if number == LAST_CLASS:
            assert slab["chunk_size"] == figures(port, b"settings")[b"item_size_max"]
            assert slab["total_pages"] == slab["used_chunks"] == 5 and requested > 5 * 5000
            held += requested
        else:
            # Every item asked for at most its slot, and more than the class below's.
            assert (slab["chunk_size"] - 8) * items[number] < requested <= slab["chunk_size"] * items[number]
            held += slab["chunk_size"] * slab["total_chunks"]
    assert totals["total_malloced"] >= held

    converse(port, b"".join(b"delete %s\r\n" % key for key in MIXED if key[0:1] == b"m"))
    after = item_classes(port)
    assert len(after) == 2 and sum(after.values()) == 25
    slabs_after, _ = slab_classes(port)
    emptied = (set(items) - set(after)).pop()
    assert slabs_after[emptied]["used_chunks"] == 0  # its one block stays for the class's next items


def test_removals_per_class_add_up_to_the_general_figures(start_server):
    port = start_server(config=MEMCACHED_CONFIG + "MEMLIMIT 8\n").port
    load(port, 30_000, prefix=b"small")
    converse(port, b"".join(b"set big%d 0 0 600 noreply\r\n%s\r\n" % (i, b"v" * 600) for i in range(20_000)))
    general = figures(port, b"")
    per_class = figures(port, b"items")
    assert general[b"evictions"] > 0
    for name in (b"evicted", b"evicted_unfetched", b"reclaimed", b"expired_unfetched"):
        assert sum(value for key, value in per_class.items() if key.endswith(b":" + name)) == general[
            b"evictions" if name == b"evicted" else name]


def test_memcached_tool_and_php_list_every_key_of_every_class_once(karvel_mc):
    port = karvel_mc.port
    fill(port, MIXED)
    script = ("$m = new Memcached(); $m->addServer('127.0.0.1', %d); $keys = $m->getAllKeys();"
              "if ($keys === false) { echo 'false'; exit(1); } echo implode(' ', $keys);" % port)
    php = subprocess.run(["php", "-r", script], capture_output=True, timeout=30)
    assert php.returncode == 0, php
    assert sorted(php.stdout.split()) == sorted(MIXED)

    if not os.path.exists(MEMCACHED_TOOL):
        pytest.skip("memcached-tool is not installed")
    dump = subprocess.run(["perl", MEMCACHED_TOOL, "127.0.0.1:%d" % port, "dump"], capture_output=True, timeout=30)
    assert dump.returncode == 0, dump
    listed = re.findall(rb"add (\S+) 0 \d+ (\d+)\r\n", dump.stdout)
    assert sorted(listed) == sorted((key, b"%d" % len(value)) for key, value in MIXED.items())
    for key, value in MIXED.items():
        assert re.search(rb"add %s 0 \d+ %d\r\n%s\r\n" % (key, len(value), value), dump.stdout)
