// Errors of the object-store clients.
//
// Callers that react to a failure look at `kind`, never at the text: a create-only put on a
// taken key is AlreadyExists, a conditional update on a changed object is Precondition.
#pragma once

#include <cstdint>
#include <string>

namespace velkor::platform::objstore {

struct ObjectStoreError {
  enum class Kind : uint8_t { NotFound, AlreadyExists, Precondition, Generic };

  Kind kind = Kind::Generic;
  std::string store;   // the back end, e.g. "LocalFileObjectStore"
  std::string path;    // the object key concerned, when there is one
  std::string source;  // the underlying failure, already as text
  // The request got no answer within a time-out of the transport (connection, stall, whole
  // request): asking the same server again at once would wait as long. A Generic error.
  bool timed_out = false;
  // What the caller may want to know beside the text, which stays the failure's own (the Python
  // binding shows it as the exception's note): for a request that got no answer, the endpoint
  // it went to and, when none were found, that the store has no credentials. Never a secret.
  std::string note;

  static ObjectStoreError not_found(std::string store, std::string path, std::string source = {});
  static ObjectStoreError already_exists(std::string store, std::string path, std::string source = {});
  static ObjectStoreError precondition(std::string store, std::string path, std::string source = {});
  static ObjectStoreError generic(std::string store, std::string source);

  std::string to_string() const;
  std::string debug_string() const;
};

// A key that is not a valid object path (empty or "." / ".." segments, control characters...).
struct PathError {
  std::string message;
  std::string to_string() const { return message; }
};

}  // namespace velkor::platform::objstore
