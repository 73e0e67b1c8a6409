#pragma once
// The native snapshot container: a 16-byte file header ("SCSN", version, reserved, section count)
// and nine sections in a fixed order, each a 16-byte section header (type, accelerator flag,
// member-index hash probe) followed by records and an end marker (see snapshot_codec.h).
//
// Version 4 files are read strictly, since section headers carry no checksum of their own: the
// nine sections in the order below, each once, with the flags and probes the writer gives them
// (one accelerator flag and one probe shared by the sections that carry them), record marker 1
// only, and exactly one metadata record. Versions 2 and 3 are read as they were written: other
// markers and unknown sections are verified and skipped. Every refusal is a
// snapshot::snapshot_error with one of the texts below.

#include <cstddef>
#include <cstdint>
#include <string>

namespace skelda::core {

// The result of every load (native or RDB).
struct SnapshotLoadResult {
    std::uint64_t keys = 0;
    std::uint64_t members = 0;
    bool accelerated = false;
    // RDB imports only: what the file held that the import does not keep, so that the load can
    // say so. Keys of the types an import skips, keys whose expiry had passed, and imported keys
    // whose expiry time was dropped.
    bool rdb = false;
    std::uint64_t skipped_strings = 0;
    std::uint64_t skipped_sets = 0;
    std::uint64_t skipped_hashes = 0;
    std::uint64_t expired_keys = 0;
    std::uint64_t ignored_expiries = 0;
};

// The target of a reaped background save.
struct BackgroundSaveResult {
    std::string path;
    bool success = false;
};

namespace snapshot {

inline constexpr char kMagic[4] = {'S', 'C', 'S', 'N'};
inline constexpr std::uint32_t kVersion = 4;
inline constexpr std::uint32_t kSectionCount = 9;
inline constexpr std::size_t kFileHeaderBytes = 16;
inline constexpr std::size_t kSectionHeaderBytes = 16;
inline constexpr const char* kProbeText = "skelda-core member index hash probe";

enum SectionType : std::uint32_t {
    kSectionZSet = 1,
    kSectionString = 2,
    kSectionHash = 3,
    kSectionList = 4,
    kSectionSet = 5,
    kSectionExpiry = 6,
    kSectionArray = 7,
    kSectionMetadata = 8,
    kSectionPackedZSet = 9,
};

// The order in which sections are written.
inline constexpr std::uint32_t kSectionOrder[kSectionCount] = {
    kSectionZSet,  kSectionPackedZSet, kSectionHash,   kSectionList,    kSectionSet,
    kSectionArray, kSectionString,     kSectionExpiry, kSectionMetadata};

inline constexpr const char* kNotSnapshotText = "not a Skelda Core snapshot";
inline constexpr const char* kUnsupportedVersionText = "unsupported snapshot version";
inline constexpr const char* kSectionCountInvalidText = "snapshot section count invalid";
inline constexpr const char* kSectionTypeInvalidText = "snapshot section type invalid";
inline constexpr const char* kSectionOrderText = "snapshot section out of order";
inline constexpr const char* kSectionFlagText = "snapshot section flag invalid";
inline constexpr const char* kSectionProbeText = "snapshot section hash probe invalid";
inline constexpr const char* kMetadataCountText = "snapshot metadata record count invalid";
inline constexpr const char* kRecordMarkerInvalidText = "snapshot record marker invalid";
inline constexpr const char* kDuplicateKeyText = "snapshot duplicate key";
inline constexpr const char* kListTooLargeText = "snapshot list is too large";
inline constexpr const char* kKafkaOffsetText = "snapshot Kafka offset out of range";
inline constexpr const char* kEmptyReplicationIdText = "snapshot replication id is empty";
inline constexpr const char* kExpiryOutOfRangeText = "snapshot expiry out of range";

}  // namespace snapshot
}  // namespace skelda::core
