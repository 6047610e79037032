// The stable hash of a build graph: its fingerprint across processes and
// platforms.
#pragma once

#include <string>

#include "graph/graph.hpp"

namespace tessaril {

// SHA-256 of the graph's byte stream, as 64 lowercase hexadecimal characters.
// The stream is, for each node in order, its id (8 bytes little-endian), its
// name's bytes and its configuration's canonical JSON text, then for each
// edge in order from_id and to_id (8 bytes little-endian each); there are no
// separators or lengths, and node metadata does not enter it. The stream is
// hashed as it is produced, never assembled. Reentrant; only reads the graph.
std::string stable_hash(const BuildGraph& graph);

}  // namespace tessaril
