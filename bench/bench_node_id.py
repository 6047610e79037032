"""NodeId against a pure-Python class with __slots__ doing the same."""

from harness import compare

from tessaril import NodeId


class PyNodeId:
    __slots__ = ("_value",)

    def __init__(self, value):
        if not isinstance(value, int):
            value = value.__index__()
        if not 0 <= value < 2**64:
            raise OverflowError("out of range")
        self._value = value

    @property
    def value(self):
        return self._value

    def __hash__(self):
        h = self._value if self._value < 2**63 else self._value - 2**64
        return -2 if h == -1 else h

    def __eq__(self, other):
        if isinstance(other, PyNodeId):
            return self._value == other._value
        return NotImplemented


def run():
    print("NodeId (ratio: pure-Python time / native time)")
    g = {"NodeId": NodeId, "PyNodeId": PyNodeId}
    compare("NodeId(5)", "NodeId(5)", "PyNodeId(5)", 200_000, need=1.8, globals=g)
    g.update(n=NodeId(5), m=NodeId(5), p=PyNodeId(5), q=PyNodeId(5))
    compare("hash(n)", "hash(n)", "hash(p)", 500_000, need=3, globals=g)
    compare("n == m", "n == m", "p == q", 500_000, need=3, globals=g)
    g.update(nd={NodeId(i): i for i in range(1000)}, pd={PyNodeId(i): i for i in range(1000)})
    compare("d[n] (NodeId as a dict key)", "nd[n]", "pd[p]", 500_000, need=3, globals=g)


if __name__ == "__main__":
    run()
