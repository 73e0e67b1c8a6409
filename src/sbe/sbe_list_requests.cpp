// The list templates: LPush, RPush, LPop, RPop, LLen, LIndex, LRange, LSet, LTrim, LRem and
// LInsert. Every write replicates in command form, as the plain RESP command (no implementation
// prefix), so a follower creates lists with its own default.

#include <algorithm>
#include <array>
#include <charconv>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/command_table.h"
#include "command/execute.h"
#include "sbe/sbe_dispatch.h"
#include "sbe/sbe_handlers.h"
#include "sbe/codec/sbe_replies.h"
#include "sbe/codec/sbe_texts.h"
#include "sbe/sbe_type_requests.h"
#include "store/store.h"

namespace skelda::core::sbe {
namespace {

using detail::reset;
using skelda_sbe::MessageDecoder;

// Sent when a push carries no values at all.
constexpr std::string_view kPushArity = "wrong number of arguments for list push command";
constexpr std::string_view kInvalidImplementation = "invalid list implementation";
constexpr std::string_view kPopCountRange = client_text::kCountNotPositive.message();
constexpr std::string_view kNoSuchKey = client_text::kNoSuchKey.message();
constexpr std::string_view kIndexOutOfRange = client_text::kIndexOutOfRange.message();

// Values and replication arguments have separate buffers because a push copies the first into the
// second. The views are valid only during the request.
thread_local std::vector<std::string_view> value_scratch;
thread_local std::vector<std::string_view> argument_scratch;
thread_local std::vector<std::string> element_scratch;

// The decimal text of a signed 64-bit value, in a caller's buffer.
class Decimal {
public:
    explicit Decimal(std::int64_t v) {
        // The longest 64-bit value, -9223372036854775808, takes 20 characters, so the 24-byte
        // buffer always suffices and the error code needs no check.
        const auto r = std::to_chars(buffer_.data(), buffer_.data() + buffer_.size(), v);
        size_ = static_cast<std::size_t>(r.ptr - buffer_.data());
    }
    // The view points into this object and has no terminating zero, so the object must outlive
    // each use. That is why callers keep it in a named local until replicate() returns.
    std::string_view view() const { return {buffer_.data(), size_}; }

private:
    std::array<char, 24> buffer_{};
    std::size_t size_ = 0;
};

void replicate(const CommandExecutionOptions& options, Store& store, CommandType type, std::string_view name,
               std::initializer_list<std::string_view> args) {
    // Without a hook nobody receives the command, so the argument list is not built.
    if (options.write_hook == nullptr) return;
    auto& arguments = reset(argument_scratch);
    arguments.insert(arguments.end(), args.begin(), args.end());
    replicate_sbe_command(options, store, type, name, arguments);
}

// Serves both ends of the list; head picks the store call and the command that is replicated.
void push(Store& store, MessageDecoder& r, std::string& out, const CommandExecutionOptions& options,
          bool head) {
    const std::uint8_t implementation_byte = r.u8(0);
    const bool only_existing = r.u8(1) != 0;
    auto& values = reset(value_scratch);
    bool fits = true;
    auto g = r.group();
    values.reserve(g.count());
    while (g.next()) {
        const std::string_view value = r.var_data();
        // Only remembered, not answered yet: the key follows the group in the message and can be
        // read only after the last value.
        if (fits && !value_fits(store, value)) fits = false;
        values.push_back(value);
    }
    const std::string_view key = read_key(r, store);
    if (wrong_type(store, KeyType::list, key, out)) return;
    if (values.empty()) return reply_error(out, sbe_text::kErr, kPushArity);
    if (!fits) return reply_value_too_large(out);
    std::optional<ListImplementation> implementation;
    // The last check before the store is touched. On false the error reply has already been
    // written, so returning without another one is right.
    if (!decode_list_implementation(implementation_byte, implementation, out)) return;

    auto replicate_push = [&](std::string_view reply) {
        if (options.write_hook == nullptr) return;
        // The type and the name below must be chosen by the same two flags, since both describe
        // the same command.
        const CommandType type = head ? (only_existing ? CommandType::kLpushx : CommandType::kLpush)
                                      : (only_existing ? CommandType::kRpushx : CommandType::kRpush);
        const std::string_view name =
            head ? (only_existing ? "LPUSHX" : "LPUSH") : (only_existing ? "RPUSHX" : "RPUSH");
        auto& arguments = reset(argument_scratch);
        // One more than the values, for the key in front.
        arguments.reserve(values.size() + 1);
        arguments.push_back(key);
        arguments.insert(arguments.end(), values.begin(), values.end());
        replicate_sbe_command(options, store, type, name, arguments, reply);
    };
    // A push that stopped part-way replicates the list it left, not the whole push.
    const std::uint64_t length = replicate_if_stopped(
        [&] {
            // The implementation goes to the store only. The replicated command does not carry it.
            return head ? store.lpush(key, values, only_existing, implementation)
                        : store.rpush(key, values, only_existing, implementation);
        },
        [&] { replicate_push(kStoppedWriteReply); });
    reply_int(out, static_cast<std::int64_t>(length));
    replicate_push(kAppliedWriteReply);
}

void pop(Store& store, MessageDecoder& r, std::string& out, const CommandExecutionOptions& options,
         bool head) {
    const std::int64_t count = r.i64(0);
    const std::string_view key = r.var_data();
    const CommandType type = head ? CommandType::kLpop : CommandType::kRpop;
    const std::string_view name = head ? "LPOP" : "RPOP";
    // -1 is the form without a count: it replies with the bare element, or nil when there is none.
    if (count == -1) {
        const auto element = head ? store.lpop(key) : store.rpop(key);
        if (element) {
            reply_bulk(out, *element);
        } else {
            reply_nil(out);
        }
        // Sent even when nothing was popped; the same pop on a follower's empty list changes
        // nothing either.
        return replicate(options, store, type, name, {key});
    }
    // -1 has been handled above, so this refuses -2 and below, while 0 goes on and gives an empty
    // array for an existing list.
    if (count < -1) return reply_error(out, sbe_text::kErr, kPopCountRange);
    // A missing key answers nil, which tells it apart from the empty array of a zero count.
    if (!store.exists(key)) return reply_nil(out);
    // Refused before anything is removed: the elements could not all be sent back.
    if (std::min(static_cast<std::uint64_t>(count), store.llen(key)) > kMaxGroupEntries) {
        return reply_error(out, sbe_text::kErr, sbe_text::kResultTooLarge);
    }
    const auto elements = head ? store.lpop(key, static_cast<std::uint64_t>(count))
                               : store.rpop(key, static_cast<std::uint64_t>(count));
    reply_array(out, elements);
    const Decimal text(count);
    replicate(options, store, type, name, {key, text.view()});
}

void lrange(Store& store, MessageDecoder& r, std::string& out) {
    const std::int64_t start = r.i64(0);
    const std::int64_t stop = r.i64(8);
    const std::string_view key = r.var_data();
    std::uint64_t first = 0, n = 0;
    // Turns the inclusive start and stop, which may count from the end, into a first position and
    // a length. For 5 elements, -2 to -1 gives first 3 and n 2. Only n is used, to refuse an
    // oversized reply before any element is copied.
    Store::list_range_bounds(store.llen(key), start, stop, first, n);
    if (n > kMaxGroupEntries) return reply_error(out, sbe_text::kErr, sbe_text::kResultTooLarge);
    auto& elements = reset(element_scratch);
    // The first callback receives the number of elements, so the vector grows once; the second
    // copies each element into its own string for the reply.
    store.lrange_for_each(
        key, start, stop, [&](std::uint64_t count) { elements.reserve(count); },
        [&](const EncodedStringView& v) { elements.push_back(v.to_string()); });
    reply_array(out, elements);
}

void lset(Store& store, MessageDecoder& r, std::string& out, const CommandExecutionOptions& options) {
    const std::int64_t index = r.i64(0);
    const std::string_view key = r.var_data();
    const std::string_view value = r.var_data();
    if (!value_fits(store, value)) return reply_value_too_large(out);
    // Both failures reply and return from inside the switch, so the code after it runs only for an
    // element that was replaced.
    switch (store.lset(key, index, value)) {
        case Store::LsetResult::set: break;
        case Store::LsetResult::no_such_key: return reply_error(out, sbe_text::kErr, kNoSuchKey);
        case Store::LsetResult::index_out_of_range: return reply_error(out, sbe_text::kErr, kIndexOutOfRange);
    }
    reply_status(out, "OK");
    const Decimal text(index);
    // The index is sent as the client gave it, so a negative one still counts from the end on the
    // follower, whose list must therefore have the same length.
    replicate(options, store, CommandType::kLset, "LSET", {key, text.view(), value});
}

void ltrim(Store& store, MessageDecoder& r, std::string& out, const CommandExecutionOptions& options) {
    const std::int64_t start = r.i64(0);
    const std::int64_t stop = r.i64(8);
    const std::string_view key = r.var_data();
    store.ltrim(key, start, stop);
    reply_status(out, "OK");
    const Decimal start_text(start), stop_text(stop);
    // The bounds are also sent as received, negative ones included, and are resolved again against
    // the follower's list.
    replicate(options, store, CommandType::kLtrim, "LTRIM", {key, start_text.view(), stop_text.view()});
}

void lrem(Store& store, MessageDecoder& r, std::string& out, const CommandExecutionOptions& options) {
    const std::int64_t count = r.i64(0);
    const std::string_view key = r.var_data();
    const std::string_view value = r.var_data();
    reply_int(out, static_cast<std::int64_t>(store.lrem(key, count, value)));
    const Decimal text(count);
    // The sign of count is kept in the text, as LREM uses it to choose the end it searches from.
    // The command is sent even when nothing was removed.
    replicate(options, store, CommandType::kLrem, "LREM", {key, text.view(), value});
}

void linsert(Store& store, MessageDecoder& r, std::string& out, const CommandExecutionOptions& options) {
    const bool before = r.u8(0) != 0;
    const std::string_view key = r.var_data();
    const std::string_view pivot = r.var_data();
    const std::string_view value = r.var_data();
    if (!value_fits(store, value)) return reply_value_too_large(out);
    // The store's signed result is passed on unchanged, so a negative answer reaches the client as
    // it is.
    reply_int(out, store.linsert(key, before, pivot, value));
    replicate(options, store, CommandType::kLinsert, "LINSERT",
              {key, before ? "BEFORE" : "AFTER", pivot, value});
}

}  // namespace

namespace handlers {

void lpush(Request& q) { push(q.store, q.message, q.out, q.options, true); }
void rpush(Request& q) { push(q.store, q.message, q.out, q.options, false); }
void lpop(Request& q) { pop(q.store, q.message, q.out, q.options, true); }
void rpop(Request& q) { pop(q.store, q.message, q.out, q.options, false); }
void llen(Request& q) { reply_int(q.out, static_cast<std::int64_t>(q.store.llen(q.message.var_data()))); }
void lindex(Request& q) {
    // The index sits at a fixed offset and the key is the only variable field, so the order of
    // these two reads does not matter.
    const std::int64_t index = q.message.i64(0);
    const auto element = q.store.lindex(q.message.var_data(), index);
    if (element) {
        reply_bulk_value(q.out, *element);
    } else {
        reply_nil(q.out);
    }
}
void lrange(Request& q) { sbe::lrange(q.store, q.message, q.out); }
void lset(Request& q) { sbe::lset(q.store, q.message, q.out, q.options); }
void ltrim(Request& q) { sbe::ltrim(q.store, q.message, q.out, q.options); }
void lrem(Request& q) { sbe::lrem(q.store, q.message, q.out, q.options); }
void linsert(Request& q) { sbe::linsert(q.store, q.message, q.out, q.options); }

}  // namespace handlers

// Returns false only after writing the error to out, so a caller must then stop without adding a
// second reply.
bool decode_list_implementation(std::uint8_t byte, std::optional<ListImplementation>& implementation,
                                std::string& out) {
    // The request's implementation byte: the server's default, or one of the two kinds.
    enum : std::uint8_t { kServerDefault = 0, kPma = 1, kSegmented = 2 };
    switch (byte) {
        // An empty optional means no choice was made, which leaves the kind to the store. The
        // reset also clears any value the caller's variable held before.
        case kServerDefault: implementation.reset(); return true;
        case kPma: implementation = ListImplementation::pma; return true;
        case kSegmented: implementation = ListImplementation::segmented; return true;
        default: reply_error(out, sbe_text::kErr, kInvalidImplementation); return false;
    }
}

}  // namespace skelda::core::sbe
