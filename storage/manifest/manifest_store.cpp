// The manifest store's operations: load, bootstrap, claim and publish. They are written around
// the two store primitives that every back end offers (create-only put and a conditional update
// of the pointer), so the protocol holds on S3, GCS, Azure and a local directory alike. Every
// read of the pointer or a body goes through the size check, and a pointer is believed only when
// the body it names lies under this namespace's root. Retries are bounded: a writer that keeps
// losing races, or meets too many orphan bodies in a row, gives up with an error instead of
// spinning.
#include "storage/manifest/manifest_store.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "platform/objstore/key.h"
#include "storage/namespace/bounded_get.h"

namespace velkor::storage::manifest {

namespace objstore = platform::objstore;
using Kind = objstore::ObjectStoreError::Kind;

namespace {

// A claim retries at once after a lost race; this many consecutive losses at one loaded
// pointer version give up.
constexpr uint64_t kClaimLossLimit = 7;

// How many consecutive unreferenced bodies a publication steps over before giving up. Each one
// is the trace of a writer that stopped between its body and its pointer swap.
constexpr uint64_t kOrphanSkipLimit = 1000;

LoadedManifest make_loaded(ManifestPointer pointer, Manifest manifest, objstore::PutResult tags) {
  auto index = std::make_shared<const SstIndex>(SstIndex::build(manifest.ssts));
  return {std::move(pointer), std::move(manifest), std::move(tags.e_tag), std::move(tags.version), std::move(index)};
}

bool is_kind(const objstore::ObjectStoreError& e, Kind kind) { return e.kind == kind; }

// Reads and parses the body at `key`.
StoreResult<Manifest> read_body(const StoreContext& ctx, std::string_view key) {
  auto got = get_at_most(*ctx.store, key, kMaxBodyBytes);
  if (!got) return std::unexpected(std::move(got.error()));
  auto m = read_json(got->bytes.view());
  if (!m) return std::unexpected(StorageError(std::move(m.error())));
  return std::move(*m);
}

// The key of the highest-numbered manifest body above version 0, if any. Keys that are not a
// body's (the pointer, anything else under the folder) are passed over.
StoreResult<std::optional<std::string>> latest_body_above_zero(const StoreContext& ctx) {
  const std::string folder = ctx.paths.manifest_dir();
  auto listed = ctx.store->list(folder);
  if (!listed) return std::unexpected(StorageError(std::move(listed.error())));
  std::optional<std::string> latest;
  uint64_t latest_version = 0;
  for (const auto& meta : *listed) {
    // "v" + 16 hex digits + ".json": the round trip through the key builder refuses any other
    // name, and any other spelling of a number.
    const std::string_view name = std::string_view(meta.key).substr(std::min(folder.size(), meta.key.size()));
    if (name.size() < 17 || name[0] != 'v') continue;
    uint64_t version = 0;
    (void)std::from_chars(name.data() + 1, name.data() + 17, version, 16);
    if (version <= latest_version || ctx.paths.manifest_body(version) != meta.key) continue;
    latest_version = version;
    latest = meta.key;
  }
  return latest;
}

}  // namespace

StoreResult<objstore::PutResult> put_create(const StoreContext& ctx, std::string_view key, std::string_view bytes) {
  auto put = ctx.store->put(key, platform::Bytes::copy_of(bytes), objstore::PutOptions::create());
  if (!put) return std::unexpected(StorageError(std::move(put.error())));
  return std::move(*put);
}

StoreResult<LoadedManifest> load_current(const StoreContext& ctx) {
  const std::string pointer_key = ctx.paths.manifest_pointer();
  auto got = get_at_most(*ctx.store, pointer_key, kMaxPointerBytes);
  if (!got) return std::unexpected(std::move(got.error()));
  auto pointer = read_pointer_json(got->bytes.view());
  if (!pointer) return std::unexpected(StorageError(std::move(pointer.error())));
  auto body_key = objstore::key_from_text(pointer->manifest_path);
  if (!body_key) return std::unexpected(StorageError(std::move(body_key.error())));
  // The pointer holds a full key: one naming another namespace's body would make that
  // namespace's data read as ours.
  if (const std::string root = ctx.paths.root(); !body_key->starts_with(root + "/")) {
    return std::unexpected(manifest_errors::pointer_outside_root(pointer_key, *body_key, root));
  }
  auto body = read_body(ctx, *body_key);
  if (!body) return std::unexpected(std::move(body.error()));
  if (body->version != pointer->version) {
    return std::unexpected(manifest_errors::version_mismatch(*body_key, body->version, pointer->version));
  }
  return make_loaded(std::move(*pointer), std::move(*body), {got->meta.e_tag, got->meta.version});
}

StoreResult<LoadedManifest> bootstrap(const StoreContext& ctx, const platform::text::UuidBytes& writer_id) {
  const std::string body_key = ctx.paths.manifest_body(0);
  const std::string ptr_key = ctx.paths.manifest_pointer();

  // Bodies above version 0 mean the namespace held data: a missing pointer there is a lost
  // object, not a namespace never opened. Looked for before anything is written, so that a
  // refusal leaves the store as it was (body 0 may be gone as well).
  auto later = latest_body_above_zero(ctx);
  if (!later) return std::unexpected(std::move(later.error()));
  if (*later) {
    // A bootstrap and a claim by another client can have landed since our pointer read: with a
    // pointer now, the namespace is simply bootstrapped already.
    auto head = ctx.store->head(ptr_key);
    if (head) return std::unexpected(manifest_errors::already_bootstrapped(ctx.paths.namespace_, **later));
    if (head.error().kind != Kind::NotFound) return std::unexpected(StorageError(std::move(head.error())));
    return std::unexpected(manifest_errors::pointer_missing(ctx.paths.namespace_, ptr_key, **later));
  }

  Manifest first;
  first.writer_id = writer_id;
  first.created_at = platform::text::UtcTimestamp::now();
  auto body = put_create(ctx, body_key, write_json(first));
  if (!body) {
    const auto* e = body.error().get_if<objstore::ObjectStoreError>();
    if (!e || !is_kind(*e, Kind::AlreadyExists)) return std::unexpected(std::move(body.error()));
    // A version-0 body exists. With a pointer the namespace is bootstrapped; without one the
    // body is what an interrupted bootstrap left, and is adopted below (refusing would leave
    // the namespace unopenable for good).
    auto head = ctx.store->head(ptr_key);
    if (head || head.error().kind != Kind::NotFound) {
      if (!head) return std::unexpected(StorageError(std::move(head.error())));
      return std::unexpected(manifest_errors::already_bootstrapped(ctx.paths.namespace_, body_key));
    }
    auto existing = read_body(ctx, body_key);
    if (!existing) return std::unexpected(std::move(existing.error()));
    if (existing->version != 0) {
      return std::unexpected(manifest_errors::version_mismatch(body_key, existing->version, 0));
    }
    first = std::move(*existing);
  }

  ManifestPointer pointer{0, first.epoch, body_key};
  auto put = put_create(ctx, ptr_key, write_pointer_json(pointer));
  if (!put) {
    const auto* e = put.error().get_if<objstore::ObjectStoreError>();
    if (e && is_kind(*e, Kind::AlreadyExists)) {
      return std::unexpected(manifest_errors::pointer_exists(ctx.paths.namespace_));
    }
    return std::unexpected(std::move(put.error()));
  }
  return make_loaded(std::move(pointer), std::move(first), std::move(*put));
}

StoreResult<ManifestPointer> put_body(const StoreContext& ctx, const WriterClaim& writer, const LoadedManifest& base,
                                      const Manifest& next) {
  const uint64_t base_version = base.manifest.version;
  if (base.manifest.epoch > writer.epoch) {
    return std::unexpected(StorageError(StorageError::Fenced{writer.epoch, base.manifest.epoch}));
  }
  if (base_version == std::numeric_limits<uint64_t>::max() || next.version != base_version + 1) {
    return std::unexpected(manifest_errors::next_version(next.version, base_version + 1));
  }
  if (next.epoch < base.manifest.epoch) {
    return std::unexpected(manifest_errors::epoch_regress(next.epoch, base.manifest.epoch));
  }

  Manifest body = next;
  for (uint64_t skipped = 0;; ++skipped) {
    const std::string key = ctx.paths.manifest_body(body.version);
    std::string text = write_json(body);
    if (text.size() > kMaxBodyBytes) return std::unexpected(manifest_errors::body_too_large(text.size(), kMaxBodyBytes));
    auto put = put_create(ctx, key, text);
    if (put) return ManifestPointer{body.version, body.epoch, key};

    const auto* e = put.error().get_if<objstore::ObjectStoreError>();
    if (!e || !is_kind(*e, Kind::AlreadyExists)) return std::unexpected(std::move(put.error()));
    auto reloaded = load_current(ctx);
    if (!reloaded) return std::unexpected(std::move(reloaded.error()));
    if (reloaded->manifest.epoch > writer.epoch) {
      return std::unexpected(StorageError(StorageError::Fenced{writer.epoch, reloaded->manifest.epoch}));
    }
    if (reloaded->pointer.version != base.pointer.version) {
      // Someone published on top of our base: our successor is stale.
      return std::unexpected(StorageError(StorageError::ManifestCommitCas{base.pointer.version, body.version}));
    }
    // The pointer still names our base, so the body at this version is unreferenced: step
    // over it. Whoever wrote it can no longer move the pointer to it once ours has moved.
    if (skipped == kOrphanSkipLimit || body.version == std::numeric_limits<uint64_t>::max()) {
      return std::unexpected(StorageError(StorageError::OrphanManifestBody{body.version}));
    }
    ++body.version;
  }
}

namespace {

// A pointer swap whose put failed may still have moved the pointer: the store may have applied
// it and its answer been lost (no answer, a 5xx, a time-out), and a refusal may be the answer
// to a second send of a put that the store applied the first time. The pointer read back
// settles it. If it names `pointer`, the swap landed: that pointer's body was created
// create-only by this writer, so no other writer's swap can name it. The loaded manifest then
// carries the pointer's e-tag and version as read, which the next swap's condition needs.
// Otherwise a refusal is a lost race (or a fence), and any other failure is reported as it
// came, also when the read-back fails.
StoreResult<LoadedManifest> settle_failed_swap(const StoreContext& ctx, const WriterClaim& writer,
                                               const LoadedManifest& base, const ManifestPointer& pointer,
                                               objstore::ObjectStoreError failure) {
  auto reloaded = load_current(ctx);
  if (reloaded && reloaded->pointer == pointer) return std::move(*reloaded);
  if (!is_kind(failure, Kind::Precondition)) return std::unexpected(StorageError(std::move(failure)));
  if (!reloaded) return std::unexpected(std::move(reloaded.error()));
  if (reloaded->manifest.epoch > writer.epoch) {
    return std::unexpected(StorageError(StorageError::Fenced{writer.epoch, reloaded->manifest.epoch}));
  }
  return std::unexpected(
      StorageError(StorageError::ManifestCommitCas{base.pointer.version, reloaded->pointer.version}));
}

}  // namespace

StoreResult<LoadedManifest> swap_pointer(const StoreContext& ctx, const WriterClaim& writer, const LoadedManifest& base,
                                         Manifest next, const ManifestPointer& pointer) {
  const std::string key = ctx.paths.manifest_pointer();
  auto put = ctx.store->put(key, platform::Bytes::copy_of(write_pointer_json(pointer)),
                            objstore::PutOptions::update(base.pointer_e_tag, base.pointer_version));
  if (put) {
    next.version = pointer.version;
    return make_loaded(pointer, std::move(next), std::move(*put));
  }
  return settle_failed_swap(ctx, writer, base, pointer, std::move(put.error()));
}

StoreResult<LoadedManifest> commit(const StoreContext& ctx, const WriterClaim& writer, const LoadedManifest& base,
                                   const Manifest& next) {
  auto pointer = put_body(ctx, writer, base, next);
  if (!pointer) return std::unexpected(std::move(pointer.error()));
  return swap_pointer(ctx, writer, base, next, *pointer);
}

StoreResult<std::pair<LoadedManifest, WriterClaim>> claim(const StoreContext& ctx) {
  uint64_t losses = 0;
  std::optional<uint64_t> lost_version;
  for (;;) {
    auto base = load_current(ctx);
    if (!base) return std::unexpected(std::move(base.error()));
    Manifest next = Manifest::successor(base->manifest, platform::text::uuid_v7());
    next.epoch = base->manifest.epoch + 1;
    WriterClaim result{platform::text::uuid_v7(), next.epoch};

    // Written at the base's epoch: fenced only when a reload shows another claim published.
    auto published = commit(ctx, WriterClaim{result.writer_id, base->manifest.epoch}, *base, next);
    if (published) return std::pair{std::move(*published), result};
    if (published.error().kind() != StorageError::Kind::ManifestCommitCas) {
      return std::unexpected(std::move(published.error()));
    }
    const uint64_t v = base->pointer.version;
    if (lost_version == v) {
      if (++losses > kClaimLossLimit) {
        uint64_t orphan = v == std::numeric_limits<uint64_t>::max() ? v : v + 1;
        return std::unexpected(StorageError(StorageError::OrphanManifestBody{orphan}));
      }
    } else {
      lost_version = v;
      losses = 0;
    }
  }
}

}  // namespace velkor::storage::manifest
