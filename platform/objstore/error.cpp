// ObjectStoreError's constructors and texts. Each kind has its own constructor, so a back end
// cannot report a taken key or a failed condition as a generic failure: the manifest's
// compare-and-swap and the WAL's renumbering act on the kind alone.
#include "platform/objstore/error.h"

#include <fmt/format.h>

#include "platform/text/debug_text.h"

namespace velkor::platform::objstore {

ObjectStoreError ObjectStoreError::not_found(std::string store, std::string path, std::string source) {
  return {Kind::NotFound, std::move(store), std::move(path), std::move(source)};
}
ObjectStoreError ObjectStoreError::already_exists(std::string store, std::string path, std::string source) {
  return {Kind::AlreadyExists, std::move(store), std::move(path), std::move(source)};
}
ObjectStoreError ObjectStoreError::precondition(std::string store, std::string path, std::string source) {
  return {Kind::Precondition, std::move(store), std::move(path), std::move(source)};
}
ObjectStoreError ObjectStoreError::generic(std::string store, std::string source) {
  return {Kind::Generic, std::move(store), {}, std::move(source)};
}

std::string ObjectStoreError::to_string() const {
  std::string out;
  switch (kind) {
    case Kind::NotFound: out = fmt::format("object not found at {}", path); break;
    case Kind::AlreadyExists: out = fmt::format("object already exists at {}", path); break;
    case Kind::Precondition: out = fmt::format("precondition failed for object at {}", path); break;
    case Kind::Generic: out = fmt::format("generic {} error", store); break;
  }
  if (!source.empty()) out += ": " + source;
  return out;
}

std::string ObjectStoreError::debug_string() const {
  static constexpr const char* kNames[] = {"NotFound", "AlreadyExists", "Precondition", "Generic"};
  return fmt::format("{} {{ store: {}, path: {}, source: {} }}", kNames[static_cast<int>(kind)],
                     text::quoted_debug_text(store), text::quoted_debug_text(path),
                     text::quoted_debug_text(source));
}

}  // namespace velkor::platform::objstore
