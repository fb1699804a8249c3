// The text form of a span, as diagnostics print it.
#include "query/ast/span.h"

namespace velkor::query {

std::string Span::to_string() const { return fmt::format("[{}..{})", start, end); }

}  // namespace velkor::query
