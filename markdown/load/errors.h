// LoadError: the one error value of the vault loader.
//
// A message, optionally with the error it wraps. The text form is the message followed, for
// each wrapped error in turn, by ": " and that error's message, so an outer context such as
// "walking vault at {}" keeps the file and the system's or parser's reason that caused it. A
// refused staging or commit also keeps the storage error itself, for callers that act on its kind.
// All texts of the loader are made here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "storage/errors.h"

namespace velkor::markdown::load {

class LoadError {
 public:
  explicit LoadError(std::string message) : message_(std::move(message)) {}
  // `message` reports the storage failure `e`, which is kept (see storage_error); `commit` says
  // that it is a failed commit's, not a refused staging's.
  LoadError(std::string message, const storage::StorageError& e, bool commit = false)
      : message_(std::move(message)), storage_(std::make_shared<const storage::StorageError>(e)), commit_(commit) {}

  // `inner` wrapped in the context `message`.
  static LoadError wrap(std::string message, LoadError inner);

  // The outermost message alone.
  const std::string& message() const { return message_; }
  const LoadError* cause() const { return cause_.get(); }
  // The message and every wrapped message, joined by ": ".
  std::string text() const;
  // The storage failure this error or one it wraps reports; null when there is none.
  const storage::StorageError* storage_error() const;
  // Whether that storage failure is a failed commit of the batch the loader staged (`commit`
  // below), which may leave the batch pending, rather than a refused staging.
  bool commit_failed() const;

 private:
  std::string message_;
  std::shared_ptr<const LoadError> cause_;
  std::shared_ptr<const storage::StorageError> storage_;
  bool commit_ = false;
};

namespace errors {

// A failed operating-system call on `path`: "{path}: {reason}".
LoadError os(std::string_view path, int errno_value);
// A note file that is not UTF-8: "{path}: invalid UTF-8 at byte {offset}".
LoadError invalid_utf8(std::string_view path, uint64_t offset);
// Context of a note file read: "reading {path}".
LoadError reading(std::string_view path, LoadError inner);
// Context of the walk: "walking vault at {root}".
LoadError walking(std::string_view root, LoadError inner);
// A refused staging, and a failed commit: the storage error's text.
LoadError storage(const storage::StorageError& e);
LoadError commit(const storage::StorageError& e);
LoadError scan_embedder_id(std::string_view label, const storage::StorageError& e);
LoadError scan_nodes(std::string_view label, const storage::StorageError& e);
LoadError scan_edges(std::string_view edge_type, const storage::StorageError& e);
LoadError embedder_changed(std::string_view stored, std::string_view current);
LoadError embedding_count(uint64_t vectors, uint64_t texts);

}  // namespace errors
}  // namespace velkor::markdown::load
