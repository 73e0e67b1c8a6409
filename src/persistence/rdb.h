#pragma once
// Import of RDB snapshot files (versions 6 to 11): lists and sorted sets become keys; strings,
// sets and hashes are read and skipped; expiry times, database numbers and auxiliary fields are
// ignored; module data, streams and zipmap hashes are refused. Every byte up to the end opcode
// feeds a CRC-64 compared with the trailing checksum when that is not zero.
//
// Sizes in the file are untrusted: a length is checked against the bytes the stream still holds
// before anything is allocated for it, and LZF output grows only with the data it decodes.

#include <cstdint>
#include <iosfwd>
#include <stdexcept>
#include <string_view>

#include "persistence/codec/snapshot_format.h"

namespace skelda::core {

class Store;

namespace rdb {

class rdb_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// CRC-64 (Jones polynomial, reflected, initial value 0, no final XOR).
std::uint64_t crc64(std::string_view bytes, std::uint64_t crc = 0) noexcept;

// Clears the store, then imports the stream; any failure clears it again and is rethrown.
SnapshotLoadResult import(Store& store, std::istream& in);

}  // namespace rdb
}  // namespace skelda::core
