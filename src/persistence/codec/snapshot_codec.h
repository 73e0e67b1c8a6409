#pragma once
// The record codec shared by every snapshot payload writer and reader.
//
// Fields are little-endian: u8 one byte, u32 four, u64 eight, a double as the u64 of its bit
// pattern, a string as a u32 length then its bytes (no terminator, no padding).
//
// A record on a stream: marker byte 1, payload length n (u64), CRC-32C of the payload (u32), then
// the n payload bytes. A section ends with a single 0 byte. Records with another non-zero marker
// are read, verified and skipped.
//
// The Reader never reads past `end`: every read checks the remaining length first and throws
// snapshot_error "snapshot truncated" otherwise; it throws for nothing else. Views it returns point
// into the caller's buffer, which must outlive them.

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace skelda::core::snapshot {

// The one exception of every snapshot failure; its message is one of the texts below.
class snapshot_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* kTruncatedText = "snapshot truncated";
inline constexpr const char* kLengthImplausibleText = "snapshot length implausible";
inline constexpr const char* kChecksumMismatchText = "snapshot checksum mismatch";
inline constexpr const char* kWriteFailedText = "snapshot write failed";

[[noreturn]] void throw_truncated();

// Appends fields to the payload string it points at; does not own it.
struct Writer {
    std::string* out = nullptr;

    void u8(std::uint8_t v) { out->push_back(static_cast<char>(v)); }
    void u32(std::uint32_t v) {
        char b[4];
        for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
        out->append(b, 4);
    }
    void u64(std::uint64_t v) {
        char b[8];
        for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
        out->append(b, 8);
    }
    void f64(double v) { u64(std::bit_cast<std::uint64_t>(v)); }
    // Raw bytes with no length (fixed-size fields such as control-byte arrays).
    void bytes(const void* data, std::size_t n) { out->append(static_cast<const char*>(data), n); }
    // Low 32 bits of the length, then the bytes. Every stored string is far below 4 GiB.
    void str(std::string_view s) {
        u32(static_cast<std::uint32_t>(s.size()));
        out->append(s.data(), s.size());
    }
};

// Bounds-checked cursor over one record (or header) held in memory.
struct Reader {
    const char* cur = nullptr;
    const char* end = nullptr;

    // How code that reads through a Reader without knowing this library refuses a record.
    [[noreturn]] static void fail(const char* message);
    [[noreturn]] static void fail_truncated() { throw_truncated(); }

    Reader() = default;
    Reader(const char* begin, const char* finish) : cur(begin), end(finish) {}
    explicit Reader(std::string_view bytes) : cur(bytes.data()), end(bytes.data() + bytes.size()) {}

    std::size_t remaining() const noexcept { return static_cast<std::size_t>(end - cur); }

    // Throws "snapshot truncated" unless at least n bytes remain.
    void need(std::size_t n) const {
        if (remaining() < n) throw_truncated();
    }

    // The next sizeof(T) bytes as a little-endian unsigned integer (unsigned int: 4 bytes,
    // unsigned long: 8 bytes, also unsigned char / unsigned short / unsigned long long).
    template <class T>
    T get() {
        static_assert(std::is_integral_v<T> && std::is_unsigned_v<T>, "get<T> reads unsigned integers");
        need(sizeof(T));
        T v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            v |= static_cast<T>(static_cast<T>(static_cast<unsigned char>(cur[i])) << (8 * i));
        }
        cur += sizeof(T);
        return v;
    }

    std::uint8_t u8() { return get<unsigned char>(); }
    std::uint32_t u32() { return get<unsigned int>(); }
    std::uint64_t u64() { return get<unsigned long>(); }
    double f64() { return std::bit_cast<double>(static_cast<std::uint64_t>(get<unsigned long>())); }

    // A view of the next n raw bytes.
    std::string_view bytes(std::size_t n) {
        need(n);
        std::string_view v(cur, n);
        cur += n;
        return v;
    }

    // A view of the next string (u32 length, then the bytes), pointing into the buffer.
    std::string_view str() {
        const std::uint32_t len = get<unsigned int>();
        return bytes(len);
    }
};

// Record framing.
inline constexpr std::uint8_t kRecordMarker = 1;
inline constexpr std::uint8_t kSectionEndMarker = 0;
inline constexpr std::size_t kRecordHeaderBytes = 13;
inline constexpr std::uint64_t kMaxRecordPayloadBytes = std::uint64_t{1} << 40;

// The checksum of the framing (CRC-32C). Passed in so that the codec does not depend on the
// checksum back-ends that sit above it.
using PayloadChecksum = std::uint32_t (*)(std::string_view payload);

// The 13-byte header of a record: marker 1, payload length, CRC of the payload.
std::array<char, kRecordHeaderBytes> record_header(std::uint64_t payload_bytes, std::uint32_t crc);

// Writes header then payload as two writes; stream state is left for the caller to check.
void write_record(std::ostream& out, std::string_view payload, std::uint32_t crc);

// Writes the end marker of a section.
void write_section_end(std::ostream& out);

enum class RecordRead {
    kSectionEnd,  // the 0 byte: the section is over, `payload` untouched
    kRecord,      // marker 1: `payload` holds the verified payload
    kIgnored,     // another non-zero marker: read and verified, to be skipped
};

// Reads one record or the section end. Throws snapshot_error "snapshot truncated" when the stream
// ends inside it, "snapshot length implausible" for a length above 2^40 (before allocating),
// "snapshot checksum mismatch" when the CRC differs. `payload` is reused across calls.
RecordRead read_record(std::istream& in, std::string& payload, PayloadChecksum checksum);

}  // namespace skelda::core::snapshot
