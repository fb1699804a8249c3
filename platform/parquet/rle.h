// The RLE / bit-packing hybrid of Parquet (levels, dictionary indices, RLE booleans).
//
// A run starts with a varint header h. h & 1 == 0: an RLE run of h >> 1 copies of one value
// stored in ceil(bit_width / 8) little-endian bytes. h & 1 == 1: (h >> 1) groups of 8 values,
// bit-packed little-endian, least significant bit first. The encoder writes RLE runs for
// repeats of 8 or more and bit-packs the rest, at most 63 groups per bit-packed run.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "platform/parquet/errors.h"

namespace velkor::platform::parquet::rle {

// Bits needed to hold `max_value`.
int bit_width(uint64_t max_value);

void encode(std::span<const uint32_t> values, int bit_width, std::vector<uint8_t>& out);

// Decodes exactly `count` values (bit_width <= 32) appended to `out`; a run that ends early,
// a value wider than bit_width, or a header beyond the input is an error.
std::expected<void, ParquetError> decode(std::span<const uint8_t> in, int bit_width, size_t count,
                                         std::vector<uint32_t>& out);
// The same for levels, one byte each (bit_width <= 8).
std::expected<void, ParquetError> decode(std::span<const uint8_t> in, int bit_width, size_t count,
                                         std::vector<uint8_t>& out);

}  // namespace velkor::platform::parquet::rle
