"""ModelConfig against plain dicts and a pure-Python configuration class."""

from harness import compare

from tessaril import ModelConfig


class PyConfig:
    """Holds its parameters in a dict and copies it on every change."""

    __slots__ = ("name", "version", "params")

    def __init__(self, name, version, params=None):
        self.name = name
        self.version = version
        self.params = params or {}

    def with_param(self, key, value):
        params = dict(self.params)
        params[key] = value
        self.params = params
        return PyConfig(self.name, self.version, dict(params))


VALUES = {f"p{i:02d}": v for i, v in enumerate([512, 0.1, "gelu", True, None] * 4)}


def build_native():
    c = ModelConfig("encoder", "1.0.0")
    for k, v in VALUES.items():
        c = c.with_param(k, v)
    return c


def build_peer():
    c = PyConfig("encoder", "1.0.0")
    for k, v in VALUES.items():
        c = c.with_param(k, v)
    return c


def run():
    print("ModelConfig (ratio: peer time / native time)")
    g = {"cfg": build_native(), "d": dict(VALUES)}
    for key, kind in [("p00", "int"), ("p01", "float"), ("p02", "str")]:
        g["k"] = key
        compare(f"cfg.param(k) vs dict.get(k), {kind} value", "cfg.param(k)", "d.get(k)", 500_000,
                need=0.5, globals=g)
    compare("20 x with_param vs pure-Python copying class", build_native, build_peer, 5_000, need=1)
    g.update(ModelConfig=ModelConfig, PyConfig=PyConfig, p=build_peer())
    compare("ModelConfig(name, version) vs PyConfig(...)", 'ModelConfig("encoder", "1.0.0")',
            'PyConfig("encoder", "1.0.0")', 200_000, globals=g)
    compare("cfg.params (20 scalars) vs dict(p.params)", "cfg.params", "dict(p.params)", 100_000, globals=g)


if __name__ == "__main__":
    run()
