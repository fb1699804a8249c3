// Errors of the Parquet layer.
#pragma once

#include <string>
#include <string_view>

namespace velkor::platform::parquet {

class ParquetError {
 public:
  enum class Kind {
    Corrupt,          // the file's bytes contradict the format or themselves
    Unsupported,      // valid Parquet this reader does not handle
    InvalidArgument,  // a caller's request does not fit the file or the writer
    External,         // a failure of the byte source (object store, ...), kept whole
    Exhausted,        // a read would pass a stated cap, or memory ran out
  };

  static ParquetError corrupt(std::string_view detail);
  static ParquetError unsupported(std::string_view detail);
  static ParquetError invalid_argument(std::string_view detail);
  // Wraps a byte source's error text unchanged so that it stays readable.
  static ParquetError external(std::string_view source_text);
  // A read past a documented cap (decoded bytes, decompressed page) or an allocation that failed.
  static ParquetError exhausted(std::string_view detail);
  // An allocation that failed while writing (`Exhausted` as well).
  static ParquetError out_of_memory(std::string_view detail);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

 private:
  ParquetError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace velkor::platform::parquet
