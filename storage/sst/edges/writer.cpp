// EdgeSstWriter: the edges of one type in one direction, sorted by (key, partner), become one
// edge table in a single pass.
//
// Each key's partners are held only until the next key starts, then written as one partner block:
// split ids when that is smaller and the key's degree is modest, dense 16-byte ids otherwise (a
// degree past the split threshold also sets the header's high-degree flag). Per-edge LSNs,
// tombstone bits and property texts are appended as the edges pass; each property stream encodes
// its texts 1024 at a time, so the strings of a large table are never all held at once. `finish`
// lays out the sections (keys, offsets at the narrowest width that holds the partners' length,
// partners, LSNs, optional tombstones, fence index and property streams) and closes with a footer
// whose hash covers the section table and the fixed tail, so a reader can trust the layout before
// touching any section. Out-of-order input is refused rather than sorted: the flush hands over
// sorted records, and a table written out of order would silently break every lookup.
#include "storage/sst/edges/writer.h"

#include <bit>
#include <cmath>

#include <xxhash.h>

#include "storage/sst/edges/encoding.h"
#include "storage/sst/edges/fence_index.h"
#include "storage/sst/edges/format.h"
#include "storage/sst/errors.h"

namespace velkor::storage {

namespace enc = edges::encoding;
namespace fmt_ = edges::format;
using edges::format::SectionKind;

namespace {

uint64_t distinct_keys(std::span<const EdgeSstRecord> records) {
  uint64_t x = 1;
  for (size_t i = 1; i < records.size(); ++i) x += records[i].key != records[i - 1].key;
  return x;
}

}  // namespace

EdgeSstWriter::EdgeSstWriter(std::string_view edge_type, const core::EdgeTypeDef* def, uint64_t x, SstKind direction)
    : edge_type_(edge_type),
      src_label_(def ? def->src_label : "_"),
      dst_label_(def ? def->dst_label : "_"),
      split_threshold_(std::max<uint64_t>(kMinSplitThreshold, 4 * static_cast<uint64_t>(std::sqrt(static_cast<double>(x))))),
      direction_(direction),
      bloom_(BloomFilter::for_keys(x)),
      overflow_(fmt_::kOverflowStream) {
  if (def) {
    for (const auto& p : def->properties) {
      declared_.push_back(p.name());
      streams_.emplace_back(p.name());
    }
  }
}

void EdgeSstWriter::reserve(uint64_t keys, size_t edges) {
  keys_.reserve(16 * keys);
  key_list_.reserve(keys);
  offsets_.reserve(keys + 1);
  lsns_.reserve(8 * edges);
  tombstones_.reserve(edges / 8 + 1);
}

std::expected<EdgeSstOutput, StorageError> EdgeSstWriter::write(std::string_view edge_type,
                                                                const core::EdgeTypeDef* def,
                                                                std::span<const EdgeSstRecord> records,
                                                                SstKind direction) {
  const uint64_t keys = distinct_keys(records);
  EdgeSstWriter w(edge_type, def, keys, direction);
  w.reserve(keys, records.size());
  for (const auto& r : records) {
    if (auto ok = w.add(r, r.key, r.partner); !ok) return std::unexpected(ok.error());
  }
  w.finish_key();
  return w.finish();
}

std::expected<EdgeSstOutput, StorageError> EdgeSstWriter::write_inverse(std::string_view edge_type,
                                                                        const core::EdgeTypeDef* def,
                                                                        std::span<const EdgeSstRecord> forward,
                                                                        std::span<const size_t> order) {
  if (order.size() != forward.size()) return std::unexpected(sst_errors::edge_inverse_order_mismatch());
  uint64_t keys = 1;
  for (size_t i = 0; i < order.size(); ++i) {
    if (order[i] >= forward.size()) return std::unexpected(sst_errors::edge_inverse_order_mismatch());
    if (i > 0) keys += forward[order[i]].partner != forward[order[i - 1]].partner;
  }
  EdgeSstWriter w(edge_type, def, keys, SstKind::EdgesInv);
  w.reserve(keys, order.size());
  for (size_t i : order) {
    const EdgeSstRecord& r = forward[i];
    if (auto ok = w.add(r, r.partner, r.key); !ok) return std::unexpected(ok.error());
  }
  w.finish_key();
  return w.finish();
}

std::expected<void, StorageError> EdgeSstWriter::add(const EdgeSstRecord& r, core::NodeId key, core::NodeId partner) {
  if (r.properties.size() != declared_.size()) {
    return std::unexpected(sst_errors::edge_record_property_count(r.properties.size(), declared_.size(), edge_type_));
  }
  bool start = !current_key_;
  if (current_key_) {
    if (key < *current_key_) return std::unexpected(sst_errors::edge_keys_unsorted());
    if (key == *current_key_) {
      if (!(current_partners_.back() < partner)) return std::unexpected(sst_errors::edge_partners_unsorted());
    } else {
      finish_key();
      start = true;
    }
  }
  if (start) {
    current_key_ = key;
    current_partners_.clear();
    bloom_.insert(key.bytes());
  }
  current_partners_.push_back(partner);
  fmt_::append_le(lsns_, r.lsn, 8);
  if (edge_count_ % 8 == 0) tombstones_.push_back(0);
  if (r.tombstone) {
    tombstones_[edge_count_ >> 3] |= static_cast<uint8_t>(1u << (edge_count_ & 7));
    ++tombstone_count_;
  }
  min_lsn_ = std::min(min_lsn_, r.lsn);
  max_lsn_ = std::max(max_lsn_, r.lsn);
  ++edge_count_;
  auto text = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
    if (!s) return std::nullopt;
    return std::string_view(*s);
  };
  if (auto ok = overflow_.push(text(r.overflow_json)); !ok) return ok;
  for (size_t i = 0; i < streams_.size(); ++i) {
    if (auto ok = streams_[i].push(text(r.properties[i])); !ok) return ok;
  }
  return {};
}

void EdgeSstWriter::finish_key() {
  if (!current_key_) return;
  uint64_t n = current_partners_.size();
  offsets_.push_back(partners_.size());
  auto tag = enc::PartnerBlockTag::Dense;
  if (n <= split_threshold_ && enc::split_ids_size(current_partners_) < 16 * n) tag = enc::PartnerBlockTag::Split;
  enc::write_partner_block(partners_, current_partners_, tag);

  if (n > split_threshold_) high_degree_ = true;
  histogram_.add_key(n);

  keys_.insert(keys_.end(), current_key_->bytes().begin(), current_key_->bytes().end());
  key_list_.push_back(*current_key_);
  ++key_count_;
  if (!min_key_) min_key_ = *current_key_;
  max_key_ = *current_key_;
  current_partners_.clear();
  current_key_.reset();
}

std::expected<EdgeSstOutput, StorageError> EdgeSstWriter::finish() {
  uint64_t partners_len = partners_.size();
  offsets_.push_back(partners_len);
  auto width = enc::width_for(partners_len);
  if (!width) return std::unexpected(sst_errors::offset_exceeds_w48(partners_len));
  std::vector<uint8_t> offsets_body;
  offsets_body.reserve(offsets_.size() * enc::entry_size(*width));
  for (uint64_t v : offsets_) enc::write_offset(offsets_body, v, *width);
  std::vector<uint64_t>().swap(offsets_);

  std::optional<std::vector<uint8_t>> fence_body;
  if (key_count_ > edges::FenceIndex::kThreshold) fence_body = edges::FenceIndex::build(key_list_).encode();
  std::vector<core::NodeId>().swap(key_list_);

  std::optional<edges::EncodedStream> overflow;
  if (auto s = overflow_.finish(compress_); !s) {
    return std::unexpected(s.error());
  } else {
    overflow = std::move(*s);
  }
  std::vector<std::pair<std::string, edges::EncodedStream>> declared;
  for (auto& sw : streams_) {
    auto s = sw.finish(compress_);
    if (!s) return std::unexpected(s.error());
    if (*s) declared.emplace_back(sw.name(), std::move(**s));
  }

  fmt_::EdgeSstHeader header;
  if (overflow || !declared.empty()) header.flags |= fmt_::kFlagPropertyStreams;
  if (tombstone_count_ > 0) header.flags |= fmt_::kFlagTombstones;
  if (high_degree_) header.flags |= fmt_::kFlagHighDegree;
  if (direction_ == SstKind::EdgesInv) header.flags |= fmt_::kFlagInverse;
  header.edge_type_digest = fmt_::name_digest(edge_type_);
  header.src_label_digest = fmt_::name_digest(src_label_);
  header.dst_label_digest = fmt_::name_digest(dst_label_);

  std::vector<uint8_t> out;
  // Every section is appended once: the body's size is known but for the footer.
  size_t body_bytes = keys_.size() + offsets_body.size() + partners_.size() + lsns_.size() + tombstones_.size() +
                      (fence_body ? fence_body->size() : 0) + (overflow ? overflow->bytes.size() : 0);
  for (const auto& [name, stream] : declared) body_bytes += stream.bytes.size();
  out.reserve(body_bytes + 4096);
  header.encode(out);
  std::vector<fmt_::SectionEntry> sections;
  // Each section's buffer is freed once copied into the table, so the sections and the table
  // are not all held at once.
  auto append = [&](SectionKind kind, std::string name, uint8_t codec, std::vector<uint8_t>& body) {
    sections.push_back(fmt_::SectionEntry::append(kind, std::move(name), codec, body, out));
    std::vector<uint8_t>().swap(body);
  };
  append(SectionKind::Keys, "", fmt_::kCodecRaw, keys_);
  append(SectionKind::Offsets, "", fmt_::kCodecRaw, offsets_body);
  append(SectionKind::Partners, "", fmt_::kCodecRaw, partners_);
  append(SectionKind::Lsns, "", fmt_::kCodecRaw, lsns_);
  if (tombstone_count_ > 0) append(SectionKind::Tombstones, "", fmt_::kCodecRaw, tombstones_);
  if (fence_body) append(SectionKind::FenceIndex, "", fmt_::kCodecRaw, *fence_body);
  if (overflow) append(SectionKind::PropertyStream, std::string(fmt_::kOverflowStream), overflow->codec, overflow->bytes);
  for (auto& [name, s] : declared) append(SectionKind::PropertyStream, name, s.codec, s.bytes);

  uint64_t footer_start = out.size();
  for (const auto& e : sections) {
    if (auto ok = e.encode(out); !ok) return std::unexpected(ok.error());
  }
  fmt_::FixedTail tail;
  tail.section_count = static_cast<uint32_t>(sections.size());
  tail.key_count = key_count_;
  tail.edge_count = edge_count_;
  tail.offsets_bits = enc::offsets_bits(*width);
  tail.min_key = min_key_.value_or(core::NodeId{});
  tail.max_key = max_key_.value_or(core::NodeId{});
  tail.min_lsn = edge_count_ == 0 ? 0 : min_lsn_;
  tail.max_lsn = max_lsn_;
  tail.encode(out);
  fmt_::append_le(out, XXH3_64bits(out.data() + footer_start, out.size() - footer_start), 8);
  uint64_t footer_len = out.size() + 4 + 8 - footer_start;
  fmt_::append_le(out, footer_len, 4);
  out.insert(out.end(), fmt_::kFooterMagic.begin(), fmt_::kFooterMagic.end());

  EdgeSstOutput o;
  o.key_count = key_count_;
  o.edge_count = edge_count_;
  o.tombstone_count = tombstone_count_;
  o.min_key = tail.min_key;
  o.max_key = tail.max_key;
  o.min_lsn = tail.min_lsn;
  o.max_lsn = tail.max_lsn;
  o.degree_histogram = histogram_;
  o.inverse = direction_ == SstKind::EdgesInv;
  if (out.size() >= BloomFilter::kMinTableBytes) o.bloom = std::move(bloom_);
  o.bytes = platform::Bytes(std::move(out));
  return o;
}

}  // namespace velkor::storage
