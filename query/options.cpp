// The query settings from the environment, read once per query (see query/options.h for which
// variables are read at every use instead).
#include "query/options.h"

#include "core/env.h"

namespace velkor::query {

QueryOptions QueryOptions::from_env() {
  QueryOptions o;
  const uint64_t cap = core::env::number("VELKOR_MAX_LIST_ELEMENTS", kDefaultValueCap);
  o.value_cap = cap == 0 ? kDefaultValueCap : cap;
  return o;
}

}  // namespace velkor::query
