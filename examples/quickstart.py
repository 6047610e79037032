"""Quick start: the smallest tour of tessaril."""

import tessaril

print("tessaril", tessaril.__version__)
first = tessaril.NodeId(1)
print(first, "==", tessaril.NodeId(1), "->", first == tessaril.NodeId(1))
