// StorageError: the one error type of the storage engine.
//
// It either wraps a lower layer's error (object store, object path, JSON, file system, core
// checks), keeping that error and its kind intact, or carries the engine's own description of
// what went wrong. All texts live in errors.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/errors.h"
#include "platform/json/error.h"
#include "platform/objstore/error.h"

namespace velkor::storage {

// A file-system failure, already described as text (operation, path and the system's reason).
struct IoError {
  std::string message;
};

class StorageError {
 public:
  // Variants in their stored order; never renumber.
  enum class Kind : uint8_t {
    ObjectStore,
    Path,
    Json,
    Io,
    ManifestCommitCas,
    Precondition,
    Timeout,
    ManifestNotFound,
    Fenced,
    OrphanManifestBody,
    Corrupted,
    Invariant,
    Core,
  };

  struct ManifestCommitCas {
    uint64_t expected;
    uint64_t found;
  };
  struct Precondition {
    std::string message;
  };
  struct Timeout {};
  struct ManifestNotFound {
    uint64_t version;
  };
  struct Fenced {
    uint64_t mine;
    uint64_t current;
  };
  struct OrphanManifestBody {
    uint64_t version;
  };
  struct Corrupted {
    std::string path;
    std::string detail;
  };
  struct Invariant {
    std::string message;
  };

  using Variant = std::variant<platform::objstore::ObjectStoreError, platform::objstore::PathError,
                               platform::json::JsonError, IoError, ManifestCommitCas, Precondition,
                               Timeout, ManifestNotFound, Fenced, OrphanManifestBody, Corrupted,
                               Invariant, core::CoreError>;

  // Conversions from the wrapped errors and from each own variant.
  StorageError(platform::objstore::ObjectStoreError e) : v_(std::move(e)) {}
  StorageError(platform::objstore::PathError e) : v_(std::move(e)) {}
  StorageError(platform::json::JsonError e) : v_(std::move(e)) {}
  StorageError(IoError e) : v_(std::move(e)) {}
  StorageError(core::CoreError e) : v_(std::move(e)) {}
  StorageError(ManifestCommitCas e) : v_(e) {}
  StorageError(Precondition e) : v_(std::move(e)) {}
  StorageError(Timeout e) : v_(e) {}
  StorageError(ManifestNotFound e) : v_(e) {}
  StorageError(Fenced e) : v_(e) {}
  StorageError(OrphanManifestBody e) : v_(e) {}
  StorageError(Corrupted e) : v_(std::move(e)) {}
  StorageError(Invariant e) : v_(std::move(e)) {}

  static StorageError precondition(std::string message) { return Precondition{std::move(message)}; }
  static StorageError corrupted(std::string path, std::string detail) {
    return Corrupted{std::move(path), std::move(detail)};
  }
  static StorageError invariant(std::string message) { return Invariant{std::move(message)}; }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const Variant& variant() const { return v_; }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }

  // The object-store error kind, when this wraps an object-store failure.
  std::optional<platform::objstore::ObjectStoreError::Kind> object_store_kind() const;

  std::string to_string() const;
  std::string debug_string() const;
  // The Display text of the wrapped error (ObjectStore, Path, Json, Io, Core); none otherwise.
  std::optional<std::string> source() const;

 private:
  Variant v_;
};

}  // namespace velkor::storage
