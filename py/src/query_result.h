// The QueryResult class: the column names and rows of one Cypher query, kept as the pipeline made
// them and converted to Python only on request (rows, first, to_arrow, to_pandas, to_polars).
#pragma once

#include "py/src/py_ref.h"

#include "query/exec/pipeline.h"

namespace velkor::py {

// The class object, built on first use and kept for the life of the process.
PyTypeObject* query_result_type();

// A new QueryResult holding `output`'s columns and rows.
PyRef make_query_result(query::QueryOutput output);

}  // namespace velkor::py
