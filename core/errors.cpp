// CoreError's texts: one prefix per kind, so that every core failure reads the same way wherever
// it surfaces, and a debug form that quotes the message so that control characters in a bad
// name stay visible.
#include "core/errors.h"

#include "platform/text/debug_text.h"

namespace velkor::core {

namespace {
struct KindText {
  const char* name;
  const char* prefix;
};

KindText text_of(CoreError::Kind k) {
  switch (k) {
    case CoreError::Kind::Schema: return {"Schema", "schema error: "};
    case CoreError::Kind::Type: return {"Type", "type error: "};
    case CoreError::Kind::InvalidId: return {"InvalidId", "invalid identifier: "};
    case CoreError::Kind::Invariant: return {"Invariant", "invariant violation: "};
  }
  return {"?", "?"};
}
}  // namespace

std::string CoreError::to_string() const { return text_of(kind_).prefix + message_; }

std::string CoreError::debug_string() const {
  return std::string(text_of(kind_).name) + "(" + platform::text::quoted_debug_text(message_) + ")";
}

}  // namespace velkor::core
