#include "hash/stable_hash.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "config/canonical_json.hpp"
#include "hash/sha256.hpp"

namespace tessaril {

namespace {

void put_le64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Cache prefetching of the configurations ahead of the one being written.
//
// A configuration is a tree of separate heap blocks (the record, the array of
// parameter entries, the elements of each list or object value), and the
// address of each block is only known once its parent has been read. In a
// large graph these blocks are rarely in cache, so writing a configuration
// would wait for memory once per level. The hash therefore requests, while
// it writes node i, the record of node i + 3, the entry array of node i + 2
// and the blocks the entries of node i + 1 point to: each request finds its
// parent already fetched one node earlier, and by the time a node is written
// the top of its tree is in cache. Prefetching has no effect on the result.

// The helpers below are forced inline. A prefetch has no effect that the
// compiler can see, so it may judge a separate function made only of
// prefetches to do nothing and drop every call to it.
#if defined(__GNUC__)
#define TESSARIL_PREFETCH_HELPER inline __attribute__((always_inline))
#else
#define TESSARIL_PREFETCH_HELPER inline
#endif

TESSARIL_PREFETCH_HELPER void prefetch(const void* p) {
#if defined(__GNUC__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

// The first lines of a heap block, at most kMaxLines of them.
TESSARIL_PREFETCH_HELPER void prefetch_block(const void* start, std::size_t bytes) {
  constexpr std::size_t kLine = 64;
  constexpr std::size_t kMaxLines = 32;
  const auto* p = static_cast<const char*>(start);
  const std::size_t end = std::min(bytes, kLine * kMaxLines);
  for (std::size_t offset = 0; offset < end; offset += kLine) prefetch(p + offset);
}

// Strings longer than the inline capacity of std::string (15 bytes in the
// common implementations) keep their bytes in a block of their own.
TESSARIL_PREFETCH_HELPER void prefetch_string(const std::string& s) {
  constexpr std::size_t kInlineCapacity = 15;
  if (s.size() > kInlineCapacity) prefetch_block(s.data(), s.size());
}

// The record holding the name, version and parameter map.
TESSARIL_PREFETCH_HELPER void prefetch_record(const GraphNode& node) {
  prefetch(&node.config.name());
  prefetch(&node.config.params());
}

// The array of parameter entries (read from the record).
TESSARIL_PREFETCH_HELPER void prefetch_entries(const GraphNode& node) {
  prefetch_string(node.name);
  const JsonObject& params = node.config.params();
  if (!params.empty()) prefetch_block(&*params.begin(), params.size() * sizeof(JsonObject::Entry));
}

// The blocks that the parameter entries point to (read from the entries).
TESSARIL_PREFETCH_HELPER void prefetch_values(const GraphNode& node) {
  constexpr std::size_t kMaxEntries = 64;  // bounds the walk over a huge map
  std::size_t visited = 0;
  for (const auto& [key, value] : node.config.params()) {
    if (++visited > kMaxEntries) break;
    prefetch_string(key);
    switch (value.kind()) {
      case JsonValue::Kind::String:
        prefetch_string(value.as_string());
        break;
      case JsonValue::Kind::Array: {
        const JsonArray& array = value.as_array();
        if (!array.empty()) prefetch_block(array.data(), array.size() * sizeof(JsonValue));
        break;
      }
      case JsonValue::Kind::Object: {
        const JsonObject& object = value.as_object();
        if (!object.empty()) prefetch_block(&*object.begin(), object.size() * sizeof(JsonObject::Entry));
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace

std::string stable_hash(const BuildGraph& graph) {
  Sha256 sha;

  // One buffer for every node's JSON text: once it has grown to the largest
  // text, no node costs an allocation.
  std::string json;
  json.reserve(128);

  const std::vector<GraphNode>& nodes = graph.nodes();
  const std::size_t count = nodes.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (i + 3 < count) prefetch_record(nodes[i + 3]);
    if (i + 2 < count) prefetch_entries(nodes[i + 2]);
    if (i + 1 < count) prefetch_values(nodes[i + 1]);

    const GraphNode& node = nodes[i];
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
