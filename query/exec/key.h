// Key texts: the canonical byte strings that grouping, DISTINCT, UNION and hash joins compare
// instead of the values themselves, and the conversion of an evaluated id into a NodeId.
//
// A key text has two parts: the readable text of the value, then a NUL byte, then an exact
// binary encoding of the value.
//
// The readable part fixes the order in which groups and DISTINCT rows come out (ascending byte
// order of the key texts):
//   Null "<null>"; Bool "true"/"false"; Integer "i:-5"; Float "f:" + fixed-point with exactly ten
//   fraction digits ("f:0.3000000000", "f:-0.0000000000", "f:NaN", "f:inf", "f:-inf");
//   String "s:" + text; List "[" + elements' texts joined by "," + "]"; Map "{" + "name:" +
//   value text per entry, joined by "," + "}"; Node "n:" + id; Rel "r:" + type + ":" + src +
//   "->" + dst; Date "d:" + days; DateTime "dt:" + micros; Bytes "b:" + length; Vector "v:" +
//   length; Path "p:[" + elements' texts joined by "," + "]".
//   A row: per binding in name order, name + "=" + value text + ";".
// Within the readable part the bytes 0x00 and 0x01 are written as 0x01 0x01 and 0x01 0x02, an
// order-preserving escape that keeps the separating NUL below every byte of the text.
//
// The readable part alone would let unequal values share a key (two byte strings of one length,
// floats equal to ten decimals, strings that contain "," or ":"). The exact part after the NUL
// tells them apart, so two values share a key text exactly when they are the same group: equal
// kinds and equal contents, where a float is its bits (all NaNs one value, -0.0 apart from 0.0),
// vector elements compare by IEEE equality (0.0 and -0.0 alike, all NaNs alike), a node is its
// id and a relationship its type and end points (labels and properties take no part).
// Because the readable part comes first, keys whose readable parts differ order as those parts.
// The readable part is a function of what the exact part encodes, so the exact part alone
// (`append_exact_key`) finds a value's group; the whole text is needed only to order groups.
#pragma once

#include <expected>
#include <string>

#include "core/node_id.h"
#include "query/ast/span.h"
#include "query/exec/errors.h"
#include "query/exec/value.h"

namespace velkor::query {

// The readable part alone, unescaped (as in the file comment). Tests and messages only.
std::string readable_key_text(const RuntimeValue& v);

// The NodeId of a Node, or of a String holding a UUID in any standard text form. Fails with
// "invalid NodeId `{}`: {}" for a text that is no UUID and "NodeId must be a UUID string or
// Node, got {}" (the kind name) for any other kind; both as evaluation errors with `span`.
std::expected<core::NodeId, ExecError> node_id_from_value(const RuntimeValue& v, Span span);

}  // namespace velkor::query
