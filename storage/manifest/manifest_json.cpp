// JSON form of manifest bodies, pointers and WAL segment entries (layout in manifest.h).
#include "platform/json/record.h"
#include "platform/json/writer.h"
#include "storage/codec/json_values.h"
#include "storage/manifest/manifest.h"
#include "storage/manifest/schema_json.h"

namespace velkor::storage::manifest {

namespace json = platform::json;
using json::FieldSpec;
using json::Presence;
using json::Reader;
using json::RecordSpec;
using json::Result;
using json::Writer;

namespace {

// The index `f` that `read_record` hands the callback is a position in `kFields`, so the table and
// the switch must keep one order. Since the array form is read by position, that order is part of
// the stored format too: reordering the table would misread entries stored as arrays.
Result<WalSegmentDescriptor> read_wal_segment(Reader& r) {
  static constexpr FieldSpec kFields[] = {{"seq"}, {"path"}, {"last_lsn"}};
  static constexpr RecordSpec kSpec{"struct WalSegmentDescriptor", "struct WalSegmentDescriptor with 3 elements",
                                    kFields};
  WalSegmentDescriptor d;
  auto rec = json::read_record(r, kSpec, [&](Reader& in, size_t f) -> Result<void> {
    switch (f) {
      case 0: return json::assign_to(d.seq, json::read_u64(in));
      case 1: return json::assign_to(d.path, json::read_text(in));
      default: return json::assign_to(d.last_lsn, json::read_u64(in));
    }
  });
  if (!rec) return std::unexpected(rec.error());
  return d;
}

// Reads one whole text: the value, then nothing but whitespace.
template <typename T>
Result<T> read_whole(std::string_view text, Result<T> (*read)(Reader&)) {
  Reader r(text);
  auto v = read(r);
  if (!v) return v;
  // A good value followed by more text is refused as a whole: `{...} x` gives the error from
  // `finish`, and the value already read is dropped.
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return v;
}

// Checks the form alone. Whether the body's version is the one expected is settled by
// `load_current` and `bootstrap`, which compare it after the read.
Result<Manifest> read_manifest(Reader& r) {
  static constexpr FieldSpec kFields[] = {{"version"},
                                          {"epoch"},
                                          {"writer_id"},
                                          {"created_at"},
                                          {"schema"},
                                          {"ssts", Presence::Defaulted},
                                          {"wal_segments", Presence::Defaulted},
                                          {"label_dict", Presence::Defaulted}};
  static constexpr RecordSpec kSpec{"struct Manifest", "struct Manifest with 8 elements", kFields};
  // A defaulted member that is absent never reaches the callback, so the empty list or dictionary
  // set up here is what the caller gets.
  Manifest m;
  auto rec = json::read_record(r, kSpec, [&](Reader& in, size_t f) -> Result<void> {
    switch (f) {
      case 0: return json::assign_to(m.version, json::read_u64(in));
      case 1: return json::assign_to(m.epoch, json::read_u64(in));
      case 2: return json::assign_to(m.writer_id, read_uuid_json(in));
      case 3: return json::assign_to(m.created_at, read_timestamp_json(in));
      case 4: return json::assign_to(m.schema, read_schema_json(in));
      case 5: return json::assign_to(m.ssts, SstDescriptor::read_json_list(in));
      case 6: return json::assign_to(m.wal_segments, json::read_list<WalSegmentDescriptor>(in, read_wal_segment));
      // `default` stands for index 7. A ninth field added to the table without a case of its own
      // would land here and be read as a label dictionary.
      default: return json::assign_to(m.label_dict, read_label_dict_json(in));
    }
  });
  if (!rec) return std::unexpected(rec.error());
  return m;
}

// With K as the body's key, `{"version":5,"epoch":2,"manifest_path":K}` and `[5,2,K]` both read to
// version 5, epoch 2 and path K.
Result<ManifestPointer> read_pointer(Reader& r) {
  static constexpr FieldSpec kFields[] = {{"version"}, {"epoch"}, {"manifest_path"}};
  static constexpr RecordSpec kSpec{"struct ManifestPointer", "struct ManifestPointer with 3 elements", kFields};
  ManifestPointer p;
  auto rec = json::read_record(r, kSpec, [&](Reader& in, size_t f) -> Result<void> {
    switch (f) {
      case 0: return json::assign_to(p.version, json::read_u64(in));
      case 1: return json::assign_to(p.epoch, json::read_u64(in));
      default: return json::assign_to(p.manifest_path, json::read_text(in));
    }
  });
  if (!rec) return std::unexpected(rec.error());
  return p;
}

}  // namespace

// Must write every member that `Manifest`'s equality compares, or the fuzz target's read-back
// aborts. The version is part of the text, so `put_body` calls this again for each version it
// steps over, and checks the size limit on the result.
std::string write_json(const Manifest& m) {
  Writer w;
  w.begin_object();
  w.key("version");
  w.u64(m.version);
  w.key("epoch");
  w.u64(m.epoch);
  w.key("writer_id");
  write_uuid_json(m.writer_id, w);
  w.key("created_at");
  write_timestamp_json(m.created_at, w);
  w.key("schema");
  write_schema_json(m.schema, w);
  // Written even when there are no tables, as `"ssts":[]`; only the reader tolerates absence.
  w.key("ssts");
  w.begin_array();
  for (const auto& sst : m.ssts) sst.write_json(w);
  w.end_array();
  w.key("wal_segments");
  w.begin_array();
  // Segments keep the manifest's order, which list equality depends on after a read-back.
  for (const auto& seg : m.wal_segments) {
    w.begin_object();
    w.key("seq");
    w.u64(seg.seq);
    w.key("path");
    w.string(seg.path);
    w.key("last_lsn");
    w.u64(seg.last_lsn);
    w.end_object();
  }
  w.end_array();
  w.key("label_dict");
  write_label_dict_json(m.label_dict, w);
  w.end_object();
  return w.take();
}

// `settle_failed_swap` compares the pointer it reads back with the one it tried to write, so all
// three members must survive the round trip exactly; otherwise a swap that landed would be
// reported as failed.
std::string write_pointer_json(const ManifestPointer& p) {
  Writer w;
  w.begin_object();
  w.key("version");
  w.u64(p.version);
  w.key("epoch");
  w.u64(p.epoch);
  w.key("manifest_path");
  w.string(p.manifest_path);
  w.end_object();
  return w.take();
}

Result<Manifest> read_json(std::string_view text) { return read_whole<Manifest>(text, read_manifest); }

// The path comes back as stored; `load_current` is what refuses a key outside the namespace's
// root.
Result<ManifestPointer> read_pointer_json(std::string_view text) {
  return read_whole<ManifestPointer>(text, read_pointer);
}

}  // namespace velkor::storage::manifest
