"""Runs every benchmark of the project: python bench/run.py [area ...]."""

import importlib
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))

AREAS = ["node_id", "config", "convert", "graph", "memory", "validation", "diagnostics", "hash", "pipeline", "async"]

if __name__ == "__main__":
    for area in sys.argv[1:] or AREAS:
        importlib.import_module(f"bench_{area}").run()
        print()
