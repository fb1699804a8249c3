// timestamp(): the wall clock in whole milliseconds since the Unix epoch.
#include <chrono>

#include "query/exec/functions/families.h"

namespace velkor::query::expr::fn {

EvalResult timestamp(Args& args, const Call& call) {
  if (!args.empty()) return std::unexpected(call.error("timestamp() takes no arguments"));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return RuntimeValue(std::int64_t{ms < 0 ? 0 : ms});
}

}  // namespace velkor::query::expr::fn
