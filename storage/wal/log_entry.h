// MemKey and WalEntry: what one mutation is about, and one logged mutation.
//
// Binary form of a WalEntry (the payload of one WAL record; stored, never renumber), written by
// the compact serialiser: every integer little-endian at its full width, no padding.
//
//   key    MemKey::Node  u32 0, u64 16, 16 id bytes                         (28 bytes)
//          MemKey::Edge  u32 1, u64 L, L bytes of edge_type (UTF-8),
//                        u64 16, 16 src bytes, u64 16, 16 dst bytes         (60 + L bytes)
//   value  Put           u32 0, u64 N, N bytes of the write record JSON     (12 + N bytes)
//          Tombstone     u32 1                                              (4 bytes)
//   lsn    u64
//
// A node put of an N-byte record is 48 + N bytes, a node tombstone 40. A reader fails when the
// input ends inside a field, on an unknown variant index, on an id length other than 16 and on
// an edge type that is not UTF-8; bytes after the last field are not examined.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "core/node_id.h"
#include "platform/bytes/bytes.h"
#include "storage/codec/compact_binary.h"

namespace velkor::storage {

// The key of a mutation. Order: every node key before every edge key; node keys by id (16
// unsigned bytes); edge keys by edge type (unsigned bytes, a proper prefix first), then source,
// then destination. So the edges of one type form one run, and inside it the edges of one source
// in destination order.
class MemKey {
 public:
  struct Node {
    core::NodeId id;
    friend auto operator<=>(const Node&, const Node&) = default;
  };
  struct Edge {
    std::string edge_type;
    core::NodeId src;
    core::NodeId dst;
    friend auto operator<=>(const Edge&, const Edge&) = default;
  };

  MemKey(Node n) : v_(std::move(n)) {}
  MemKey(Edge e) : v_(std::move(e)) {}
  static MemKey node(core::NodeId id) { return Node{id}; }
  static MemKey edge(std::string edge_type, core::NodeId src, core::NodeId dst) {
    return Edge{std::move(edge_type), src, dst};
  }

  bool is_node() const { return v_.index() == 0; }
  bool is_edge() const { return v_.index() == 1; }
  const Node* as_node() const { return std::get_if<Node>(&v_); }
  const Edge* as_edge() const { return std::get_if<Edge>(&v_); }

  // std::string orders by char_traits<char>, which compares as unsigned bytes.
  friend auto operator<=>(const MemKey&, const MemKey&) = default;
  friend bool operator==(const MemKey&, const MemKey&) = default;

  // Bytes this key takes in the compact form.
  size_t encoded_size() const;
  void encode(compact::Writer& w) const;
  static compact::Reader::Result<MemKey> decode(compact::Reader& r);

  std::string debug_string() const;

 private:
  std::variant<Node, Edge> v_;
};

// One logged mutation. `value` holds the write record JSON of a put; absent for a tombstone.
struct WalEntry {
  MemKey key;
  std::optional<platform::Bytes> value;
  uint64_t lsn = 0;
};

// Put (index 0) with its record bytes, or Tombstone (index 1).
size_t encoded_value_size(const std::optional<platform::Bytes>& value);
void encode_value(compact::Writer& w, const std::optional<platform::Bytes>& value);
// A decoded Put shares `input`'s buffer.
compact::Reader::Result<std::optional<platform::Bytes>> decode_value(compact::Reader& r,
                                                                     const platform::Bytes& input);

size_t encoded_size(const WalEntry& entry);
size_t encoded_size(const MemKey& key, const std::optional<platform::Bytes>& value);
// Into a buffer of exactly the encoded size. Cannot fail.
platform::Bytes encode_wal_entry(const WalEntry& entry);
// Writes the same bytes for the entry (`key`, `value`, `lsn`) into `out`, which holds exactly
// encoded_size(key, value) bytes.
void write_wal_entry(std::span<uint8_t> out, const MemKey& key, const std::optional<platform::Bytes>& value,
                     uint64_t lsn);
// The serialiser's description of the first fault on failure. A put's record bytes share
// `payload`'s buffer.
std::expected<WalEntry, std::string> decode_wal_entry(const platform::Bytes& payload);

}  // namespace velkor::storage
