"""Counts the test upstreams keep in their store folder, for the tests to read: one file
<name>.count per event, replaced whole so that a reader never sees half a number."""
import os


def note(store, name):
    """Adds one to <store>/<name>.count (the caller keeps its writers apart)."""
    path = os.path.join(store, name + ".count")
    value = int(open(path).read()) if os.path.exists(path) else 0
    with open(path + ".tmp", "w") as f:
        f.write(str(value + 1))
    os.rename(path + ".tmp", path)
