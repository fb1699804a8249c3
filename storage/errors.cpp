#include "storage/errors.h"

#include <fmt/format.h>

#include "platform/text/debug_text.h"

namespace velkor::storage {

using platform::text::quoted_debug_text;

namespace {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace

std::optional<platform::objstore::ObjectStoreError::Kind> StorageError::object_store_kind() const {
  if (const auto* e = get_if<platform::objstore::ObjectStoreError>()) return e->kind;
  return std::nullopt;
}

std::string StorageError::to_string() const {
  return std::visit(
      Overloaded{
          [](const platform::objstore::ObjectStoreError& e) { return "object store error: " + e.to_string(); },
          [](const platform::objstore::PathError& e) { return "invalid object store path: " + e.to_string(); },
          [](const platform::json::JsonError& e) { return "json error: " + e.to_string(); },
          [](const IoError& e) { return "io error: " + e.message; },
          [](const ManifestCommitCas& e) {
            return fmt::format("manifest commit lost CAS race; expected version {}, found {}", e.expected, e.found);
          },
          [](const Precondition& e) { return "precondition failed: " + e.message; },
          [](const Timeout&) { return std::string("read query exceeded its deadline"); },
          [](const ManifestNotFound& e) { return fmt::format("manifest version {} not found", e.version); },
          [](const Fenced& e) {
            return fmt::format("writer fenced: local epoch {}, current epoch {}", e.mine, e.current);
          },
          [](const OrphanManifestBody& e) {
            return fmt::format(
                "orphan manifest body blocks claim: a body exists at version {} but the pointer never "
                "advanced to it",
                e.version);
          },
          [](const Corrupted& e) { return fmt::format("corrupted artefact at {}: {}", e.path, e.detail); },
          [](const Invariant& e) { return "invariant violation: " + e.message; },
          [](const core::CoreError& e) { return "core error: " + e.to_string(); },
      },
      v_);
}

std::string StorageError::debug_string() const {
  return std::visit(
      Overloaded{
          [](const platform::objstore::ObjectStoreError& e) { return "ObjectStore(" + e.debug_string() + ")"; },
          [](const platform::objstore::PathError& e) { return "Path(" + quoted_debug_text(e.message) + ")"; },
          [](const platform::json::JsonError& e) { return "Json(" + e.debug_string() + ")"; },
          [](const IoError& e) { return "Io(" + quoted_debug_text(e.message) + ")"; },
          [](const ManifestCommitCas& e) {
            return fmt::format("ManifestCommitCas {{ expected: {}, found: {} }}", e.expected, e.found);
          },
          [](const Precondition& e) { return "Precondition(" + quoted_debug_text(e.message) + ")"; },
          [](const Timeout&) { return std::string("Timeout"); },
          [](const ManifestNotFound& e) { return fmt::format("ManifestNotFound({})", e.version); },
          [](const Fenced& e) { return fmt::format("Fenced {{ mine: {}, current: {} }}", e.mine, e.current); },
          [](const OrphanManifestBody& e) { return fmt::format("OrphanManifestBody {{ version: {} }}", e.version); },
          [](const Corrupted& e) {
            return fmt::format("Corrupted {{ path: {}, detail: {} }}", quoted_debug_text(e.path),
                               quoted_debug_text(e.detail));
          },
          [](const Invariant& e) { return "Invariant(" + quoted_debug_text(e.message) + ")"; },
          [](const core::CoreError& e) { return "Core(" + e.debug_string() + ")"; },
      },
      v_);
}

std::optional<std::string> StorageError::source() const {
  return std::visit(
      Overloaded{
          [](const platform::objstore::ObjectStoreError& e) -> std::optional<std::string> { return e.to_string(); },
          [](const platform::objstore::PathError& e) -> std::optional<std::string> { return e.to_string(); },
          [](const platform::json::JsonError& e) -> std::optional<std::string> { return e.to_string(); },
          [](const IoError& e) -> std::optional<std::string> { return e.message; },
          [](const core::CoreError& e) -> std::optional<std::string> { return e.to_string(); },
          [](const auto&) -> std::optional<std::string> { return std::nullopt; },
      },
      v_);
}

}  // namespace velkor::storage
