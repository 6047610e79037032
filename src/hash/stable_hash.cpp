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

// A configuration is one block of memory (its name, version and parameters
// in their stored form) that the writer reads front to back. In a large graph
// these blocks are rarely in cache, so the hash asks for the blocks of the
// nodes ahead of the one being written: the first lines of the block of node
// i + 4 (its header gives the block's size) and, once that header has
// arrived, the rest of the block of node i + 2. Prefetching has no effect on
// the result.

// The helpers below are forced inline. A prefetch has no effect that the
// compiler can see, so it may judge a separate function made only of
// prefetches to do nothing and drop every call to it.
#if defined(__GNUC__)
#define TESSARIL_PREFETCH_HELPER inline __attribute__((always_inline))
#else
#define TESSARIL_PREFETCH_HELPER inline
#endif

constexpr std::size_t kLine = 64;

TESSARIL_PREFETCH_HELPER void prefetch(const void* p) {
#if defined(__GNUC__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

// Lines [first, first + count) of a heap block, at most its size.
TESSARIL_PREFETCH_HELPER void prefetch_lines(const void* start, std::size_t bytes, std::size_t first,
                                             std::size_t count) {
  const auto* p = static_cast<const char*>(start);
  const std::size_t end = std::min(bytes, (first + count) * kLine);
  for (std::size_t offset = first * kLine; offset < end; offset += kLine) prefetch(p + offset);
}

TESSARIL_PREFETCH_HELPER void prefetch_head(const GraphNode& node) {
  prefetch(node.config.block());
  prefetch(static_cast<const char*>(node.config.block()) + kLine);
}

TESSARIL_PREFETCH_HELPER void prefetch_rest(const GraphNode& node) {
  constexpr std::size_t kMaxLines = 32;
  prefetch_lines(node.config.block(), node.config.block_size(), 2, kMaxLines);
  // Names longer than the inline capacity of std::string (15 bytes in the
  // common implementations) keep their bytes in a block of their own.
  if (node.name.size() > 15) prefetch_lines(node.name.data(), node.name.size(), 0, kMaxLines);
}

void feed(void* context, const char* bytes, std::size_t n) { static_cast<Sha256*>(context)->update(bytes, n); }

}  // namespace

std::string stable_hash(const BuildGraph& graph) {
  Sha256 sha;
  // The stream goes to the hash in whole blocks while it is written.
  const TextOutput to_sha{feed, &sha};
  CanonicalStream stream(to_sha);

  const std::vector<GraphNode>& nodes = graph.nodes();
  const std::size_t count = nodes.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (i + 4 < count) prefetch_head(nodes[i + 4]);
    if (i + 2 < count) prefetch_rest(nodes[i + 2]);

    const GraphNode& node = nodes[i];
    std::uint8_t id[8];
    put_le64(id, node.id);
    stream.raw(id, sizeof id);
    stream.raw(node.name.data(), node.name.size());
    // A text the writer could not complete would end the stream short; no
    // stored value makes it fail.
    if (!stream.config(node.config)) break;
  }

  for (const Edge& edge : graph.edges()) {
    std::uint8_t pair[16];
    put_le64(pair, edge.from_id);
    put_le64(pair + 8, edge.to_id);
    stream.raw(pair, sizeof pair);
  }
  stream.finish();

  const Sha256Digest digest = sha.finish();
  return to_hex(digest.data(), digest.size());
}

}  // namespace tessaril
