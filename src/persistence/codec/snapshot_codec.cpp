/*
 * Frames snapshot payloads as checksummed records on a stream and reads them back. Writing builds
 * a fixed header and sends it ahead of the payload; reading takes the marker, then the rest of the
 * header, then the payload, and verifies it before returning. Failures found while reading leave
 * as snapshot_error, whereas write failures stay in the stream's state.
 */
#include "persistence/codec/snapshot_codec.h"

#include <istream>
#include <ostream>

namespace skelda::core::snapshot {
namespace {

[[noreturn]] void throw_error(const char* text) { throw snapshot_error(text); }

std::uint64_t load_u64(const char* p) {
    std::uint64_t v = 0;
    // The cast through unsigned char prevents sign extension: a byte 0xFF in a signed char would
    // otherwise set all the higher bits too.
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    return v;
}

std::uint32_t load_u32(const char* p) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    return v;
}

// Grows the buffer only as bytes actually arrive, so that a corrupt length on a short stream is
// reported as truncation instead of first taking (and zero-filling) memory it names.
void read_payload(std::istream& in, std::string& payload, std::uint64_t n) {
    constexpr std::uint64_t kFirstStep = std::uint64_t{1} << 16;
    payload.clear();
    while (payload.size() < n) {
        const std::uint64_t have = payload.size();
        // The size doubles after the first step: for n = 200000 the buffer grows to 65536, 131072,
        // then 200000, the last step cut to 68928.
        std::uint64_t step = have > kFirstStep ? have : kFirstStep;
        if (step > n - have) step = n - have;
        payload.resize(have + step);
        in.read(payload.data() + have, static_cast<std::streamsize>(step));
        if (static_cast<std::uint64_t>(in.gcount()) != step) throw_truncated();
    }
}

}  // namespace

void throw_truncated() { throw_error(kTruncatedText); }

std::array<char, kRecordHeaderBytes> record_header(std::uint64_t payload_bytes, std::uint32_t crc) {
    std::array<char, kRecordHeaderBytes> header{};
    header[0] = static_cast<char>(kRecordMarker);
    for (int i = 0; i < 8; ++i) header[1 + i] = static_cast<char>(payload_bytes >> (8 * i));
    for (int i = 0; i < 4; ++i) header[9 + i] = static_cast<char>(crc >> (8 * i));
    return header;
}

// The crc is stored as given; read_record refuses the record unless it matches this payload.
void write_record(std::ostream& out, std::string_view payload, std::uint32_t crc) {
    const auto header = record_header(payload.size(), crc);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    out.write(payload.data(), static_cast<std::streamsize>(payload.size()));
}

void write_section_end(std::ostream& out) { out.put(static_cast<char>(kSectionEndMarker)); }

RecordRead read_record(std::istream& in, std::string& payload, PayloadChecksum checksum) {
    char marker = 0;
    // A stream ending here is truncated as well, since a section must close with its own marker.
    if (!in.get(marker)) throw_truncated();
    if (static_cast<unsigned char>(marker) == kSectionEndMarker) return RecordRead::kSectionEnd;

    char rest[kRecordHeaderBytes - 1];
    in.read(rest, sizeof rest);
    if (in.gcount() != static_cast<std::streamsize>(sizeof rest)) throw_truncated();
    const std::uint64_t n = load_u64(rest);
    const std::uint32_t stored_crc = load_u32(rest + 8);
    if (n > kMaxRecordPayloadBytes) throw_error(kLengthImplausibleText);

    read_payload(in, payload, n);
    if (checksum(payload) != stored_crc) throw_error(kChecksumMismatchText);
    // Records with unknown markers get here only after their checksum has matched.
    return static_cast<unsigned char>(marker) == kRecordMarker ? RecordRead::kRecord : RecordRead::kIgnored;
}

void Reader::fail(const char* message) { throw snapshot_error(message); }

}  // namespace skelda::core::snapshot
