#include "command/framer/resp_parser.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "foundation/simd.h"

namespace skelda::core {
namespace {

using Status = RespParser::StepResult::Status;

constexpr char kCr = '\r';

std::size_t find_crlf(std::string_view buffer, std::size_t limit, std::size_t start) {
    return simd::detail::dispatch().find_crlf(buffer.data(), limit, start);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The whole text must be "-"? digit+; leading zeros are allowed, at most 19
// significant digits, within the signed 64-bit range. Negative values are
// refused like malformed ones, so only the magnitude of a valid, non-negative
// value is returned (-0 reads as 0).
bool parse_length(const char* p, std::size_t n, std::uint64_t& value) {
    bool negative = false;
    if (n > 0 && *p == '-') {
        negative = true;
        ++p;
        --n;
    }
    if (n == 0) return false;
    while (n > 1 && *p == '0') {
        ++p;
        --n;
    }
    if (n > 19) return false;
    // 19 digits cannot wrap a 64-bit value.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; n - i >= 8; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        // All eight are digits when every high nibble is 3 and adding 6 carries
        // out of no low nibble.
        constexpr std::uint64_t kHigh = 0xF0F0F0F0F0F0F0F0ULL;
        constexpr std::uint64_t kThrees = 0x3030303030303030ULL;
        if ((word & kHigh) != kThrees || ((word + 0x0606060606060606ULL) & kHigh) != kThrees) {
            return false;
        }
        if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
        // First digit in the lowest byte: fold digit pairs, then pairs of pairs.
        std::uint64_t digits = word - kThrees;
        digits = digits * 10 + (digits >> 8);
        const std::uint64_t chunk = (((digits & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
                                     (((digits >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
                                    32;
        v = v * 100000000ULL + chunk;
    }
    for (; i < n; ++i) {
        if (!is_digit(p[i])) return false;
        v = v * 10 + static_cast<unsigned>(p[i] - '0');
    }
    if (v > 9223372036854775807ULL) return false;
    if (negative && v != 0) return false;
    value = v;
    return true;
}

bool is_separator(char c) { return c == ' ' || c == '\t'; }

// First position in [i, end) whose byte is not a separator (`separators`
// true) or is one (false); 16 bytes per step, the rest one by one.
std::size_t skip_run(const char* data, std::size_t i, std::size_t end, bool separators) {
    using Bytes16 = unsigned char __attribute__((vector_size(16)));
    while (end - i >= 16) {
        Bytes16 block;
        std::memcpy(&block, data + i, 16);
        const Bytes16 hits = (block == ' ') | (block == '\t');  // 0xFF per separator
        std::uint64_t halves[2];
        std::memcpy(halves, &hits, 16);
        for (int h = 0; h < 2; ++h) {
            // Lanes that end the run: non-separators when skipping separators.
            std::uint64_t stops = separators ? ~halves[h] : halves[h];
            if constexpr (std::endian::native == std::endian::big) stops = __builtin_bswap64(stops);
            if (stops != 0) return i + 8 * h + static_cast<std::size_t>(__builtin_ctzll(stops)) / 8;
        }
        i += 16;
    }
    while (i < end && is_separator(data[i]) == separators) ++i;
    return i;
}

RespParser::StepResult need_more() { return {Status::need_more, 0, {}}; }

RespParser::StepResult fail(std::string_view text) { return {Status::error, 0, text}; }

// The usual "*"/"$" header, one to eighteen decimal digits without a leading zero and a complete
// CR LF, read in one pass. Anything else (a sign, leading zeros, a longer or unfinished line) is
// left to find_header_end and parse_length, which give the same answer for these lines.
[[gnu::always_inline]] inline bool read_plain_header(std::string_view buffer, std::size_t start,
                                                     std::size_t& cr, std::uint64_t& value) {
    const char* data = buffer.data();
    const std::size_t size = buffer.size();
    // One or two digits, the lengths of almost every request, from one load of the four bytes
    // after the type byte.
    if (size - start >= 5) {
        unsigned char b[4];
        std::memcpy(b, data + start + 1, 4);
        const unsigned d0 = b[0] - static_cast<unsigned>('0');
        const unsigned d1 = b[1] - static_cast<unsigned>('0');
        if (d0 <= 9 && b[1] == '\r' && b[2] == '\n') {
            cr = start + 2;
            value = d0;
            return true;
        }
        if (d0 - 1 <= 8 && d1 <= 9 && b[2] == '\r' && b[3] == '\n') {
            cr = start + 3;
            value = d0 * 10 + d1;
            return true;
        }
    }
    const std::size_t limit = std::min<std::size_t>(size, start + 1 + 18);
    std::size_t i = start + 1;
    std::uint64_t v = 0;
    for (; i < limit; ++i) {
        const unsigned digit = static_cast<unsigned char>(data[i]) - static_cast<unsigned>('0');
        if (digit > 9) break;
        v = v * 10 + digit;
    }
    const std::size_t digits = i - start - 1;
    if (digits == 0 || (digits > 1 && data[start + 1] == '0')) return false;
    if (i + 1 >= size || data[i] != kCr || data[i + 1] != '\n') return false;
    cr = i;
    value = v;
    return true;
}

// A whole request array in the usual shape ("*" and "$" headers that read_plain_header takes,
// within the limits, every bulk string and its CR LF present) framed with its state in registers:
// the fields are appended and the end of the frame returned. Anything else returns kNotFound with
// `fields` as it was, and the resumable path reads the frame from its first byte and gives the
// answer (need more, an error, or the same frame).
[[gnu::always_inline]] inline std::size_t frame_plain_array(std::string_view buffer, std::size_t offset,
                                                            const RespLimits& limits,
                                                            std::vector<RespParser::FieldRange>& fields) {
    std::size_t cr = 0;
    std::uint64_t count = 0;
    if (!read_plain_header(buffer, offset, cr, count) || count > limits.max_elements) return simd::kNotFound;
    const std::size_t fields_before = fields.size();
    const char* data = buffer.data();
    const std::size_t size = buffer.size();
    std::size_t p = cr + 2;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t length = 0;
        if (p >= size || data[p] != '$' || !read_plain_header(buffer, p, cr, length) ||
            length > limits.max_bulk_bytes || size - (cr + 2) < length + 2 || data[cr + 2 + length] != '\r' ||
            data[cr + 3 + length] != '\n') {
            fields.resize(fields_before);
            return simd::kNotFound;
        }
        fields.push_back({cr + 2, length});
        p = cr + 4 + length;
    }
    return p;
}

// Where the CR of a "*"/"$" header starting at `start` lies, bounded so that
// a header that never ends cannot make the parser buffer or scan without
// limit. kNotFound: wait for more; `too_long`: the line is over the limit.
std::size_t find_header_end(std::string_view buffer, std::size_t start, bool& too_long) {
    too_long = false;
    const std::size_t size = buffer.size();
    // A header line (type byte to CR) of at most kMaxHeaderLineLength bytes has
    // its CR LF inside [start, start + max + 2).
    const std::size_t window_end = std::min<std::size_t>(size, start + RespParser::kMaxHeaderLineLength + 2);
    std::size_t cr = find_crlf(buffer, window_end, start + 1);
    if (cr != simd::kNotFound) return cr;
    // No CR LF in the window. If the window is full (with its last byte not a
    // CR that an LF could still complete within the limit), the line is too long.
    std::size_t buffered = window_end - start;
    if (buffered > RespParser::kMaxHeaderLineLength + 1 ||
        (buffered == RespParser::kMaxHeaderLineLength + 1 && buffer[window_end - 1] != kCr)) {
        too_long = true;
    }
    return simd::kNotFound;
}

// The CR and number of the "*"/"$" header at `start`, or the step's answer when the line is not
// complete yet (need more) or not acceptable (`too_large` beyond the line limit, `invalid` when it
// is no length).
std::optional<RespParser::StepResult> read_header(std::string_view buffer, std::size_t start,
                                                  std::string_view too_large, std::string_view invalid,
                                                  std::size_t& cr, std::uint64_t& value) {
    if (read_plain_header(buffer, start, cr, value)) return std::nullopt;
    bool too_long = false;
    cr = find_header_end(buffer, start, too_long);
    if (too_long) return fail(too_large);
    if (cr == simd::kNotFound) return need_more();
    if (cr - start > RespParser::kMaxHeaderLineLength) return fail(too_large);
    if (!parse_length(buffer.data() + start + 1, cr - start - 1, value)) return fail(invalid);
    return std::nullopt;
}

// A header number of a value scan: a length or count, or a null (any negative value).
enum class HeaderNumber : std::uint8_t { value, null, bad };

HeaderNumber read_header_number(std::string_view line, std::uint64_t& value) {
    if (!line.empty() && line[0] == '-') {
        std::uint64_t magnitude = 0;
        if (!parse_length(line.data() + 1, line.size() - 1, magnitude)) return HeaderNumber::bad;
        return magnitude == 0 ? (value = 0, HeaderNumber::value) : HeaderNumber::null;
    }
    return parse_length(line.data(), line.size(), value) ? HeaderNumber::value : HeaderNumber::bad;
}

}  // namespace

std::optional<std::uint64_t> resp_value_end(std::string_view buffer, std::uint64_t offset,
                                            const RespLimits& limits) {
    // `remaining` counts the values still to measure, so hostile nesting cannot exhaust the stack.
    std::uint64_t remaining = 1;
    std::uint64_t pos = offset;
    const std::size_t size = buffer.size();
    while (remaining > 0) {
        if (pos >= size) return std::nullopt;
        const char type = buffer[pos];
        const bool sized = type == '$' || type == '!' || type == '=' || type == '*' || type == '>' ||
                           type == '~' || type == '%' || type == '|';
        std::size_t cr = simd::kNotFound;
        if (sized) {
            bool too_long = false;
            cr = find_header_end(buffer, pos, too_long);
            if (too_long || (cr != simd::kNotFound && cr - pos > RespParser::kMaxHeaderLineLength))
                return std::nullopt;
        } else {
            cr = find_crlf(buffer, size, pos + 1);
        }
        if (cr == simd::kNotFound) return std::nullopt;
        const std::string_view line = buffer.substr(pos + 1, cr - pos - 1);
        pos = cr + 2;
        --remaining;
        if (!sized) continue;
        std::uint64_t n = 0;
        const HeaderNumber number = read_header_number(line, n);
        if (number == HeaderNumber::bad) return std::nullopt;
        std::uint64_t add = 0;
        switch (type) {
            case '$':
            case '!':
            case '=':
                if (number == HeaderNumber::null) continue;
                if (n > limits.max_bulk_bytes || n > size || pos + n + 2 > size) return std::nullopt;
                pos += n + 2;
                continue;
            case '%':
            case '|':
                if (number == HeaderNumber::null || n > limits.max_elements) return std::nullopt;
                if (n > UINT64_MAX / 2 - 1) return std::nullopt;
                add = 2 * n + (type == '|' ? 1 : 0);  // the pairs, then (attribute) the value it annotates
                break;
            default:  // '*', '>', '~'
                if (number == HeaderNumber::null) continue;
                if (n > limits.max_elements) return std::nullopt;
                add = n;
                break;
        }
        // Every value needs at least 3 bytes, so a count beyond the buffer can never complete.
        if (add > size) return std::nullopt;
        remaining += add;
    }
    return pos;
}

RespParser::~RespParser() = default;  // the input wipes what it still holds

RespParser::RespParser(RespParser&& other) noexcept
    : own_input_(std::move(other.own_input_)),
      input_(other.input_ == &other.own_input_ ? &own_input_ : other.input_),
      limits_(other.limits_),
      frames_(std::move(other.frames_)),
      fields_(std::move(other.fields_)),
      error_(std::move(other.error_)),
      parse_offset_(other.parse_offset_),
      consumed_offset_(other.consumed_offset_),
      progress_(other.progress_) {
    other.input_ = &other.own_input_;
    other.reset_state();
}

RespParser& RespParser::operator=(RespParser&& other) noexcept {
    if (this == &other) return *this;
    input_->clear();
    own_input_ = std::move(other.own_input_);
    input_ = other.input_ == &other.own_input_ ? &own_input_ : other.input_;
    limits_ = other.limits_;
    frames_ = std::move(other.frames_);
    fields_ = std::move(other.fields_);
    error_ = std::move(other.error_);
    parse_offset_ = other.parse_offset_;
    consumed_offset_ = other.consumed_offset_;
    progress_ = other.progress_;
    other.input_ = &other.own_input_;
    other.reset_state();
    return *this;
}

void RespParser::reset_state() {
    frames_.clear();
    fields_.clear();
    error_.clear();
    parse_offset_ = 0;
    consumed_offset_ = 0;
    progress_ = Progress{};
}

void RespParser::append(std::string_view bytes) {
    if (bytes.empty() || has_error()) return;
    if (frames_.empty()) compact_consumed_prefix();
    input_->append(bytes);
    parse_available();
}

void RespParser::parse() {
    if (has_error()) return;
    if (frames_.empty()) compact_consumed_prefix();
    parse_available();
}

bool RespParser::pop_into(std::vector<std::string_view>& out) {
    if (frames_.empty()) {
        parse();
        if (frames_.empty()) return false;
    }
    const QueuedFrame frame = frames_.front();
    frames_.pop_front();
    // Sized once and written in place: after the first requests the vector has the room.
    out.resize(static_cast<std::size_t>(frame.field_count));
    const char* base = input_->data();
    const FieldRange* field = fields_.data() + frame.first_field;
    std::string_view* to = out.data();
    for (std::uint64_t i = 0; i < frame.field_count; ++i) to[i] = {base + field[i].offset, field[i].length};
    consumed_offset_ = std::max(consumed_offset_, frame.end_offset);
    return true;
}

std::optional<std::vector<std::string_view>> RespParser::pop() {
    std::vector<std::string_view> out;
    if (!pop_into(out)) return std::nullopt;
    return out;
}

void RespParser::clear() {
    input_->clear();
    reset_state();
}

void RespParser::latch_error(std::string_view text) {
    progress_ = Progress{};
    // Frames completed before the bad one stay queued: the client is owed their replies before
    // the error. Everything from the bad frame on is wiped and dropped; truncating moves nothing,
    // so the queued frames' views stay valid.
    const std::size_t keep = frames_.empty() ? 0 : static_cast<std::size_t>(parse_offset_);
    input_->truncate(keep);
    if (keep == 0) {
        input_->clear();
        parse_offset_ = 0;
        consumed_offset_ = 0;
    }
    const std::uint64_t queued_fields =
        frames_.empty() ? 0 : frames_.back().first_field + frames_.back().field_count;
    fields_.resize(static_cast<std::size_t>(queued_fields));
    error_.assign(text);
}

void RespParser::compact_consumed_prefix() {
    if (consumed_offset_ == 0 || !frames_.empty()) return;
    const std::size_t consumed = std::min<std::size_t>(consumed_offset_, input_->size());
    // Consuming moves nothing: the unfinished frame stays where it is.
    input_->consume(consumed);
    if (progress_.active) {
        // Only the unfinished frame's fields are still needed; they are rebased with it.
        fields_.erase(fields_.begin(), fields_.begin() + static_cast<std::ptrdiff_t>(progress_.first_field));
        for (FieldRange& field : fields_) field.offset -= consumed;
        progress_.first_field = 0;
        progress_.next = progress_.next > consumed ? progress_.next - consumed : 0;
        progress_.bulk_end = progress_.bulk_end > consumed ? progress_.bulk_end - consumed : 0;
    } else {
        fields_.clear();
    }
    parse_offset_ = parse_offset_ > consumed ? parse_offset_ - consumed : 0;
    consumed_offset_ = 0;
}

void RespParser::parse_available() {
    const std::string_view buffer = input_->view();
    while (parse_offset_ < buffer.size() && !has_error() && !(limits_.one_frame && !frames_.empty())) {
        if (!progress_.active) {
            if (buffer[parse_offset_] == '*') {
                const std::uint64_t first = fields_.size();
                const std::size_t end = frame_plain_array(buffer, parse_offset_, limits_, fields_);
                if (end != simd::kNotFound) {
                    parse_offset_ = end;
                    frames_.push_back({first, fields_.size() - first, end});
                    continue;
                }
            }
            progress_ = Progress{};
            progress_.active = true;
            progress_.first_field = fields_.size();
        }
        StepResult step = buffer[parse_offset_] == '*' ? resume_array(parse_offset_, progress_, fields_)
                                                       : resume_inline(parse_offset_, progress_, fields_);
        switch (step.status) {
            case Status::need_more: return;  // progress_ stays active; the next append resumes the frame
            case Status::error: latch_error(step.error); return;
            case Status::complete: {
                const std::uint64_t first = progress_.first_field;
                const bool blank_line = buffer[parse_offset_] != '*' && fields_.size() == first;
                progress_ = Progress{};
                parse_offset_ = step.next_offset;
                if (blank_line) {
                    // A blank inline line is no request: clients send one as a keep-alive or
                    // as the end marker of a bulk load, and an answer to it would put every
                    // later reply one behind. Its bytes go with the frame before it, or at once.
                    if (frames_.empty()) consumed_offset_ = step.next_offset;
                    else frames_.back().end_offset = step.next_offset;
                    break;
                }
                frames_.push_back({first, fields_.size() - first, step.next_offset});
                break;
            }
        }
    }
}

RespParser::StepResult RespParser::parse_one(std::uint64_t offset, std::vector<FieldRange>& fields) const {
    if (offset >= input_->size()) return need_more();
    if (input_->data()[offset] == '*') return parse_resp_array(offset, fields);
    return parse_inline(offset, fields);
}

RespParser::StepResult RespParser::parse_resp_array(std::uint64_t offset,
                                                    std::vector<FieldRange>& fields) const {
    Progress progress;
    return resume_array(offset, progress, fields);
}

RespParser::StepResult RespParser::parse_inline(std::uint64_t offset, std::vector<FieldRange>& fields) const {
    Progress progress;
    return resume_inline(offset, progress, fields);
}

RespParser::StepResult RespParser::resume_array(std::uint64_t offset, Progress& progress,
                                                std::vector<FieldRange>& fields) const {
    const std::string_view buffer = input_->view();
    const std::size_t size = buffer.size();
    if (!progress.header_done) {
        std::size_t header_cr = 0;
        std::uint64_t count = 0;
        if (auto early = read_header(buffer, offset, kRespErrorMultibulkTooLarge,
                                     kRespErrorInvalidMultibulkLength, header_cr, count)) {
            return *early;
        }
        if (count > limits_.max_elements) return fail(kRespErrorMultibulkTooLarge);
        progress.header_done = true;
        progress.count = count;
        progress.elements_done = 0;
        progress.next = header_cr + 2;
    }

    // Slots are added as elements arrive, never reserved from the declared
    // count: a header alone must not buy the sender memory.
    std::size_t p = progress.next;
    for (; progress.elements_done < progress.count; ++progress.elements_done) {
        progress.next = p;
        if (p >= size) return need_more();
        if (buffer[p] != '$') return fail(kRespErrorExpectedBulkString);
        std::size_t cr = 0;
        std::uint64_t length = 0;
        if (auto early =
                read_header(buffer, p, kRespErrorBulkTooLarge, kRespErrorInvalidBulkLength, cr, length)) {
            return *early;
        }
        if (length > limits_.max_bulk_bytes) return fail(kRespErrorBulkTooLarge);
        const std::size_t data_start = cr + 2;
        if (size < data_start + length + 2) {
            progress.bulk_end = data_start + length + 2;
            return need_more();
        }
        progress.bulk_end = 0;
        if (buffer[data_start + length] != '\r' || buffer[data_start + length + 1] != '\n') {
            return fail(kRespErrorInvalidBulkTerminator);
        }
        fields.push_back({data_start, length});
        p = data_start + length + 2;
    }
    progress.next = p;
    return {Status::complete, p, {}};
}

RespParser::StepResult RespParser::resume_inline(std::uint64_t offset, Progress& progress,
                                                 std::vector<FieldRange>& fields) const {
    const std::string_view buffer = input_->view();
    const std::size_t size = buffer.size();
    const std::uint64_t max_inline = limits_.max_inline_bytes;
    // Only the first max_inline + 2 bytes can hold the line end of an
    // acceptable line; a longer line is refused whether or not it is complete.
    const std::size_t window_end = std::min<std::size_t>(size, offset + max_inline + 2);
    const std::size_t cr = find_crlf(buffer, window_end, std::max<std::uint64_t>(offset, progress.next));
    if (cr == simd::kNotFound) {
        // No line end before window_end - 1; its last byte may be a CR whose LF
        // is still to come, so the next search starts there.
        progress.next = std::max<std::uint64_t>(offset, window_end == 0 ? 0 : window_end - 1);
        std::size_t buffered = window_end - offset;
        // A trailing CR may still be completed by an LF without passing the limit.
        if (buffered > max_inline + 1 || (buffered == max_inline + 1 && buffer[window_end - 1] != kCr)) {
            return fail(kRespErrorInlineTooLarge);
        }
        return need_more();
    }
    if (cr - offset > max_inline) return fail(kRespErrorInlineTooLarge);
    const char* data = buffer.data();
    std::size_t i = offset;
    while (i < cr) {
        i = skip_run(data, i, cr, true);
        const std::size_t start = i;
        i = skip_run(data, i, cr, false);
        if (i > start) fields.push_back({start, i - start});
    }
    return {Status::complete, cr + 2, {}};
}

void RespParser::check_invariants() const {
    const std::size_t buffered = input_->size();
    if (!(consumed_offset_ <= parse_offset_ && parse_offset_ <= buffered)) {
        throw std::logic_error("RespParser: offsets out of order");
    }
    if (limits_.one_frame && frames_.size() > 1) {
        throw std::logic_error("RespParser: more than one frame queued under one_frame");
    }
    if (has_error() &&
        (parse_offset_ != buffered || progress_.active ||
         (!frames_.empty() && fields_.size() != frames_.back().first_field + frames_.back().field_count))) {
        throw std::logic_error("RespParser: error latched with data held");
    }
    std::uint64_t next_field = frames_.empty() ? 0 : frames_.front().first_field;
    std::uint64_t previous_end = consumed_offset_;
    for (const QueuedFrame& frame : frames_) {
        if (frame.first_field != next_field) {
            throw std::logic_error("RespParser: queued fields not contiguous");
        }
        if (frame.end_offset <= previous_end) {
            throw std::logic_error("RespParser: frames out of order");
        }
        for (std::uint64_t i = 0; i < frame.field_count; ++i) {
            const FieldRange& field = fields_.at(frame.first_field + i);
            if (field.offset < previous_end || field.offset + field.length > frame.end_offset) {
                throw std::logic_error("RespParser: field outside its frame");
            }
        }
        next_field = frame.first_field + frame.field_count;
        previous_end = frame.end_offset;
    }
    if (next_field > fields_.size() || previous_end > parse_offset_) {
        throw std::logic_error("RespParser: queued frames past the parsed input");
    }
    if (progress_.active) {
        if (progress_.first_field < next_field ||
            fields_.size() - progress_.first_field != progress_.elements_done) {
            throw std::logic_error("RespParser: fields of the unfinished frame miscounted");
        }
        for (std::size_t i = progress_.first_field; i < fields_.size(); ++i) {
            if (fields_[i].offset < parse_offset_ || fields_[i].offset + fields_[i].length > buffered) {
                throw std::logic_error("RespParser: field of the unfinished frame out of place");
            }
        }
    } else if (!frames_.empty() && next_field != fields_.size()) {
        throw std::logic_error("RespParser: fields past the last queued frame");
    }
}

}  // namespace skelda::core
