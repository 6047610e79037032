// GraphNode and BuildGraph.
#include "graph/graph.hpp"

#include "hash/stable_hash.hpp"
#include "python/classes.hpp"
#include "python/config/conversion.hpp"
#include "python/frame/glue.hpp"

namespace tessaril::py {

namespace {

// --- GraphNode ---------------------------------------------------------------

constexpr const char* kNodeDoc =
    "GraphNode(id, name, config)\n--\n\n"
    "A node in the build graph representing a model component.\n"
    "\n"
    "A node holds:\n"
    "- id: its NodeId;\n"
    "- name: a human-readable component name;\n"
    "- config: its own copy of a ModelConfig;\n"
    "- metadata: free-form values that never enter the graph's hash.\n"
    "\n"
    "Example:\n"
    "    >>> node = GraphNode(NodeId(1), \"encoder\", ModelConfig(\"encoder\", \"1.0.0\"))\n"
    "    >>> node = node.with_metadata(\"owner\", \"research\")\n";

// The text before "--" is the call signature that the interpreter splits off for introspection;
// the rest becomes the visible docstring. The summary tells callers that the receiver changes too,
// which `with_metadata` does on purpose, so the two have to be kept in step.
constexpr const char* kWithMetadataDoc =
    "with_metadata(key, value)\n--\n\n"
    "Add metadata to this node.\n"
    "\n"
    "The entry is set on this node, and a new node copied from it is returned.\n"
    "\n"
    "Args:\n"
    "    key: Metadata key.\n"
    "    value: Any JSON-like value.\n"
    "\n"
    "Returns:\n"
    "    GraphNode: A copy holding the entry.\n";

// The order here fixes the indices that `construct_node` reads: `a[0]` is the id, `a[1]` the name
// and `a[2]` the config. The count in the description below has to match the length of this table.
constexpr const char* kNodeNew[] = {"id", "name", "config"};
constexpr ArgumentDescription kNodeNewArgs{"GraphNode", "__new__", kNodeNew, 3};
constexpr const char* kKeyValue[] = {"key", "value"};
constexpr ArgumentDescription kWithMetadataArgs{"GraphNode", "with_metadata", kKeyValue, 2};

// Reads the arguments in the order they are declared, so when several are wrong the first one is
// reported. No metadata can be passed in: a node starts with an empty map, and entries arrive
// through `with_metadata`.
GraphNode construct_node(const Arguments& a) {
  std::uint64_t id = extract_copy<NodeIdClass>(a[0], "id");
  // Copies the text into a string of the node's own, so the node does not depend on the Python
  // argument after the call.
  std::string name(extract_text(a[1], "name"));
  ModelConfig config = extract_copy<ModelConfigClass>(a[2], "config");
  return GraphNode{id, std::move(name), std::move(config), MetadataMap()};
}

// Wraps the number in a new NodeId on each read. Two reads of `node.id` therefore give different
// objects that compare equal, so callers should use `==` and not `is`.
PyObject* node_id(const GraphNode& n) { return create_object<NodeIdClass>(n.id); }
PyObject* node_name(const GraphNode& n) { return new_str(n.name); }
// `create_object` takes its value by value, so the node's config is copied here and the Python
// object returned does not alias the one inside the node.
PyObject* node_config(const GraphNode& n) { return create_object<ModelConfigClass>(n.config); }

// Builds a new dict from the map on each read. Changing that dict leaves the node as it is;
// entries are set through `with_metadata`.
PyObject* node_metadata(const GraphNode& n) {
  try {
    return metadata_to_dict(n.metadata);
  } catch (ConversionError& e) {
    // Turns a conversion failure into a Python ValueError and keeps the converter's text after the
    // prefix.
    throw PyError(PyExc_ValueError, "Failed to convert metadata: " + e.text);
  }
}

// Sets the entry on the receiver and on the copy it returns. An existing key is overwritten: on a
// node with {"a": 1}, `with_metadata("a", 2)` leaves both nodes with {"a": 2}. Both arguments are
// converted before either node is touched, so a value that cannot be converted changes nothing.
PyObject* with_metadata(GraphNode& n, const Arguments& a) {
  std::string key(extract_text(a[0], "key"));
  JsonValue value = convert_value(a[1]);
  // The result first, so that a failure (out of memory) leaves the receiver
  // as it was; the receiver's own insertion cannot fail half-way.
  GraphNode updated = n;
  // Key and value are copied here because the receiver still needs them; its own insertion below
  // is their last use and may move them.
  updated.metadata.insert_or_assign(key, value);
  // The Ref owns the new object until the end, so an exception from the insertion below would
  // release it instead of leaking it.
  Ref result = Ref::steal(create_object<GraphNodeClass>(std::move(updated)));
  n.metadata.insert_or_assign(std::move(key), std::move(value));
  return result.release();
}

// Shows the config by its name alone and leaves the metadata out. A node with id 1, name "encoder"
// and a config named "encoder" gives `GraphNode(id=1, name='encoder', config=encoder)`.
PyObject* node_repr(const GraphNode& n) {
  return new_str("GraphNode(id=" + std::to_string(n.id) + ", name='" + n.name + "', config=" + std::string(n.config.name()) +
                 ")");
}

// --- BuildGraph --------------------------------------------------------------

constexpr const char* kGraphDoc =
    "BuildGraph()\n--\n\n"
    "Directed acyclic graph representing model architecture.\n"
    "\n"
    "A graph stores model components as nodes, in the order they were added, and\n"
    "directed edges between node identifiers. Node identifiers are assigned by\n"
    "position: 1, 2, 3, ...\n"
    "\n"
    "Its stable hash is the SHA-256 of the nodes' identifiers, names and\n"
    "canonical configuration texts and of the edges, in order.\n"
    "\n"
    "Why deterministic hashing matters:\n"
    "- the same graph content always gives the same hash, on every platform;\n"
    "- builds can be compared, cached and audited by their hash;\n"
    "- any change to a node, a parameter or an edge changes the hash.\n"
    "\n"
    "Example:\n"
    "    >>> graph = BuildGraph()\n"
    "    >>> a = graph.add_node(\"encoder\", ModelConfig(\"encoder\", \"1.0.0\"))\n"
    "    >>> b = graph.add_node(\"decoder\", ModelConfig(\"decoder\", \"1.0.0\"))\n"
    "    >>> graph.add_edge(a, b)\n"
    "    >>> len(graph.stable_hash())\n"
    "    64\n"
    "\n"
    "Attributes:\n"
    "    nodes (list[GraphNode]): All nodes in the graph.\n"
    "    edges (list[tuple[NodeId, NodeId]]): All edges as (source, target) pairs.\n";

constexpr const char* kAddNodeDoc =
    "add_node(name, config)\n--\n\n"
    "Add a node to the graph.\n"
    "\n"
    "Args:\n"
    "    name: Component name.\n"
    "    config: The component's configuration; the graph keeps its own copy.\n"
    "\n"
    "Returns:\n"
    "    NodeId: The new node's identifier.\n"
    "\n"
    "Example:\n"
    "    >>> encoder = graph.add_node(\"encoder\", config)\n";

constexpr const char* kAddEdgeDoc =
    "add_edge(from_id, to_id)\n--\n\n"
    "Add a directed edge between nodes.\n"
    "\n"
    "The identifiers are not checked: an edge may name any identifier.\n"
    "\n"
    "Args:\n"
    "    from_id: Source node.\n"
    "    to_id: Target node.\n"
    "\n"
    "Example:\n"
    "    >>> graph.add_edge(encoder, decoder)\n";

// The example also pins down the hash format: e3b0c442 is how the SHA-256 of empty input begins,
// so an empty graph must feed no bytes to the hash. Adding a header or a node count to the hashed
// data would change this value and every stored hash.
constexpr const char* kStableHashDoc =
    "stable_hash($self)\n--\n\n"
    "Compute deterministic SHA-256 hash of the graph.\n"
    "\n"
    "The hash depends only on the graph's content and order, never on the\n"
    "process or platform.\n"
    "\n"
    "Returns:\n"
    "    str: 64 lowercase hexadecimal characters.\n"
    "\n"
    "Example:\n"
    "    >>> BuildGraph().stable_hash()[:8]\n"
    "    'e3b0c442'\n";

// No parameters: the empty name table goes with a count of 0, and `construct_graph` ignores its
// arguments for that reason.
constexpr ArgumentDescription kGraphNewArgs{"BuildGraph", "__new__", {}, 0};
constexpr const char* kAddNode[] = {"name", "config"};
constexpr ArgumentDescription kAddNodeArgs{"BuildGraph", "add_node", kAddNode, 2};
constexpr const char* kAddEdge[] = {"from_id", "to_id"};
constexpr ArgumentDescription kAddEdgeArgs{"BuildGraph", "add_edge", kAddEdge, 2};

BuildGraph construct_graph(const Arguments&) { return {}; }

// The identifier returned is worked out here as the current node count plus one, not taken from
// the graph's own `add_node`. The first node gets 1, and a graph with three nodes gives 4. This
// has to agree with the number the graph stores in the node, and it relies on nodes not being
// removed, since a lower count would give out a number already in use.
PyObject* add_node(BuildGraph& g, const Arguments& a) {
  std::string name(extract_text(a[0], "name"));
  // The borrow lasts until the function returns, so the config can be read in place and handed to
  // the graph without an extra copy here. It cannot clash with the exclusive access to the graph,
  // which is an object of another class.
  Shared<ModelConfigClass> config = borrow_argument<ModelConfigClass>(a[1], "config");
  // The identifier object first: a failure to make it leaves the graph as it was.
  Ref id = Ref::steal(create_object<NodeIdClass>(g.nodes().size() + 1));
  // Comes after the steps that can fail on bad arguments, so a wrong name or config adds no node.
  g.add_node(std::move(name), *config);
  return id.release();
}

// Both identifiers are extracted before the graph changes, so a bad `to_id` does not leave half an
// edge. Neither is looked up among the nodes: on an empty graph, an edge from 1 to 2 is accepted.
PyObject* add_edge(BuildGraph& g, const Arguments& a) {
  std::uint64_t from = extract_copy<NodeIdClass>(a[0], "from_id");
  std::uint64_t to = extract_copy<NodeIdClass>(a[1], "to_id");
  g.add_edge(from, to);
  return new_none();
}

// The list holds copies of the nodes, so `graph.nodes[0].with_metadata("k", 1)` changes the listed
// copy and not the node in the graph. Each read copies all nodes again; callers that loop should
// keep the list.
PyObject* graph_nodes(const BuildGraph& g) {
  std::vector<GraphNode> copies = g.nodes();
  // `new_object_list` moves the elements out of the vector it is given. That is why it gets the
  // local copy, which is not used afterwards, and not the graph's own vector.
  return new_object_list<GraphNodeClass>(copies);
}

// Works from a copy of the edges and makes two new NodeId objects per edge, so an identifier
// shared by several edges appears as separate but equal objects.
PyObject* graph_edges(const BuildGraph& g) {
  std::vector<Edge> copies = g.edges();
  return new_list(copies.size(), [&](std::size_t i) {
    Ref from = Ref::steal(create_object<NodeIdClass>(copies[i].from_id));
    Ref to = Ref::steal(create_object<NodeIdClass>(copies[i].to_id));
    // PyTuple_Pack takes references of its own to both items. `from` and `to` then drop theirs at
    // the end of the callback, on success and on failure alike.
    PyObject* pair = PyTuple_Pack(2, from.get(), to.get());
    if (!pair) throw PyError::fetch();
    return pair;
  });
}

PyObject* node_count(const BuildGraph& g) { return new_u64(g.nodes().size()); }
PyObject* edge_count(const BuildGraph& g) { return new_u64(g.edges().size()); }
// Nothing is cached at this level: each call hashes the graph as it stands, so the result follows
// later additions.
PyObject* graph_stable_hash(const BuildGraph& g) { return new_str(stable_hash(g)); }
Py_ssize_t graph_len(const BuildGraph& g) { return static_cast<Py_ssize_t>(g.nodes().size()); }
// Looks at nodes alone, in agreement with `graph_len`. Since edges may name any identifier, a
// graph can hold edges and still be false.
int graph_bool(const BuildGraph& g) { return g.nodes().empty() ? 0 : 1; }

// Computes the full hash to show its first 8 characters, so printing a large graph costs as much
// as hashing it. An empty graph prints as `BuildGraph(nodes=0, edges=0, hash='e3b0c442')`.
PyObject* graph_repr(const BuildGraph& g) {
  return new_str("BuildGraph(nodes=" + std::to_string(g.nodes().size()) + ", edges=" +
                 std::to_string(g.edges().size()) + ", hash='" + stable_hash(g).substr(0, 8) + "')");
}

}  // namespace

// The static local is built on the first call and lives as long as the process, as
// ClassDefinition's tables must. `with_metadata` asks for exclusive access because it writes to
// the receiver; the getters take the node as const.
const ClassDefinition& GraphNodeClass::definition() {
  static const ClassDefinition def{
      .name = "GraphNode",
      .doc = kNodeDoc,
      .methods = {method<GraphNodeClass, Access::Exclusive, kWithMetadataArgs, with_metadata>(kWithMetadataDoc)},
      .getters =
          {
              getter<GraphNodeClass, node_id>("id", "Node identifier."),
              getter<GraphNodeClass, node_name>("name", "Human-readable component name."),
              getter<GraphNodeClass, node_config>("config", "Model configuration for this component."),
              getter<GraphNodeClass, node_metadata>("metadata", "Custom metadata as a dictionary."),
          },
      .slots =
          {
              constructor<GraphNodeClass, kNodeNewArgs, construct_node>(),
              object_slot<Py_tp_repr, GraphNodeClass, node_repr>(),
          },
      .attributes = {},
  };
  return def;
}

// A method that changes the graph has to be declared with Access::Exclusive, as `add_node` and
// `add_edge` are. The functions behind the other entries take the graph as const.
const ClassDefinition& BuildGraphClass::definition() {
  static const ClassDefinition def{
      .name = "BuildGraph",
      .doc = kGraphDoc,
      .methods =
          {
              method<BuildGraphClass, Access::Exclusive, kAddNodeArgs, add_node>(kAddNodeDoc),
              method<BuildGraphClass, Access::Exclusive, kAddEdgeArgs, add_edge>(kAddEdgeDoc),
              method_noargs<BuildGraphClass, node_count>("node_count",
                                                         "node_count($self)\n--\n\nNumber of nodes in the graph."),
              method_noargs<BuildGraphClass, edge_count>("edge_count",
                                                         "edge_count($self)\n--\n\nNumber of edges in the graph."),
              method_noargs<BuildGraphClass, graph_stable_hash>("stable_hash", kStableHashDoc),
          },
      .getters =
          {
              getter<BuildGraphClass, graph_nodes>("nodes", "All nodes in the graph."),
              getter<BuildGraphClass, graph_edges>("edges", "All edges as (source, target) pairs."),
          },
      .slots =
          {
              constructor<BuildGraphClass, kGraphNewArgs, construct_graph>(),
              object_slot<Py_tp_repr, BuildGraphClass, graph_repr>(),
              len_slot<BuildGraphClass, graph_len>(),
              bool_slot<BuildGraphClass, graph_bool>(),
          },
      .attributes = {},
  };
  return def;
}

}  // namespace tessaril::py
