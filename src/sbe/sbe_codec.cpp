/*
 * Decodes requests and encodes replies in place over buffers the caller owns, and holds the tables
 * that describe each template's layout. A message decoder or encoder moves one cursor, position_,
 * and its group objects move that same cursor, so blocks, groups and var-data must be handled in
 * wire order. Decoder offsets count from the header, encoder offsets from the length word before
 * it, which finish() fills in last. FrameBuilder writes the same format into a string of its own
 * that grows as parts are added.
 */
#include "sbe/sbe_codec.h"

#include <algorithm>

namespace skelda_sbe {

// Callers rely on this never returning: the code after a failed check reads or writes without
// testing again.
void codec_error(const char* text) { throw std::runtime_error(text); }

// ---- decoding --------------------------------------------------------------------------------

MessageDecoder::MessageDecoder(const char* data, std::uint64_t length) : data_(data), length_(length) {
    // Must come before block_length(), which needs a whole header to read.
    if (length < kHeaderBytes) codec_error(codec_text::kFlyweightTooShort);
    // The cursor starts after the block length the sender declared, not the one in the schema
    // table, so extra trailing block fields are stepped over.
    position_ = sbeCheckPosition(kHeaderBytes + std::uint64_t{block_length()});
}

// Returns a view into the frame, not a copy, so it lives only as long as the frame's bytes. With
// the cursor at 26 and a length word of 3, the view covers bytes 30 to 32 and the cursor moves to
// 33.
std::string_view MessageDecoder::var_data() {
    const std::uint64_t p = position_;
    sbeCheckPosition(p + 4);
    const std::uint32_t n = load_le<std::uint32_t>(data_ + p);
    // The sum is done in 64 bits because p is, so a length word near 4 GiB cannot wrap round and
    // pass the check.
    sbeCheckPosition(p + 4 + n);
    position_ = p + 4 + n;
    return {data_ + p + 4, n};
}

// Reads the entry block size and the entry count, then leaves the cursor at the first entry. The
// returned decoder works on this message's cursor, so the message must outlive it, and its entries
// must be read to the end before whatever follows the group.
GroupDecoder MessageDecoder::group() {
    if (position_ + kGroupHeaderBytes > length_) codec_error(codec_text::kFlyweightTooShort);
    const std::uint16_t block = load_le<std::uint16_t>(data_ + position_);
    const std::uint16_t count = load_le<std::uint16_t>(data_ + position_ + 2);
    position_ += kGroupHeaderBytes;
    return GroupDecoder(*this, block, count);
}

// Steps to the next entry and returns false once the declared count is used up. The cursor passes
// only the fixed part: an 8-byte entry at 30 leaves it at 38, and the entry's var-data must then
// be read through the message before the next call.
bool GroupDecoder::next() {
    if (index_ >= count_) return false;
    MessageDecoder& m = *message_;
    if (m.position_ + entry_block_ > m.length_) codec_error(codec_text::kNextGroupIndex);
    entry_offset_ = m.position_;
    m.position_ += entry_block_;
    ++index_;
    return true;
}

// Uses the remembered entry offset, not the cursor, so fixed fields can still be read after the
// entry's var-data.
const char* GroupDecoder::entry_field(std::uint32_t offset, std::uint32_t width) const {
    // The entry's fixed part was checked against the message in next(); a field beyond the
    // block the sender declared would read into the entry's var-data or past the frame.
    if (index_ == 0) codec_error(codec_text::kIndexBeyondCount);
    // Widened to 64 bits so that a large offset cannot wrap. In an 8-byte entry, offset 0 with
    // width 8 fits, while offset 1 with width 8 ends at 9 and is refused.
    if (std::uint64_t{offset} + width > entry_block_) codec_error(codec_text::kNextGroupIndex);
    return message_->data_ + entry_offset_ + offset;
}

// Follows the same path as the decoder's constructor and var_data(), but reports a short frame as
// nullopt instead of throwing. It fits only templates whose var-data starts right after the block;
// where a group comes first, the group header would be taken for a length.
std::optional<std::string_view> peek_first_var_data(const char* message, std::uint64_t length) noexcept {
    if (length < kHeaderBytes) return std::nullopt;
    const std::uint64_t p = kHeaderBytes + std::uint64_t{load_le<std::uint16_t>(message)};
    if (p + 4 > length) return std::nullopt;
    const std::uint32_t n = load_le<std::uint32_t>(message + p);
    if (p + 4 + n > length) return std::nullopt;
    return std::string_view(message + p + 4, n);
}

// ---- encoding --------------------------------------------------------------------------------

MessageEncoder::MessageEncoder(char* buffer, std::uint64_t capacity, std::uint16_t block_length,
                               std::uint16_t template_id)
    : buffer_(buffer), capacity_(capacity), block_length_(block_length) {
    if (4 + kHeaderBytes > capacity) codec_error(codec_text::kFlyweightTooShort);
    // The offset of the first byte after the block, counted from the length word: an 8-byte block
    // gives 4 + 8 + 8 = 20.
    position_ = 4 + kHeaderBytes + std::uint64_t{block_length};
    if (position_ > capacity) codec_error(codec_text::kBufferTooShort);
    store_le<std::uint16_t>(buffer + 4, block_length);
    store_le<std::uint16_t>(buffer + 6, template_id);
    store_le<std::uint16_t>(buffer + 8, kSchemaId);
    store_le<std::uint16_t>(buffer + 10, kSchemaVersion);
    // Block fields the caller does not set go out as zero, not as whatever the buffer held.
    std::memset(buffer + 12, 0, block_length);
}

// The room for length word and bytes is checked before anything is written, so a refused call
// leaves the cursor where it was.
void MessageEncoder::var_data(std::string_view bytes) {
    if (position_ + 4 > capacity_) codec_error(codec_text::kBufferTooShort);
    if (position_ + 4 + bytes.size() > capacity_) codec_error(codec_text::kBufferTooShort);
    store_le<std::uint32_t>(buffer_ + position_, static_cast<std::uint32_t>(bytes.size()));
    // An empty view may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!bytes.empty()) std::memcpy(buffer_ + position_ + 4, bytes.data(), bytes.size());
    position_ += 4 + bytes.size();
}

// The count is written at once, so the caller has to follow with exactly that many next_entry()
// calls, each with its var-data.
GroupEncoder MessageEncoder::group(std::uint16_t entry_block, std::uint64_t count) {
    // Tested while still 64 bits wide; cast first, 65,536 would become 0 and pass.
    if (count > kMaxGroupEntries) codec_error(codec_text::kCountOutOfRange);
    if (position_ + kGroupHeaderBytes > capacity_) codec_error(codec_text::kFlyweightTooShort);
    store_le<std::uint16_t>(buffer_ + position_, entry_block);
    store_le<std::uint16_t>(buffer_ + position_ + 2, static_cast<std::uint16_t>(count));
    position_ += kGroupHeaderBytes;
    return GroupEncoder(*this, entry_block, static_cast<std::uint32_t>(count));
}

// Call this last: the length word covers all bytes after itself. With the cursor at 20 it stores
// 16 and returns 20, the size of the whole frame.
std::uint64_t MessageEncoder::finish() noexcept {
    store_le<std::uint32_t>(buffer_, static_cast<std::uint32_t>(position_ - 4));
    return position_;
}

// Opens the next entry by claiming its fixed part at the cursor. The entry's var-data goes after
// it, so it must be written before the following call.
void GroupEncoder::next_entry() {
    if (index_ >= count_) codec_error(codec_text::kIndexBeyondCount);
    MessageEncoder& m = *message_;
    if (m.position_ + entry_block_ > m.capacity_) codec_error(codec_text::kNextGroupIndex);
    entry_offset_ = m.position_;
    // Cleared first so that fields left unset are sent as zero.
    std::memset(m.buffer_ + entry_offset_, 0, entry_block_);
    m.position_ += entry_block_;
    ++index_;
}

// Gives a place to write inside the current entry, valid only after the first next_entry(). The
// bounds test keeps a field from running into the var-data behind the fixed part.
char* GroupEncoder::entry_field(std::uint32_t offset, std::uint32_t width) {
    if (index_ == 0) codec_error(codec_text::kIndexBeyondCount);
    if (std::uint64_t{offset} + width > entry_block_) codec_error(codec_text::kNextGroupIndex);
    return message_->buffer_ + entry_offset_ + offset;
}

// ---- FrameBuilder ----------------------------------------------------------------------------

FrameBuilder::FrameBuilder(std::uint16_t template_id, std::uint16_t block_length)
    : bytes_(4 + kHeaderBytes + block_length, '\0'), block_length_(block_length) {
    // The string starts filled with zeros, so the block needs no clearing, and the length word
    // stays zero until frame() sets it.
    store_le<std::uint16_t>(bytes_.data() + 4, block_length);
    store_le<std::uint16_t>(bytes_.data() + 6, template_id);
    store_le<std::uint16_t>(bytes_.data() + 8, kSchemaId);
    store_le<std::uint16_t>(bytes_.data() + 10, kSchemaVersion);
}

FrameBuilder& FrameBuilder::var(std::string_view bytes) {
    char len[4];
    store_le<std::uint32_t>(len, static_cast<std::uint32_t>(bytes.size()));
    bytes_.append(len, 4);
    bytes_.append(bytes);
    return *this;
}

// Remembers the entry size for the entry() calls that follow, so these must come before another
// group is opened. The count is written as given and has to match the entries added.
FrameBuilder& FrameBuilder::group(std::uint16_t entry_block, std::uint16_t count) {
    char head[4];
    store_le<std::uint16_t>(head, entry_block);
    store_le<std::uint16_t>(head + 2, count);
    bytes_.append(head, 4);
    entry_block_ = entry_block;
    return *this;
}

// Makes each entry exactly the declared size: shorter input is padded with zeros, longer input is
// cut. With an entry size of 9, one given byte is followed by eight zeros.
FrameBuilder& FrameBuilder::entry(std::string_view fixed) {
    // An index and not a pointer, because the append may move the string's storage.
    const std::size_t at = bytes_.size();
    bytes_.append(entry_block_, '\0');
    std::memcpy(bytes_.data() + at, fixed.data(), std::min<std::size_t>(fixed.size(), entry_block_));
    return *this;
}

// Entries have no fixed part here, only var-data, hence the entry size 0. Items a, bb and c take 4
// + 5 + 6 + 5 = 20 bytes. The count is narrowed to 16 bits, so the caller must keep the number of
// items within that range.
FrameBuilder& FrameBuilder::var_group(std::span<const std::string_view> items) {
    group(0, static_cast<std::uint16_t>(items.size()));
    for (std::string_view item : items) var(item);
    return *this;
}

// Sets the length word anew on each call, so more parts may be added and the frame taken again.
// The reference is to the builder's own string and changes with it.
const std::string& FrameBuilder::frame() {
    store_le<std::uint32_t>(bytes_.data(), static_cast<std::uint32_t>(bytes_.size() - 4));
    return bytes_;
}

// ---- the schema ------------------------------------------------------------------------------

namespace {

// Each row gives id, name, block size, group entry size, the block's fields, and then the groups
// and var-data in wire order. Fields are packed without padding, so the sizes must equal their
// sum: ZRange has 8 + 8 + 1 + 1 = 18. A handler must read the last column from left to right, as
// eval_common does for Eval.
constexpr TemplateInfo kRequests[] = {
    {16, "Ping", 0, 0, "", ""},
    {17, "ZAdd", 1, 8, "flags:u8", "entries[score:f64 member] key"},
    {18, "ZCard", 0, 0, "", "key"},
    {19, "ZScore", 0, 0, "", "key member"},
    {20, "ZRank", 0, 0, "", "key member"},
    {21, "ZRange", 18, 0, "start:i64 stop:i64 withScores:u8 reverse:u8", "key"},
    {22, "Get", 0, 0, "", "key"},
    {23, "Set", 10, 0, "flags:u8 expiryUnit:u8 expiry:i64", "key value"},
    {24, "GetSet", 0, 0, "", "key value"},
    {25, "SetNx", 0, 0, "", "key value"},
    {26, "GetDel", 0, 0, "", "key"},
    {27, "StrLen", 0, 0, "", "key"},
    {28, "Append", 0, 0, "", "key value"},
    {29, "Incr", 0, 0, "", "key"},
    {30, "Decr", 0, 0, "", "key"},
    {31, "IncrBy", 8, 0, "increment:i64", "key"},
    {32, "DecrBy", 8, 0, "decrement:i64", "key"},
    {33, "IncrByFloat", 8, 0, "increment:f64", "key"},
    {34, "Del", 0, 0, "", "keys[key]"},
    {35, "Exists", 0, 0, "", "keys[key]"},
    {36, "Type", 0, 0, "", "key"},
    {37, "Expire", 9, 0, "expiry:i64 flags:u8", "key"},
    {38, "PExpire", 9, 0, "expiry:i64 flags:u8", "key"},
    {39, "ExpireAt", 9, 0, "expiry:i64 flags:u8", "key"},
    {40, "PExpireAt", 9, 0, "expiry:i64 flags:u8", "key"},
    {41, "Ttl", 0, 0, "", "key"},
    {42, "PTtl", 0, 0, "", "key"},
    {43, "Persist", 0, 0, "", "key"},
    {44, "ExpireTime", 0, 0, "", "key"},
    {45, "PExpireTime", 0, 0, "", "key"},
    {46, "HSet", 0, 0, "", "entries[field value] key"},
    {47, "HSetNx", 0, 0, "", "key field value"},
    {48, "HGet", 0, 0, "", "key field"},
    {49, "HMGet", 0, 0, "", "fields[field] key"},
    {50, "HDel", 0, 0, "", "fields[field] key"},
    {51, "HGetAll", 0, 0, "", "key"},
    {52, "HKeys", 0, 0, "", "key"},
    {53, "HVals", 0, 0, "", "key"},
    {54, "HLen", 0, 0, "", "key"},
    {55, "HExists", 0, 0, "", "key field"},
    {56, "HStrLen", 0, 0, "", "key field"},
    {57, "HIncrBy", 8, 0, "increment:i64", "key field"},
    {58, "ZRevRank", 0, 0, "", "key member"},
    {59, "ZRem", 0, 0, "", "members[member] key"},
    {60, "ZRemRangeByScore", 18, 0, "min:f64 minExclusive:u8 max:f64 maxExclusive:u8", "key"},
    {61, "GetRange", 16, 0, "start:i64 stop:i64", "key"},
    {62, "SetRange", 8, 0, "byteOffset:i64", "key value"},
    {63, "MSet", 0, 0, "", "entries[key value]"},
    {64, "MGet", 0, 0, "", "keys[key]"},
    {65, "Echo", 0, 0, "", "message"},
    {66, "SkeldaCad", 0, 0, "", "key expected"},
    {67, "SkeldaCaExpire", 8, 0, "ttlMs:i64", "key expected"},
    {68, "SkeldaCas", 0, 0, "", "key expected value"},
    {69, "SkeldaTdRescore", 25, 0, "now:f64 halfLife:f64 limit:i64 mode:u8", "key"},
    {70, "SkeldaIncrEx", 8, 0, "ttlSeconds:i64", "key"},
    {71, "SkeldaZWindow", 24, 0, "score:f64 window:f64 maxSize:i64", "key member"},
    {72, "SkeldaIncrBound", 16, 0, "increment:i64 bound:i64", "key"},
    {73, "SkeldaDecrPos", 0, 0, "", "key"},
    {74, "SkeldaHCad", 0, 0, "", "key field expected"},
    {75, "SkeldaHSetGt", 0, 0, "", "key field value"},
    {76, "SkeldaClaim", 8, 0, "ttlSeconds:i64", "key resultKey value"},
    {77, "SkeldaOptimize", 8, 0, "density:f64", "key"},
    {78, "Info", 0, 0, "", ""},
    {79, "Eval", 1, 0, "engine:u8", "keys[key] arguments[argument] script"},
    {80, "EvalSha", 1, 0, "engine:u8", "keys[key] arguments[argument] sha"},
    {81, "Script", 1, 0, "engine:u8", "arguments[argument]"},
    {82, "SkeldaMemory", 0, 0, "", "key"},
    {83, "SkeldaSave", 1, 0, "flags:u8", "path"},
    {84, "SkeldaLoad", 0, 0, "", "path"},
    {85, "LPush", 2, 0, "implementation:u8 onlyIfExists:u8", "values[value] key"},
    {86, "RPush", 2, 0, "implementation:u8 onlyIfExists:u8", "values[value] key"},
    {87, "LPop", 8, 0, "count:i64", "key"},
    {88, "RPop", 8, 0, "count:i64", "key"},
    {89, "LLen", 0, 0, "", "key"},
    {90, "LIndex", 8, 0, "index:i64", "key"},
    {91, "LRange", 16, 0, "start:i64 stop:i64", "key"},
    {92, "LSet", 8, 0, "index:i64", "key value"},
    {93, "LTrim", 16, 0, "start:i64 stop:i64", "key"},
    {94, "LRem", 8, 0, "count:i64", "key value"},
    {95, "LInsert", 1, 0, "before:u8", "key pivot value"},
    {96, "Subscribe", 0, 0, "", "channels[channel]"},
    {97, "Unsubscribe", 0, 0, "", "channels[channel]"},
    {98, "PSubscribe", 0, 0, "", "patterns[pattern]"},
    {99, "PUnsubscribe", 0, 0, "", "patterns[pattern]"},
    {100, "Publish", 0, 0, "", "channel payload"},
    {101, "PubSub", 1, 0, "operation:u8", "arguments[argument]"},
    {102, "SAdd", 0, 0, "", "members[member] key"},
    {103, "SRem", 0, 0, "", "members[member] key"},
    {104, "SCard", 0, 0, "", "key"},
    {105, "SIsMember", 0, 0, "", "key member"},
    {106, "SMIsMember", 0, 0, "", "members[member] key"},
    {107, "SMembers", 0, 0, "", "key"},
    {108, "SPop", 8, 0, "count:i64", "key"},
    {109, "SRandMember", 8, 0, "count:i64", "key"},
    {110, "SMove", 0, 0, "", "source destination member"},
    {111, "SInter", 0, 0, "", "keys[key]"},
    {112, "SUnion", 0, 0, "", "keys[key]"},
    {113, "SDiff", 0, 0, "", "keys[key]"},
    {114, "SInterStore", 0, 0, "", "keys[key] destination"},
    {115, "SUnionStore", 0, 0, "", "keys[key] destination"},
    {116, "SDiffStore", 0, 0, "", "keys[key] destination"},
    {117, "SInterCard", 8, 0, "limit:i64", "keys[key]"},
    {118, "SScan", 16, 0, "cursor:u64 count:i64", "key pattern"},
    {119, "ZIncrBy", 8, 0, "increment:f64", "key member"},
    {120, "ZRangeByScore", 36, 0,
     "min:f64 max:f64 offset:u64 count:i64 minExclusive:u8 maxExclusive:u8 reverse:u8 withScores:u8", "key"},
    {121, "ZCount", 18, 0, "min:f64 max:f64 minExclusive:u8 maxExclusive:u8", "key"},
    {122, "ZMScore", 0, 0, "", "members[member] key"},
    {123, "ZPop", 9, 0, "count:u64 highest:u8", "key"},
    {124, "ZScan", 17, 0, "cursor:u64 count:u64 hasPattern:u8", "key pattern"},
    {126, "Scan", 18, 0, "cursor:u64 count:u64 hasPattern:u8 hasType:u8", "pattern type"},
    {127, "HScan", 18, 0, "cursor:u64 count:u64 hasPattern:u8 noValues:u8", "key pattern"},
};

// Same columns for replies, with ids equal to the ReplyTemplate values. A ScriptReply node has 1 +
// 8 + 4 = 13 fixed bytes before its text. Id 125 lies among the request ids and is left out of the
// request table, so an id names one template in either direction.
constexpr TemplateInfo kReplies[] = {
    {1, "NilReply", 0, 0, "", ""},
    {2, "StatusReply", 0, 0, "", "text"},
    {3, "ErrorReply", 0, 0, "", "code message"},
    {4, "IntReply", 8, 0, "value:i64", ""},
    {5, "DoubleReply", 8, 0, "value:f64", ""},
    {6, "BulkReply", 0, 0, "", "value"},
    {7, "ArrayReply", 0, 0, "", "items[item]"},
    {8, "ScoredArrayReply", 0, 8, "", "entries[score:f64 member]"},
    {9, "NullableArrayReply", 0, 1, "", "entries[present:u8 value]"},
    {10, "ScriptReply", 0, 13, "", "nodes[kind:u8 integer:i64 count:u32 text]"},
    {11, "MapReply", 0, 0, "", "entries[field value]"},
    {12, "PushReply", 5, 0, "kind:u8 count:u32", "pattern channel payload"},
    {13, "NumSubReply", 0, 4, "", "entries[subscribers:u32 channel]"},
    {14, "NullableDoubleArrayReply", 0, 9, "", "entries[present:u8 value:f64]"},
    {15, "ScoredScanReply", 8, 8, "cursor:u64", "entries[score:f64 member]"},
    {125, "StringScanReply", 8, 0, "cursor:u64", "items[item]"},
};

// Maps an id straight to its row; ids without a request stay null. A new id of 128 or more needs
// both this array and the bound in find_request_template raised. Two rows with the same id would
// leave the later one in place without a warning.
struct RequestIndex {
    const TemplateInfo* by_id[128] = {};
    constexpr RequestIndex() {
        for (const TemplateInfo& t : kRequests) by_id[t.id] = &t;
    }
};
// Being constexpr, it is built at compile time, so an id outside the array stops the build, and
// lookups never depend on the order of static initialisation.
constexpr RequestIndex kRequestIndex{};

}  // namespace

std::span<const TemplateInfo> request_templates() noexcept { return kRequests; }
std::span<const TemplateInfo> reply_templates() noexcept { return kReplies; }

// The id can be any 16-bit value from the wire, so it is bounded before indexing. Null means no
// such request: 200 fails the bound, while 5 and 125 find an empty slot.
const TemplateInfo* find_request_template(std::uint16_t id) noexcept {
    return id < 128 ? kRequestIndex.by_id[id] : nullptr;
}

}  // namespace skelda_sbe
