// NodeId's text forms and hash. The text is the UUID's hyphenated form, the one the Python API
// and the stored JSON use; the hash covers all 16 bytes, since time-ordered ids share their
// leading bytes.
#include "core/node_id.h"

#include <string_view>

#include "platform/text/uuid.h"

namespace velkor::core {

std::string NodeId::to_string() const { return platform::text::uuid_text(bytes_); }

std::string NodeId::debug_string() const { return "NodeId(" + to_string() + ")"; }

}  // namespace velkor::core

size_t std::hash<velkor::core::NodeId>::operator()(const velkor::core::NodeId& id) const noexcept {
  const auto& b = id.bytes();
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}
