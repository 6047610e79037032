#include "hash/stable_hash.hpp"

#include <cstdint>

#include "config/canonical_json.hpp"
#include "hash/sha256.hpp"

namespace tessaril {

namespace {

void put_le64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::string stable_hash(const BuildGraph& graph) {
  Sha256 sha;

  // One buffer for every node's JSON text: once it has grown to the largest
  // text, no node costs an allocation.
  std::string json;
  json.reserve(128);

  for (const GraphNode& node : graph.nodes()) {
    std::uint8_t id[8];
    put_le64(id, node.id);
    sha.update(id, sizeof id);
    sha.update(node.name.data(), node.name.size());
    json.clear();
    // A text the writer could not complete is left out of the stream.
    if (canonical_json(node.config, json)) sha.update(json.data(), json.size());
  }

  for (const Edge& edge : graph.edges()) {
    std::uint8_t pair[16];
    put_le64(pair, edge.from_id);
    put_le64(pair + 8, edge.to_id);
    sha.update(pair, sizeof pair);
  }

  const Sha256Digest digest = sha.finish();
  return to_hex(digest.data(), digest.size());
}

}  // namespace tessaril
