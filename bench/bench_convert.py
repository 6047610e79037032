"""Value conversion both ways against the standard json module on the same values."""

import json
import sys

from harness import compare

from tessaril import ModelConfig

NESTED = {
    "layers": [{"d_model": 512, "heads": 8, "dropout": 0.1, "act": "gelu", "bias": True} for _ in range(12)],
    "shape": (1, 128, 512),
    "name": "encoder",
}
FLAT_LIST = list(range(200))
STRINGS = {f"tok{i:03d}" for i in range(100)}
DEEP = []
for _ in range(999):
    DEEP = [DEEP]


def run():
    print("Value conversion (ratio: json time / native time)")
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 5000))  # json's own walk of the deep value
    g = {"json": json, "c": ModelConfig("c", "1")}
    for label, value in [("nested dict", NESTED), ("list of 200 ints", FLAT_LIST), ("set of 100 str", STRINGS),
                         ("999-level list", DEEP)]:
        g["v"] = value
        peer_value = sorted(value) if isinstance(value, set) else value
        g["p"] = peer_value
        compare(f"with_param vs json.dumps, {label}", "c.with_param('k', v)", "json.dumps(p, sort_keys=True)",
                200, globals=g)
        g["c"].with_param("k", value)
        g["text"] = json.dumps(peer_value)
        compare(f"param vs json.loads, {label}", "c.param('k')", "json.loads(text)", 200, globals=g)


if __name__ == "__main__":
    run()
