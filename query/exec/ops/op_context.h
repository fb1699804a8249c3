// What a row operator needs of the query it serves: the graph view, the parameters, the
// variables the plan reads, and the query's limits.
//
// The three executors (the row walker, the factorised executor and the write executor) share
// the operator routines of this folder; each hands them its `OpContext`. A context serves one
// query on one thread and takes no lock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>

#include "query/exec/context.h"
#include "query/exec/errors.h"
#include "query/exec/graph_reader.h"
#include "query/exec/row.h"
#include "query/exec/value.h"

namespace velkor::query::ops {

template <class T>
using ExecResult = std::expected<T, ExecError>;
using RowList = Rows;

class OpContext {
 public:
  OpContext(GraphReader& graph, const Params& params, const std::set<std::string>& used,
            const ExecContext& ctx)
      : graph_(graph), params_(params), used_(used), ctx_(ctx) {}

  GraphReader& graph() const { return graph_; }
  const Params& params() const { return params_; }
  const ExecContext& context() const { return ctx_; }
  const std::set<std::string>& used() const { return used_; }
  bool uses(const std::optional<std::string>& name) const {
    return name && used_.contains(*name);
  }
  bool uses(const std::string& name) const { return used_.contains(name); }

  // Fails with the row-cap error when `rows` is above the query's row cap.
  ExecResult<void> check_row_cap(std::uint64_t rows) const { return ctx_.check_rows(rows); }
  ExecResult<void> check_deadline() const { return ctx_.check_deadline(); }

 private:
  GraphReader& graph_;
  const Params& params_;
  const std::set<std::string>& used_;
  const ExecContext& ctx_;
};

}  // namespace velkor::query::ops
