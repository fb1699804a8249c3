// The boundary that keeps exceptions inside the engine.
//
// Engine code reports errors as values, but the standard library still throws: an allocation
// that fails (`std::bad_alloc`, also from a size a damaged input made too large to be checked
// cheaply), `std::length_error`, ... An embedded database must not let one unwind into its host,
// so every public reader or API entry point runs its body through `no_throw`, which turns any
// standard exception into the layer's own error value:
//
//   std::expected<Batch, ParquetError> read(...) {
//     return runtime::no_throw(ParquetError::exhausted, [&] { return read_unguarded(...); });
//   }
//
// `make_error` takes the exception's text ("out of memory" for `std::bad_alloc`) and returns the
// layer's error type.
#pragma once

#include <exception>
#include <expected>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

namespace velkor::platform::runtime {

template <typename MakeError, typename Body>
auto no_throw(MakeError&& make_error, Body&& body) -> std::invoke_result_t<Body> {
  try {
    return std::forward<Body>(body)();
  } catch (const std::bad_alloc&) {
    return std::unexpected(make_error(std::string_view("out of memory")));
  } catch (const std::exception& e) {
    return std::unexpected(make_error(std::string_view(e.what())));
  }
}

}  // namespace velkor::platform::runtime
