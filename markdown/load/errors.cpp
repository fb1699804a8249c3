// The loader's texts, in one place so that their wording can be reviewed together. Each error
// keeps the error it wraps, so a message reads from the loader's context down to the system's or
// the parser's reason, naming the file on the way.
#include "markdown/load/errors.h"

#include <cstring>

#include <fmt/format.h>

namespace velkor::markdown::load {

LoadError LoadError::wrap(std::string message, LoadError inner) {
  LoadError e(std::move(message));
  e.cause_ = std::make_shared<const LoadError>(std::move(inner));
  return e;
}

std::string LoadError::text() const {
  std::string out = message_;
  for (const LoadError* c = cause_.get(); c; c = c->cause_.get()) {
    out += ": ";
    out += c->message_;
  }
  return out;
}

const storage::StorageError* LoadError::storage_error() const {
  for (const LoadError* e = this; e; e = e->cause_.get()) {
    if (e->storage_) return e->storage_.get();
  }
  return nullptr;
}

bool LoadError::commit_failed() const {
  for (const LoadError* e = this; e; e = e->cause_.get()) {
    if (e->storage_) return e->commit_;
  }
  return false;
}

namespace errors {

LoadError os(std::string_view path, int errno_value) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be `buf`.
  const char* reason = strerror_r(errno_value, buf, sizeof buf);
  return LoadError(fmt::format("{}: {} (os error {})", path, reason, errno_value));
}

LoadError invalid_utf8(std::string_view path, uint64_t offset) {
  return LoadError(fmt::format("{}: invalid UTF-8 at byte {}", path, offset));
}

LoadError reading(std::string_view path, LoadError inner) {
  return LoadError::wrap(fmt::format("reading {}", path), std::move(inner));
}

LoadError walking(std::string_view root, LoadError inner) {
  return LoadError::wrap(fmt::format("walking vault at {}", root), std::move(inner));
}

LoadError storage(const storage::StorageError& e) { return LoadError(e.to_string(), e); }

LoadError commit(const storage::StorageError& e) { return LoadError(e.to_string(), e, true); }

LoadError scan_embedder_id(std::string_view label, const storage::StorageError& e) {
  return LoadError(fmt::format("scan {} embedder id: {}", label, e.to_string()));
}

LoadError scan_nodes(std::string_view label, const storage::StorageError& e) {
  return LoadError(fmt::format("scan {} nodes: {}", label, e.to_string()));
}

LoadError scan_edges(std::string_view edge_type, const storage::StorageError& e) {
  return LoadError(fmt::format("scan {} edges: {}", edge_type, e.to_string()));
}

LoadError embedder_changed(std::string_view stored, std::string_view current) {
  return LoadError(fmt::format(
      "this namespace was embedded with `{}`, but the current embedder is `{}`. Switching embedders requires a "
      "full re-embed: re-run the load with --prune (a prune-load), not a sync.",
      stored, current));
}

LoadError embedding_count(uint64_t vectors, uint64_t texts) {
  return LoadError(fmt::format("embedder returned {} vectors for {} notes", vectors, texts));
}

}  // namespace errors
}  // namespace velkor::markdown::load
