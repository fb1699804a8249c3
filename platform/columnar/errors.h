// Errors of the columnar layer (arrays, record batches, Arrow IPC messages).
#pragma once

#include <string>
#include <string_view>

namespace velkor::platform::columnar {

class ColumnarError {
 public:
  enum class Kind {
    InvalidArgument,  // a caller handed inconsistent arrays, schemas or values
    TypeMismatch,     // typed access to an array of another type
    Invalid,          // an array whose buffers do not fit its length or type
    Ipc,              // an Arrow IPC stream or message that cannot be decoded
    Unsupported,      // a valid Arrow construct this library does not handle
    Exhausted,        // a read would pass a stated cap, or memory ran out
  };

  static ColumnarError invalid_argument(std::string_view detail);
  static ColumnarError type_mismatch(std::string_view expected, std::string_view actual);
  static ColumnarError invalid_array(std::string_view detail);
  static ColumnarError ipc(std::string_view detail);
  static ColumnarError unsupported(std::string_view detail);
  static ColumnarError exhausted(std::string_view detail);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

 private:
  ColumnarError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace velkor::platform::columnar
