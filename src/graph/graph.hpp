// Graph nodes and the build graph.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/model_config.hpp"
#include "graph/metadata_map.hpp"

namespace tessaril {

struct GraphNode {
  std::uint64_t id;
  std::string name;
  ModelConfig config;
  MetadataMap metadata;
};

struct Edge {
  std::uint64_t from_id;
  std::uint64_t to_id;
};

// Nodes in insertion order, the node at position i having id i+1, and edges
// in insertion order between any ids. A graph only grows.
//
// Copies share their node and edge lists until one of them grows, so copying
// a graph costs two counted references whatever its size.
class BuildGraph {
 public:
  // Appends a node with the next id and empty metadata; returns the id.
  std::uint64_t add_node(std::string name, ModelConfig config) {
    std::vector<GraphNode>& nodes = unshared(nodes_);
    std::uint64_t id = nodes.size() + 1;
    nodes.push_back(GraphNode{id, std::move(name), std::move(config), MetadataMap()});
    return id;
  }
  void add_edge(std::uint64_t from_id, std::uint64_t to_id) { unshared(edges_).push_back(Edge{from_id, to_id}); }

  const std::vector<GraphNode>& nodes() const { return *nodes_; }
  const std::vector<Edge>& edges() const { return *edges_; }

 private:
  // The list, copied first when another graph shares it. Only a holder can
  // add a sharer, so a count of 1 stays 1; the fence orders the other
  // holders' last reads (released with their count) before the change.
  template <class T>
  static std::vector<T>& unshared(std::shared_ptr<std::vector<T>>& list) {
    if (list.use_count() != 1) list = std::make_shared<std::vector<T>>(*list);
    std::atomic_thread_fence(std::memory_order_acquire);
    return *list;
  }

  std::shared_ptr<std::vector<GraphNode>> nodes_ = std::make_shared<std::vector<GraphNode>>();
  std::shared_ptr<std::vector<Edge>> edges_ = std::make_shared<std::vector<Edge>>();
};

}  // namespace tessaril
