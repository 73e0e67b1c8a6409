/*
 * Runs length-prefixed binary requests against a Store and appends the replies to a caller's
 * string. A frame is cut by its length word, gets a memory budget, and goes to the dispatcher,
 * which finds the template's row in a compile-time table, applies the checks that row calls for,
 * and calls its handler with a Request. Failures thrown on the way are caught at the frame level
 * and turned into error replies there. The table is the single source for the index, the lookup
 * functions and the pre-checks, so a change to a row's flags changes all of them. The remaining
 * functions are shared steps for handlers: reading keys and groups, type tests, value limits and
 * passing writes to the replication hook.
 */
#include "sbe/sbe_dispatch.h"

#include <stdexcept>

#include "command/glob.h"
#include "foundation/memory.h"
#include "sbe/sbe_handlers.h"
#include "sbe/codec/sbe_replies.h"
#include "sbe/codec/sbe_texts.h"
#include "sbe/sbe_type_requests.h"
#include "store/store.h"
#include "store/core/string_encoding.h"

namespace skelda::core {

using skelda_sbe::MessageDecoder;

namespace {

// Installs the Store's memory budget for one frame unless one for the same ceiling is active.
class FrameBudget {
public:
    // Remembers the active budget first, because the destructor has to put exactly that one back.
    // When a frame runs inside another one on the same Store, nothing is installed and the inner
    // frame goes on under the outer budget.
    explicit FrameBudget(Store& store) : previous_(detail::active_memory_budget) {
        // Budgets are matched by the address of the ceiling, not its value: two Stores with equal
        // limits still get separate budgets.
        if (previous_ == nullptr || previous_->ceiling != &store.memory_ceiling()) {
            own_.ceiling = &store.memory_ceiling();
            // The active pointer now refers to a member of this object, so the object must stay in
            // place until its destructor runs.
            detail::active_memory_budget = &own_;
            installed_ = true;
        }
    }
    ~FrameBudget() {
        // Restores only what this object installed. A nested frame that reused the outer budget
        // leaves it active for the rest of the outer frame.
        if (installed_) detail::active_memory_budget = previous_;
    }
    // A copy would leave the active pointer on the first object's own_ and restore the previous
    // budget twice.
    FrameBudget(const FrameBudget&) = delete;
    FrameBudget& operator=(const FrameBudget&) = delete;

private:
    detail::ActiveMemoryBudget* previous_;
    detail::ActiveMemoryBudget own_{};
    bool installed_ = false;
};

// Reads four bytes without checking, so the caller must have seen at least that many.
std::uint32_t frame_length(std::string_view input) {
    return skelda_sbe::load_le<std::uint32_t>(input.data());
}

// After a template failed: one ErrorReply unless it had already answered.
void answer_failure(std::string& out, std::size_t before, const char* what) {
    // Compares with the length before the frame, not with empty, since out may already hold
    // replies to earlier pipelined frames. If the template had written something, that stands as
    // its answer and no second reply is added.
    if (out.size() == before) sbe::reply_error(out, sbe_text::kErr, what);
}

}  // namespace

// Returns how many bytes of the frame were consumed, also when the request failed, so the caller
// can step to the next one. A return of 0 leaves out and the Store untouched, and the same bytes
// can be offered again once more input has arrived.
std::size_t sbe_dispatch_one(Store& store, std::string_view frame, std::string& out,
                             const CommandExecutionOptions& options) {
    if (frame.size() < 4) return 0;
    const std::uint32_t length = frame_length(frame);
    // Subtracting from the size, known to be at least 4 here, avoids adding 4 to a 32-bit length
    // that could wrap. With a length word of 20, a view of 23 bytes gives 19 < 20 and waits; 24
    // bytes give 20 and the frame runs.
    if (frame.size() - 4 < length) return 0;
    // Marks where this frame's output starts; both failure paths depend on it.
    const std::size_t before = out.size();
    // Declared outside the try block, so the budget is still installed while the catch blocks
    // write their replies and is removed on every way out after this point.
    FrameBudget budget(store);
    try {
        // The dispatcher reads the template id from inside the header without a check of its own,
        // so a shorter message must be stopped here.
        if (length < skelda_sbe::kHeaderBytes)
            skelda_sbe::codec_error(skelda_sbe::codec_text::kFlyweightTooShort);
        sbe::handle(store, frame.data() + 4, length, out, options);
    } catch (const MaxMemoryExceeded&) {
        // Unlike the general case below, a reply already begun is dropped: the client gets the OOM
        // error alone, not a partial answer followed by an error. Earlier frames' replies, which
        // lie before this mark, are kept.
        out.resize(before);
        sbe::reply_error(out, sbe_text::kOomCode, sbe_text::kOom);
    } catch (const std::exception& e) {
        answer_failure(out, before, e.what());
    }
    // Widened before the addition, so the four bytes of the length word cannot overflow 32 bits.
    return std::size_t{length} + 4;
}

namespace sbe {

// ---- template sets -------------------------------------------------------------------------

namespace {

using K = KeyClass;
namespace H = handlers;
using namespace template_flag;

// One row per request template, in id order: the schema's name and layout (block length, entry
// block length, fixed fields, body), the key class of its type pre-check, its flags and its
// handler.
// clang-format off
constexpr TemplateRow kTemplateRows[] = {
    {16, "Ping", 0, 0, "", "",
     K::kNone, 0, &H::ping},
    {17, "ZAdd", 1, 8, "flags:u8", "entries[score:f64 member] key",
     K::kInTemplate, kWrites, &H::zadd},
    {18, "ZCard", 0, 0, "", "key",
     K::kAnyZSet, kKeyFirst, &H::zcard},
    {19, "ZScore", 0, 0, "", "key member",
     K::kAnyZSet, kKeyFirst, &H::zscore},
    {20, "ZRank", 0, 0, "", "key member",
     K::kAnyZSet, kKeyFirst, &H::zrank},
    {21, "ZRange", 18, 0, "start:i64 stop:i64 withScores:u8 reverse:u8", "key",
     K::kAnyZSet, kKeyFirst, &H::zrange},
    {22, "Get", 0, 0, "", "key",
     K::kInTemplate, kKeyFirst, &H::get},
    {23, "Set", 10, 0, "flags:u8 expiryUnit:u8 expiry:i64", "key value",
     K::kInTemplate, kWrites | kKeyFirst, &H::set},
    {24, "GetSet", 0, 0, "", "key value",
     K::kString, kWrites | kKeyFirst, &H::get_set},
    {25, "SetNx", 0, 0, "", "key value",
     K::kNone, kWrites | kKeyFirst, &H::set_nx},
    {26, "GetDel", 0, 0, "", "key",
     K::kString, kWrites | kKeyFirst, &H::get_del},
    {27, "StrLen", 0, 0, "", "key",
     K::kString, kKeyFirst, &H::str_len},
    {28, "Append", 0, 0, "", "key value",
     K::kString, kWrites | kKeyFirst, &H::append},
    {29, "Incr", 0, 0, "", "key",
     K::kString, kWrites | kKeyFirst, &H::incr},
    {30, "Decr", 0, 0, "", "key",
     K::kString, kWrites | kKeyFirst, &H::decr},
    {31, "IncrBy", 8, 0, "increment:i64", "key",
     K::kString, kWrites | kKeyFirst, &H::incr_by},
    {32, "DecrBy", 8, 0, "decrement:i64", "key",
     K::kString, kWrites | kKeyFirst, &H::decr_by},
    {33, "IncrByFloat", 8, 0, "increment:f64", "key",
     K::kString, kWrites | kKeyFirst, &H::incr_by_float},
    {34, "Del", 0, 0, "", "keys[key]",
     K::kNone, kWrites, &H::del},
    {35, "Exists", 0, 0, "", "keys[key]",
     K::kNone, 0, &H::exists},
    {36, "Type", 0, 0, "", "key",
     K::kNone, kKeyFirst, &H::type},
    {37, "Expire", 9, 0, "expiry:i64 flags:u8", "key",
     K::kNone, kWrites | kKeyFirst, &H::expire},
    {38, "PExpire", 9, 0, "expiry:i64 flags:u8", "key",
     K::kNone, kWrites | kKeyFirst, &H::pexpire},
    {39, "ExpireAt", 9, 0, "expiry:i64 flags:u8", "key",
     K::kNone, kWrites | kKeyFirst, &H::expire_at},
    {40, "PExpireAt", 9, 0, "expiry:i64 flags:u8", "key",
     K::kNone, kWrites | kKeyFirst, &H::pexpire_at},
    {41, "Ttl", 0, 0, "", "key",
     K::kNone, kKeyFirst, &H::ttl},
    {42, "PTtl", 0, 0, "", "key",
     K::kNone, kKeyFirst, &H::pttl},
    {43, "Persist", 0, 0, "", "key",
     K::kNone, kWrites | kKeyFirst, &H::persist},
    {44, "ExpireTime", 0, 0, "", "key",
     K::kNone, kKeyFirst, &H::expire_time},
    {45, "PExpireTime", 0, 0, "", "key",
     K::kNone, kKeyFirst, &H::pexpire_time},
    {46, "HSet", 0, 0, "", "entries[field value] key",
     K::kInTemplate, kWrites, &H::hset},
    {47, "HSetNx", 0, 0, "", "key field value",
     K::kHash, kWrites | kKeyFirst, &H::hsetnx},
    {48, "HGet", 0, 0, "", "key field",
     K::kHash, kKeyFirst, &H::hget},
    {49, "HMGet", 0, 0, "", "fields[field] key",
     K::kInTemplate, 0, &H::hmget},
    {50, "HDel", 0, 0, "", "fields[field] key",
     K::kInTemplate, kWrites, &H::hdel},
    {51, "HGetAll", 0, 0, "", "key",
     K::kHash, kKeyFirst, &H::hgetall},
    {52, "HKeys", 0, 0, "", "key",
     K::kHash, kKeyFirst, &H::hkeys},
    {53, "HVals", 0, 0, "", "key",
     K::kHash, kKeyFirst, &H::hvals},
    {54, "HLen", 0, 0, "", "key",
     K::kHash, kKeyFirst, &H::hlen},
    {55, "HExists", 0, 0, "", "key field",
     K::kHash, kKeyFirst, &H::hexists},
    {56, "HStrLen", 0, 0, "", "key field",
     K::kHash, kKeyFirst, &H::hstrlen},
    {57, "HIncrBy", 8, 0, "increment:i64", "key field",
     K::kHash, kWrites | kKeyFirst, &H::hincrby},
    {58, "ZRevRank", 0, 0, "", "key member",
     K::kAnyZSet, kKeyFirst, &H::zrevrank},
    {59, "ZRem", 0, 0, "", "members[member] key",
     K::kInTemplate, kWrites, &H::zrem},
    {60, "ZRemRangeByScore", 18, 0, "min:f64 minExclusive:u8 max:f64 maxExclusive:u8", "key",
     K::kAnyZSet, kWrites | kKeyFirst, &H::zremrangebyscore},
    {61, "GetRange", 16, 0, "start:i64 stop:i64", "key",
     K::kString, kKeyFirst, &H::get_range},
    {62, "SetRange", 8, 0, "byteOffset:i64", "key value",
     K::kString, kWrites | kKeyFirst, &H::set_range},
    {63, "MSet", 0, 0, "", "entries[key value]",
     K::kNone, kWrites, &H::mset},
    {64, "MGet", 0, 0, "", "keys[key]",
     K::kNone, 0, &H::mget},
    {65, "Echo", 0, 0, "", "message",
     K::kNone, 0, &H::echo},
    {66, "SkeldaCad", 0, 0, "", "key expected",
     K::kString, kWrites | kKeyFirst, &H::cad},
    {67, "SkeldaCaExpire", 8, 0, "ttlMs:i64", "key expected",
     K::kString, kWrites | kKeyFirst, &H::ca_expire},
    {68, "SkeldaCas", 0, 0, "", "key expected value",
     K::kString, kWrites | kKeyFirst, &H::cas},
    {69, "SkeldaTdRescore", 25, 0, "now:f64 halfLife:f64 limit:i64 mode:u8", "key",
     K::kStandardZSet, kKeyFirst, &H::td_rescore},
    {70, "SkeldaIncrEx", 8, 0, "ttlSeconds:i64", "key",
     K::kString, kWrites | kKeyFirst, &H::incr_ex},
    {71, "SkeldaZWindow", 24, 0, "score:f64 window:f64 maxSize:i64", "key member",
     K::kStandardZSet, kWrites | kKeyFirst, &H::zwindow},
    {72, "SkeldaIncrBound", 16, 0, "increment:i64 bound:i64", "key",
     K::kString, kWrites | kKeyFirst, &H::incr_bound},
    {73, "SkeldaDecrPos", 0, 0, "", "key",
     K::kString, kWrites | kKeyFirst, &H::decr_pos},
    {74, "SkeldaHCad", 0, 0, "", "key field expected",
     K::kHash, kWrites | kKeyFirst, &H::hcad},
    {75, "SkeldaHSetGt", 0, 0, "", "key field value",
     K::kHash, kWrites | kKeyFirst, &H::hset_gt},
    {76, "SkeldaClaim", 8, 0, "ttlSeconds:i64", "key resultKey value",
     K::kNone, kWrites | kKeyFirst, &H::claim},
    {77, "SkeldaOptimize", 8, 0, "density:f64", "key",
     K::kNone, kKeyFirst, &H::optimize},
    {78, "Info", 0, 0, "", "",
     K::kNone, 0, &H::info},
    {79, "Eval", 1, 0, "engine:u8", "keys[key] arguments[argument] script",
     K::kNone, 0, &H::eval},
    {80, "EvalSha", 1, 0, "engine:u8", "keys[key] arguments[argument] sha",
     K::kNone, 0, &H::eval_sha},
    {81, "Script", 1, 0, "engine:u8", "arguments[argument]",
     K::kNone, 0, &H::script},
    {82, "SkeldaMemory", 0, 0, "", "key",
     K::kNone, kKeyFirst, &H::memory},
    {83, "SkeldaSave", 1, 0, "flags:u8", "path",
     K::kNone, 0, &H::save},
    {84, "SkeldaLoad", 0, 0, "", "path",
     K::kNone, kWrites | kReplacesKeyspace, &H::load},
    {85, "LPush", 2, 0, "implementation:u8 onlyIfExists:u8", "values[value] key",
     K::kInTemplate, kWrites, &H::lpush},
    {86, "RPush", 2, 0, "implementation:u8 onlyIfExists:u8", "values[value] key",
     K::kInTemplate, kWrites, &H::rpush},
    {87, "LPop", 8, 0, "count:i64", "key",
     K::kList, kWrites | kKeyFirst, &H::lpop},
    {88, "RPop", 8, 0, "count:i64", "key",
     K::kList, kWrites | kKeyFirst, &H::rpop},
    {89, "LLen", 0, 0, "", "key",
     K::kList, kKeyFirst, &H::llen},
    {90, "LIndex", 8, 0, "index:i64", "key",
     K::kList, kKeyFirst, &H::lindex},
    {91, "LRange", 16, 0, "start:i64 stop:i64", "key",
     K::kList, kKeyFirst, &H::lrange},
    {92, "LSet", 8, 0, "index:i64", "key value",
     K::kList, kWrites | kKeyFirst, &H::lset},
    {93, "LTrim", 16, 0, "start:i64 stop:i64", "key",
     K::kList, kWrites | kKeyFirst, &H::ltrim},
    {94, "LRem", 8, 0, "count:i64", "key value",
     K::kList, kWrites | kKeyFirst, &H::lrem},
    {95, "LInsert", 1, 0, "before:u8", "key pivot value",
     K::kList, kWrites | kKeyFirst, &H::linsert},
    {96, "Subscribe", 0, 0, "", "channels[channel]",
     K::kNone, kSessionOnly, nullptr},
    {97, "Unsubscribe", 0, 0, "", "channels[channel]",
     K::kNone, kSessionOnly, nullptr},
    {98, "PSubscribe", 0, 0, "", "patterns[pattern]",
     K::kNone, kSessionOnly, nullptr},
    {99, "PUnsubscribe", 0, 0, "", "patterns[pattern]",
     K::kNone, kSessionOnly, nullptr},
    {100, "Publish", 0, 0, "", "channel payload",
     K::kNone, kSessionOnly, nullptr},
    {101, "PubSub", 1, 0, "operation:u8", "arguments[argument]",
     K::kNone, kSessionOnly, nullptr},
    {102, "SAdd", 0, 0, "", "members[member] key",
     K::kInTemplate, kWrites, &H::sadd},
    {103, "SRem", 0, 0, "", "members[member] key",
     K::kInTemplate, kWrites, &H::srem},
    {104, "SCard", 0, 0, "", "key",
     K::kSet, kKeyFirst, &H::scard},
    {105, "SIsMember", 0, 0, "", "key member",
     K::kSet, kKeyFirst, &H::sismember},
    {106, "SMIsMember", 0, 0, "", "members[member] key",
     K::kInTemplate, 0, &H::smismember},
    {107, "SMembers", 0, 0, "", "key",
     K::kSet, kKeyFirst, &H::smembers},
    {108, "SPop", 8, 0, "count:i64", "key",
     K::kSet, kWrites | kKeyFirst, &H::spop},
    {109, "SRandMember", 8, 0, "count:i64", "key",
     K::kSet, kKeyFirst, &H::srandmember},
    {110, "SMove", 0, 0, "", "source destination member",
     K::kInTemplate, kWrites, &H::smove},
    {111, "SInter", 0, 0, "", "keys[key]",
     K::kInTemplate, 0, &H::sinter},
    {112, "SUnion", 0, 0, "", "keys[key]",
     K::kInTemplate, 0, &H::sunion},
    {113, "SDiff", 0, 0, "", "keys[key]",
     K::kInTemplate, 0, &H::sdiff},
    {114, "SInterStore", 0, 0, "", "keys[key] destination",
     K::kInTemplate, kWrites, &H::sinterstore},
    {115, "SUnionStore", 0, 0, "", "keys[key] destination",
     K::kInTemplate, kWrites, &H::sunionstore},
    {116, "SDiffStore", 0, 0, "", "keys[key] destination",
     K::kInTemplate, kWrites, &H::sdiffstore},
    {117, "SInterCard", 8, 0, "limit:i64", "keys[key]",
     K::kInTemplate, 0, &H::sintercard},
    {118, "SScan", 16, 0, "cursor:u64 count:i64", "key pattern",
     K::kSet, kKeyFirst, &H::sscan},
    {119, "ZIncrBy", 8, 0, "increment:f64", "key member",
     K::kAnyZSet, kWrites | kKeyFirst, &H::zincrby},
    {120, "ZRangeByScore", 36, 0,
     "min:f64 max:f64 offset:u64 count:i64 minExclusive:u8 maxExclusive:u8 reverse:u8 withScores:u8", "key",
     K::kAnyZSet, kKeyFirst, &H::zrangebyscore},
    {121, "ZCount", 18, 0, "min:f64 max:f64 minExclusive:u8 maxExclusive:u8", "key",
     K::kAnyZSet, kKeyFirst, &H::zcount},
    {122, "ZMScore", 0, 0, "", "members[member] key",
     K::kInTemplate, 0, &H::zmscore},
    {123, "ZPop", 9, 0, "count:u64 highest:u8", "key",
     K::kAnyZSet, kWrites | kKeyFirst, &H::zpop},
    {124, "ZScan", 17, 0, "cursor:u64 count:u64 hasPattern:u8", "key pattern",
     K::kAnyZSet, kKeyFirst, &H::zscan},
    {126, "Scan", 18, 0, "cursor:u64 count:u64 hasPattern:u8 hasType:u8", "pattern type",
     K::kNone, 0, &H::scan},
    {127, "HScan", 18, 0, "cursor:u64 count:u64 hasPattern:u8 noValues:u8", "key pattern",
     K::kHash, kKeyFirst, &H::hscan},
};
// clang-format on

struct TemplateIndex {
    // Direct lookup by id. Slots without a row stay null, such as 0 to 15 and the gap at 125.
    const TemplateRow* by_id[128] = {};
    bool ascending = true;
    // Runs at compile time. It records a broken order in a flag instead of failing, so that the
    // static_assert after it can report the problem in words.
    constexpr TemplateIndex() {
        // Starting from 0 makes id 0 itself invalid, because each id must be greater than the one
        // before.
        std::uint16_t previous = 0;
        for (const TemplateRow& row : kTemplateRows) {
            // Strictly ascending order also rules out duplicates: a second row 17 after 17 meets
            // 17 <= 17 and clears the flag. A gap is fine, as 126 after 124 shows.
            if (row.id >= 128 || row.id <= previous) ascending = false;
            // Guards the array bound on its own, since the check above only sets the flag and lets
            // the loop go on.
            if (row.id < 128) by_id[row.id] = &row;
            previous = row.id;
        }
    }
};
constexpr TemplateIndex kTemplateIndex{};
// An id of 128 or more needs a larger by_id, together with the same bound in the constructor and
// in template_row().
static_assert(kTemplateIndex.ascending, "template rows out of id order or beyond id 127");

constexpr bool template_rows_consistent() {
    // A class such as kHash on a row without kKeyFirst would have no effect: the dispatcher would
    // have no key to probe and the type test would silently be skipped.
    for (const TemplateRow& row : kTemplateRows) {
        // A class other than "checked in the template" is checked on the first field.
        if (row.key_class != K::kNone && row.key_class != K::kInTemplate && !row.has(kKeyFirst)) return false;
        // The read-only refusal looks at kWrites alone, so a template that replaces the keyspace
        // without that flag would run on a read-only server.
        if (row.has(kReplacesKeyspace) && !row.has(kWrites)) return false;
        // That every row but the session's own has a handler is checked by the row tests: under
        // the sanitizers a function's address is not a constant the compiler may compare here.
    }
    return true;
}
static_assert(template_rows_consistent(), "a template row breaks the table's rules");

}  // namespace

const TemplateRow* template_row(std::uint16_t id) noexcept {
    // The bound is tested before indexing because the id comes straight from the message. Both 125
    // and 200 give null, the first through an empty slot and the second through the test.
    return id < 128 ? kTemplateIndex.by_id[id] : nullptr;
}

// The table has static storage, so the span stays valid for the whole run of the program.
std::span<const TemplateRow> template_rows() noexcept { return kTemplateRows; }

// kNone has two meanings here: the id has no row, or its row asks for no type check. Callers that
// must tell them apart need template_row().
KeyClass key_class(std::uint16_t id) noexcept {
    const TemplateRow* row = template_row(id);
    return row != nullptr ? row->key_class : KeyClass::kNone;
}

// False for an unknown id, and also for templates whose key comes after a group, such as ZAdd (17)
// and HSet (46). For those the handler has to find and expire the key.
bool first_field_is_key(std::uint16_t id) noexcept {
    const TemplateRow* row = template_row(id);
    return row != nullptr && row->has(kKeyFirst);
}

// Reports the row's flag, not what a request ends up doing. Eval, EvalSha and Script (79 to 81)
// give false, so the dispatcher neither refuses them on a read-only server nor marks a write start
// for them; their handlers receive the options through the Request.
bool is_write_template(std::uint16_t id) noexcept {
    const TemplateRow* row = template_row(id);
    return row != nullptr && row->has(kWrites);
}

// ---- handle --------------------------------------------------------------------------------

namespace {

// Whether a key of `type` may be the first key of a template of the class.
bool key_class_accepts(KeyClass key_class, KeyType type) noexcept {
    switch (key_class) {
        case KeyClass::kString: return type == KeyType::string;
        case KeyClass::kHash: return type == KeyType::hash;
        case KeyClass::kList: return type == KeyType::list;
        case KeyClass::kSet: return type == KeyType::set;
        // Sorted sets are stored under two key types, and most sorted-set templates work on both.
        case KeyClass::kAnyZSet: return type == KeyType::zset || type == KeyType::packed_zset;
        // Packed sorted sets are refused here, so SkeldaTdRescore (69) and SkeldaZWindow (71)
        // answer WRONGTYPE for them.
        case KeyClass::kStandardZSet: return type == KeyType::zset;
        // Covers kNone and kInTemplate. Get (22) and Set (23) are kInTemplate with kKeyFirst:
        // their key is still looked up and expired beforehand, but judging its type is left to the
        // handler.
        default: return true;
    }
}

}  // namespace

void handle(Store& store, const char* message, std::size_t length, std::string& out,
            const CommandExecutionOptions& options) {
    // Takes the two bytes at offset 2 of the header, which is why the caller must have checked the
    // header length.
    const std::uint16_t id = skelda_sbe::load_le<std::uint16_t>(message + 2);
    const TemplateRow* row = template_row(id);
    const bool writes = row != nullptr && row->has(kWrites);
    // Comes before the layout checks, so a malformed write on a read-only server gets the
    // read-only error rather than a decoding error.
    if (options.read_only && writes) {
        return reply_error(out, sbe_text::kReadOnlyCode, sbe_text::kReadOnly);
    }
    if (row != nullptr && row->has(kReplacesKeyspace) && options.write_hook != nullptr)
        return reply_error(out, sbe_text::kErr, sbe_text::kLoadRefused);
    // Templates that belong to the session have a row but no handler, so if one arrives here it
    // gets the same answer as an unknown id, with the number appended. Testing the handler also
    // keeps the call at the end from going through a null pointer.
    if (row == nullptr || row->handler == nullptr) {
        std::string text(sbe_text::kUnknownTemplate);
        text += std::to_string(id);
        return reply_error(out, sbe_text::kErr, text);
    }
    // The template's own fixed block must be inside the frame: every fixed read is then inside
    // it, whatever block length the sender announced.
    if (length < skelda_sbe::kHeaderBytes + std::uint64_t{row->block_length}) {
        skelda_sbe::codec_error(skelda_sbe::codec_text::kBufferTooShort);
    }
    MessageDecoder decoder(message, length);
    // The sender's announced block may be longer than the row's but not shorter. If IncrBy (31)
    // announced 4 bytes instead of 8, the var data would start at offset 4 of the block and the
    // increment would be read partly from the key.
    if (decoder.block_length() < row->block_length)
        skelda_sbe::codec_error(skelda_sbe::codec_text::kBufferTooShort);

    // One probe of the first key serves its lazy expiry, the type test and the handler's Store
    // operation, which finds the kept answer through the same view into the frame.
    const std::optional<std::string_view> key =
        row->has(kKeyFirst) ? skelda_sbe::peek_first_var_data(message, length) : std::nullopt;
    // Must exist before the first lookup and last until the handler returns; in a narrower scope
    // the handler's operation could not use the probe's result.
    const KeptLookup kept(store, true);  // also for the keys a template reads through expire_if_due
    if (key) {
        // The lookup also runs for rows of class kNone, such as Expire (37), because it is what
        // removes a due key. A missing or just expired key is no type error and goes on to the
        // handler, which decides what absence means.
        if (const auto found = store.lookup(*key); found && !key_class_accepts(row->key_class, found->type)) {
            return reply_error(out, sbe_text::kWrongTypeCode, sbe_text::kWrongType);
        }
    }
    // Holds references to locals and parameters of this call, so a handler must not keep the
    // Request after it returns.
    Request request{store, decoder, out, options};
    // Placed after every refusal, so a rejected request leaves no mark, and directly before the
    // handler, so the mark precedes its first change. Without a hook there is nothing to replicate
    // and the step is skipped.
    if (options.write_hook != nullptr && writes) store.mark_write_start();
    row->handler(request);
}

// ---- shared helpers --------------------------------------------------------------------------

bool wrong_type(Store& store, KeyType expected, std::string_view key, std::string& out) {
    const auto type = store.type_of(key);
    if (!type || *type == expected) return false;
    reply_error(out, sbe_text::kWrongTypeCode, sbe_text::kWrongType);
    return true;
}

// Same contract as wrong_type(), but both stored forms of a sorted set count as right, which a
// single expected type could not express.
bool wrong_zset_type(Store& store, std::string_view key, std::string& out) {
    const auto type = store.type_of(key);
    if (!type || *type == KeyType::zset || *type == KeyType::packed_zset) return false;
    reply_error(out, sbe_text::kWrongTypeCode, sbe_text::kWrongType);
    return true;
}

// Decoding moves the message forward, so this must be called exactly where the key stands in the
// schema order. The returned view should be passed on unchanged, as the kept lookup is found
// through it.
std::string_view read_key(MessageDecoder& message, Store& store) {
    const std::string_view key = message.var_data();
    expire_if_due(store, key);
    return key;
}

// Adds to what the vector already holds, so a handler can put other arguments in front. It reads
// one var-data field per entry, which fits only groups of that shape, such as keys[key];
// entries[field value] would fall out of step.
void append_var_group(MessageDecoder& message, std::vector<std::string_view>& into) {
    auto group = message.group();
    into.reserve(into.size() + group.count());
    while (group.next()) into.push_back(message.var_data());
}

// Clearing keeps the vector's capacity, so one vector can serve many requests. The result is the
// same vector, returned for use in an expression, and the next call overwrites it.
std::vector<std::string_view>& read_var_group(MessageDecoder& message, std::vector<std::string_view>& into) {
    into.clear();
    append_var_group(message, into);
    return into;
}

// The result is dropped on purpose: the lookup is made for its side effects of removing a due key
// and keeping the answer.
void expire_if_due(Store& store, std::string_view key) {
    // Kept for the type test and the operation that follow on the same view.
    store.lookup(key);
}

// An empty result means a standard sorted set or a key of some other type, so a caller has to rule
// out the wrong type separately, for instance with wrong_zset_type().
std::optional<PackedZSetKind> sbe_packed_zset_kind(const Store& store, std::string_view key) {
    const auto type = store.type_of(key);
    if (!type) {
        // For a missing key the configured implementation decides what a write would create.
        if (store.options.zset_implementation == PackedZSetKind::standard) return std::nullopt;
        return store.options.zset_implementation;
    }
    if (*type != KeyType::packed_zset) return std::nullopt;
    // An existing packed set reports its own kind, even when the option now names a different one.
    return store.packed_zset_kind(key);
}

// The answer depends on the Store's string encoding option and is given with compression allowed,
// so the same value may fit in one Store and not in another.
bool value_fits(const Store& store, std::string_view value) {
    return string_value_fits(value, store.options.string_encoding, StringCompressionMode::allow);
}

void reply_value_too_large(std::string& out) {
    reply_error(out, client_text::kValueTooLarge.code(), client_text::kValueTooLarge.message());
}

// An empty optional stands for a result that is no 64-bit integer and becomes an error reply;
// exactly one reply is written either way.
void reply_int_or_range_error(std::string& out, std::optional<std::int64_t> value) {
    if (value) return reply_int(out, *value);
    reply_error(out, sbe_text::kErr, sbe_text::kNotInteger);
}

void replicate_sbe_command(const CommandExecutionOptions& options, Store& store, CommandType type,
                           std::string_view name, std::span<const std::string_view> args,
                           std::string_view reply) {
    // Without a hook the call costs only this test, so handlers can call it unconditionally after
    // a write.
    if (options.write_hook == nullptr) return;
    Command command;
    command.type = type;
    command.name = name;
    command.args = args;
    // The hook runs synchronously, inside the handler and after its change, and receives the Store
    // along with the command. It therefore sees the state the write left behind.
    options.write_hook(options.hook_context, store, command, reply);
}

void replicate_sbe_string(const CommandExecutionOptions& options, Store& store, std::string_view key,
                          std::string_view reply) {
    // Sends the key without a value, so the command says which string changed and the Store holds
    // what it became. The one-element span points at this function's own parameter, which lives
    // until the hook has returned.
    replicate_sbe_command(options, store, CommandType::kSet, "SET",
                          std::span<const std::string_view>(&key, 1), reply);
}

void replicate_sbe_ttl(const CommandExecutionOptions& options, Store& store, std::string_view key) {
    // No reply can be passed here, so the hook gets the default kAppliedWriteReply.
    replicate_sbe_command(options, store, CommandType::kPersist, "PERSIST",
                          std::span<const std::string_view>(&key, 1));
}

void replicate_sbe_hash_fields(const CommandExecutionOptions& options, Store& store, std::string_view key,
                               std::span<const std::string_view> fields, std::string_view reply) {
    // Repeats the test made in replicate_sbe_command() to avoid walking all fields for nothing.
    if (options.write_hook == nullptr) return;
    for (std::string_view field : fields) {
        // The value is left empty because only the field is being named. Fields a and b of key h
        // give HSET h a "" and then HSET h b "", both with the same reply; an empty list sends
        // nothing.
        const std::string_view args[] = {key, field, std::string_view()};
        replicate_sbe_command(options, store, CommandType::kHset, "HSET", args, reply);
    }
}

bool scan_glob_match_sbe(std::string_view pattern, std::string_view text) noexcept {
    return scan_glob_match(pattern, text);
}

}  // namespace sbe
}  // namespace skelda::core
