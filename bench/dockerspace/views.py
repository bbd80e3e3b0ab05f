#!/usr/bin/env python3
"""What the composite views of a Docker store hold, for before/after runs.

    views.py DOCKER-STORE OUT.json          record the views
    views.py DOCKER-STORE --compare OLD.json compare with a record

Per composite view (snapshot "docker-scope-*", its current generation): a
digest of every bucket of its tree file, the comparisons of its
analysis-binding.json and its manifest's root node. Observation times (a
node record's bytes 64..71, stamped per build) are left out. Prints how
many views there are and which have equal trees; --compare exits 1 when a
view differs from the record or is missing on either side.
"""
import hashlib, json, os, sqlite3, sys


def masked(v, off):
    return v[:off + 64] + b"\0" * 8 + v[off + 72:]


def digests(tree):
    con = sqlite3.connect("file:%s?immutable=1" % tree, uri=True)
    out = {}
    tables = con.execute(
        "select name from sqlite_master where type='table'")
    for (name,) in tables.fetchall():
        try:
            bucket = bytes.fromhex(name[2:]).decode() if name.startswith("b_") else None
        except ValueError:
            bucket = None
        if bucket is None:
            continue
        h = hashlib.sha256()
        n = 0
        for k, v in con.execute('select k, v from "%s" order by k' % name):
            if bucket == "paths":
                v = masked(v, 8)
            elif bucket == "nodes":
                v = masked(v, 0)
            h.update(len(k).to_bytes(4, "big") + k + len(v).to_bytes(4, "big") + v)
            n += 1
        out[bucket] = "%s/%d" % (h.hexdigest()[:16], n)
    con.close()
    return out


def views(store):
    res = {}
    for d in sorted(os.listdir(store)):
        cur = os.path.join(store, d, "current.json")
        if not os.path.exists(cur):
            continue
        m = json.load(open(cur))
        if not m["name"].startswith("docker-scope-"):
            continue
        g = os.path.join(store, d, "generations", str(m["generation"]))
        binding = json.load(open(os.path.join(g, "analysis-binding.json")))
        root = dict(m.get("rootNode", {}))
        root.pop("observedAt", None)
        scan = {k: v for k, v in m.get("scan", {}).items()
                if k not in ("startedAt", "finishedAt")}
        res[m["name"]] = {"buckets": digests(os.path.join(g, "tree.db")),
                          "comparisons": binding.get("comparisons"),
                          "root": root, "scan": scan,
                          "complete": m.get("complete")}
    return res


def main():
    store = sys.argv[1]
    res = views(store)
    groups = {}
    for name, r in res.items():
        groups.setdefault(json.dumps(r["buckets"], sort_keys=True), []).append(name)
    print("%d views, %d distinct trees" % (len(res), len(groups)))
    for names in groups.values():
        if len(names) > 1:
            print("  equal trees: " + " ".join(sorted(names)))
    if sys.argv[2] == "--compare":
        old = json.load(open(sys.argv[3]))
        bad = [n for n in sorted(set(old) | set(res)) if old.get(n) != res.get(n)]
        for n in bad:
            for part in ("buckets", "comparisons", "root", "scan", "complete"):
                if (old.get(n) or {}).get(part) != (res.get(n) or {}).get(part):
                    print("  %s differs in %s" % (n, part))
        print("compared %d views: %d differ" % (len(set(old) | set(res)), len(bad)))
        sys.exit(1 if bad else 0)
    json.dump(res, open(sys.argv[2], "w"), indent=1, sort_keys=True)


main()
