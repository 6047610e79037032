// Graph nodes and the build graph.
#pragma once

#include <cstdint>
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
class BuildGraph {
 public:
  // Appends a node with the next id and empty metadata; returns the id.
  std::uint64_t add_node(std::string name, ModelConfig config) {
    std::uint64_t id = nodes_.size() + 1;
    nodes_.push_back(GraphNode{id, std::move(name), std::move(config), MetadataMap()});
    return id;
  }
  void add_edge(std::uint64_t from_id, std::uint64_t to_id) { edges_.push_back(Edge{from_id, to_id}); }

  const std::vector<GraphNode>& nodes() const { return nodes_; }
  const std::vector<Edge>& edges() const { return edges_; }

 private:
  std::vector<GraphNode> nodes_;
  std::vector<Edge> edges_;
};

}  // namespace tessaril
