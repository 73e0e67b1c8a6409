/*
 * Checks how a request, given as a list of text views, becomes a typed command or an error text,
 * and how the argument parsers beneath it read numbers, scores and names. A table of argument
 * counts is run over upper- and lower-case spellings with zero to nine arguments, and further
 * tables cover aliases, name prefixes, range options and list options. Each parsing case goes
 * through one small wrapper and compares the error first, then the fields of the command. The
 * number parsers are tested directly, with chosen edge values and with random text compared to
 * std::from_chars.
 */
#include "command/command.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "command/argument_parsers.h"
#include "store/store_options.h"

namespace skelda::core {
namespace {

// The parameter is a non-const reference, so a temporary list cannot be passed: the views stay
// alive in the caller while it inspects the result.
CommandParseResult parse(std::vector<std::string_view>& request) {
    return parse_command(std::span<const std::string_view>(request));
}

// ---- argument counts, written from the command list ------------------------

struct ArityRow {
    // Both bounds are inclusive and leave out the command name, so GET with one key has a count of
    // 1.
    std::size_t min;
    std::size_t max;
    int parity;                      // 0 any, 2 even, 1 odd
    // A trailing ~ reports the name as sent but in lower case. Without a mark the error uses one
    // fixed name for the command type.
    std::vector<std::string> names;  // a trailing * reports the name as sent
};

// Far above the nine arguments the test tries, so it acts as no upper limit.
constexpr std::size_t kAny = 1000;

// Adds the two prefixed forms of a list command: "LPOP*" also gives "SKELDA.PMA.LPOP*" and
// "SKELDA.SEGMENTED.LPOP*". The mark stays at the end, where the test looks for it.
std::vector<std::string> with_list_groups(std::vector<std::string> names) {
    std::vector<std::string> out;
    for (const std::string& name : names) {
        out.push_back(name);
        out.push_back("SKELDA.PMA." + name);
        out.push_back("SKELDA.SEGMENTED." + name);
    }
    return out;
}

// One row per combination of bounds and parity. A new command type needs an entry here and a
// higher total at the end of the test that reads the table.
std::vector<ArityRow> arity_rows() {
    // Takes the first list by value so that it can be extended and returned, which lets the rows
    // be written as one expression.
    auto concat = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    return {
        {0, kAny, 0, {"HELLO", "COMMAND", "UNSUBSCRIBE", "PUNSUBSCRIBE"}},
        {0,
         0,
         0,
         {"QUIT", "MULTI", "EXEC", "DISCARD", "UNWATCH", "TIME*", "ROLE*", "SKELDA.FIREHOSE*", "DBSIZE*",
          "RANDOMKEY*"}},
        {0, 1, 0, {"PING", "SKELDA.DUMPWORLD", "INFO"}},
        {0, 2, 0, {"SAVE*", "BGSAVE*", "SKELDA.SAVE*", "SKELDA.BGSAVE*"}},
        {1, 1, 0,
         concat({"SELECT",         "ZCARD",    "HGETALL",    "HKEYS",       "HVALS",         "HLEN",
                 "SCARD",          "SMEMBERS", "ARLEN~",     "ARCOUNT~",    "ARNEXT~",       "GET",
                 "GETDEL",         "STRLEN",   "INCR",       "DECR",        "TYPE",          "TTL",
                 "PTTL",           "PERSIST",  "EXPIRETIME", "PEXPIRETIME", "SKELDA.MEMORY", "SKELDA.LOAD",
                 "SKELDA.DECRPOS", "ECHO"},
                with_list_groups({"LLEN*"}))},
        {1, 2, 0,
         concat({"AUTH", "ZPOPMIN*", "ZPOPMAX*", "SPOP", "SRANDMEMBER", "SKELDA.OPTIMIZE"},
                with_list_groups({"LPOP*", "RPOP*"}))},
        {1, 3, 0, {"HRANDFIELD"}},
        {1, kAny, 0, {"CONFIG",      "CLIENT",     "WATCH",          "SUBSCRIBE",
                      "PSUBSCRIBE",  "PUBSUB",     "SCRIPT",         "LUAU.SCRIPT",
                      "WREN.SCRIPT", "TCL.SCRIPT", "UPYTHON.SCRIPT", "QUICKJS.SCRIPT",
                      "SINTER",      "SUNION",     "SDIFF",          "GETEX",
                      "MGET",        "DEL",        "EXISTS",         "TOUCH",
                      "SCAN"}},
        {2, 2, 0,
         concat({"PUBLISH",   "ZRANK",       "ZREVRANK", "ZSCORE",    "HGET",       "HEXISTS",      "HSTRLEN",
                 "SISMEMBER", "ARGET",       "ARSEEK",   "GETSET",    "SETNX",      "APPEND",       "INCRBY",
                 "DECRBY",    "INCRBYFLOAT", "RENAME*",  "RENAMENX*", "SKELDA.CAD", "SKELDA.INCREX"},
                with_list_groups({"RPOPLPUSH*", "LINDEX*"}))},
        {2, kAny, 0,
         concat({"EVAL",         "EVALSHA",
                 "LUAU.EVAL",    "LUAU.EVALSHA",
                 "WREN.EVAL",    "WREN.EVALSHA",
                 "TCL.EVAL",     "TCL.EVALSHA",
                 "UPYTHON.EVAL", "UPYTHON.EVALSHA",
                 "QUICKJS.EVAL", "QUICKJS.EVALSHA",
                 "ZREM",         "ZMSCORE",
                 "ZSCAN",        "HMGET",
                 "HDEL",         "HSCAN",
                 "SADD",         "SREM",
                 "SMISMEMBER",   "SINTERSTORE",
                 "SINTERCARD",   "SUNIONSTORE",
                 "SDIFFSTORE",   "SSCAN",
                 "ARMGET",       "ARDEL",
                 "ARINSERT",     "SET",
                 "COPY",         "EXPIRE",
                 "PEXPIRE",      "EXPIREAT",
                 "PEXPIREAT"},
                with_list_groups({"LPUSH*", "RPUSH*", "LPUSHX*", "RPUSHX*", "BLPOP*", "BRPOP*"}))},
        {2, kAny, 2, {"MSET", "MSETNX"}},
        {3, 3, 0,
         concat({"ZINCRBY", "ZCOUNT", "ZREMRANGEBYSCORE", "ZREMRANGEBYRANK", "HSETNX", "HINCRBY",
                 "HINCRBYFLOAT", "SMOVE", "GETRANGE", "SETRANGE", "SKELDA.CAEXPIRE", "SKELDA.CAS",
                 "SKELDA.INCRBOUND", "SKELDA.HCAD", "SKELDA.HSETGT"},
                with_list_groups({"LRANGE*", "LSET*", "LTRIM*", "LREM*"}))},
        {3, kAny, 0,
         concat({"ZADD", "ZRANGE", "ZRANGEBYSCORE*", "ZREVRANGEBYSCORE*", "ZREVRANGE", "ZINTERSTORE*",
                 "ZUNIONSTORE*", "ARSET"},
                with_list_groups({"LMPOP*"}))},
        {3, kAny, 1, {"HSET*", "HMSET*", "ARMSET"}},
        {4, 4, 0, concat({"SKELDA.RT.ARRESERVE", "SKELDA.CLAIM"}, with_list_groups({"LMOVE*", "LINSERT*"}))},
        {4, kAny, 0, with_list_groups({"BLMPOP*"})},
        {5, 5, 0, concat({"SKELDA.TD_LEADERBOARD_RESCORE", "SKELDA.ZWINDOW"}, with_list_groups({"BLMOVE*"}))},
    };
}

std::string lower(std::string_view text) { return lowercase_ascii(text); }

TEST(CommandParse, ArgumentCountOfEveryCommandType) {
    // Keyed by type number, so names that share a type count once; SAVE and BGSAVE, for example,
    // are the same type.
    std::map<std::uint32_t, bool> covered;
    for (const ArityRow& row : arity_rows()) {
        for (std::string name : row.names) {
            // '*': the error quotes the name as sent; '~': as sent, in lower case.
            const bool as_sent = name.back() == '*';
            const bool as_sent_lower = name.back() == '~';
            // The mark is not part of the name and must go before the lookup, or the name would
            // come back as unknown.
            if (as_sent || as_sent_lower) name.pop_back();
            const CommandType type = lookup_command_type(name);
            ASSERT_NE(type, CommandType::kUnknown) << name;
            covered[to_number(type)] = true;
            // The usual fixed name is the type's own name in lower case. Two groups differ: four
            // expiry setters report "expire" and five readers of the expiry report "ttl", so
            // PEXPIRE with one argument complains about 'expire'.
            std::string fixed = lower(command_type_name(type));
            if (to_number(type) >= 193 && to_number(type) <= 196) fixed = "expire";
            if (to_number(type) >= 197 && to_number(type) <= 201) fixed = "ttl";
            // The lower-case spelling must find the same type, and for names marked * it must also
            // appear unchanged in the error.
            for (const std::string& sent : {name, lower(name)}) {
                // Zero to nine goes past the largest fixed count, 5, and meets odd and even counts
                // on both sides of the parity rules.
                for (std::size_t argc = 0; argc <= 9; ++argc) {
                    // The views in the request point into this vector, so it has to outlive the
                    // parse. "0" is a valid number but not a valid option, so a correct count can
                    // still end in another error.
                    std::vector<std::string> storage(argc, "0");
                    std::vector<std::string_view> request = {sent};
                    for (const std::string& a : storage) request.push_back(a);
                    CommandParseResult result = parse(request);
                    // A row's parity of 2 becomes 0 under the modulo and asks for an even count; 1
                    // asks for an odd one. HSET with 3 arguments passes, and with 4 it fails
                    // although 4 is above its minimum.
                    const bool count_ok =
                        argc >= row.min && argc <= row.max &&
                        (row.parity == 0 || argc % 2 == static_cast<std::size_t>(row.parity % 2));
                    const std::string arity_text =
                        wrong_arity(as_sent ? sent : as_sent_lower ? lower(sent) : fixed);
                    if (count_ok) {
                        // With a good count the parse may still fail on the content, so the check
                        // is that the error is not about the count.
                        EXPECT_NE(result.error.rfind("ERR wrong number of arguments", 0), 0u)
                            << sent << " argc " << argc << ": " << result.error;
                    } else {
                        EXPECT_FALSE(result.ok) << sent << " argc " << argc;
                        EXPECT_EQ(result.error, arity_text) << sent << " argc " << argc;
                    }
                }
            }
        }
    }
    // The number of distinct types reached. It fails when an entry is lost from the table, which
    // the loops alone would not notice.
    EXPECT_EQ(covered.size(), 219u);
}

// The error name depends on the command: "Get" is reported as 'get', while "skelda.Pma.lpush" is
// quoted exactly as sent, prefix and case included.
TEST(CommandParse, AliasesReportTheirRule) {
    struct Case {
        std::vector<std::string_view> request;
        std::string error;
    };
    // Prefixes follow the same split: SKELDA.RT.HGET reports the plain 'hget', but skelda.rt.hset
    // keeps its prefix. HSET with k, f, v and g fails on parity, as g has no value.
    const Case cases[] = {
        {{"Get", "a", "b"}, wrong_arity("get")},
        {{"lpush", "k"}, wrong_arity("lpush")},
        {{"LPUSH", "k"}, wrong_arity("LPUSH")},
        {{"skelda.Pma.lpush", "k"}, wrong_arity("skelda.Pma.lpush")},
        {{"PEXPIRE", "k"}, wrong_arity("expire")},
        {{"PTTL", "k", "x"}, wrong_arity("ttl")},
        {{"HSET", "k", "f", "v", "g"}, wrong_arity("HSET")},
        {{"skelda.rt.hset", "k", "f"}, wrong_arity("skelda.rt.hset")},
        {{"SKELDA.RT.HGET", "k"}, wrong_arity("hget")},
        {{"MSET", "a", "b", "c"}, wrong_arity("mset")},
        {{"ARMSET", "k", "1", "a", "2"}, wrong_arity("armset")},
        {{"BgSave", "a", "b", "c"}, wrong_arity("BgSave")},
        {{"skelda.rt.arreserve", "k"}, wrong_arity("skelda.rt.arreserve")},
        {{"SKELDA.PACKED_INT32_FLOAT32.ZPOPMIN"}, wrong_arity("SKELDA.PACKED_INT32_FLOAT32.ZPOPMIN")},
        {{"skelda.packed_int32_float32.zadd", "k"}, wrong_arity("zadd")},
        {{"skelda.dumpworld", "a", "b"}, wrong_arity("skelda.dumpworld")},
    };
    for (const Case& c : cases) {
        // The table is const and the wrapper needs a modifiable list, so the case is copied.
        std::vector<std::string_view> request = c.request;
        CommandParseResult result = parse(request);
        EXPECT_FALSE(result.ok) << c.error;
        EXPECT_EQ(result.error, c.error);
    }
}

TEST(CommandParse, EmptyUnknownAndFailedRequests) {
    std::vector<std::string_view> empty;
    CommandParseResult result = parse(empty);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "ERR empty command");

    // An unknown name is not a parse failure: the result is ok with type kUnknown and keeps the
    // name and arguments. The same holds for a packed prefix before a command that does not take
    // one, for a bare prefix, and for a known name with extra letters.
    for (std::string_view name : {"NOSUCH", "SKELDA.PACKED_INT32_FLOAT32.GET", "SKELDA.PACKED_INT32_FLOAT32.",
                                  "SKELDA.SEGMENTED.RPOPLPUSHXYZWVU"}) {
        std::vector<std::string_view> request = {name, "a", "b"};
        result = parse(request);
        EXPECT_TRUE(result.ok) << name;
        EXPECT_TRUE(result.error.empty());
        EXPECT_EQ(result.command.type, CommandType::kUnknown);
        EXPECT_EQ(result.command.name, name);
        ASSERT_EQ(result.command.args.size(), 2u);
        EXPECT_EQ(result.command.args[1], "b");
    }

    // A failure leaves an all-zero command.
    std::vector<std::string_view> bad = {"ZRANGE", "k", "a", "b", "WITHSCORES"};
    // The request has a valid WITHSCORES option and an index "a" that is not a number. The option
    // must leave no trace in the failed result.
    result = parse(bad);
    ASSERT_FALSE(result.ok);
    const Command& c = result.command;
    EXPECT_EQ(to_number(c.type), 0u);
    EXPECT_TRUE(c.name.empty());
    EXPECT_TRUE(c.args.empty());
    EXPECT_FALSE(c.withscores || c.has_index_range || c.by_score || c.reverse || c.has_limit ||
                 c.background || c.from_left || c.to_left);
    // These zeros differ from the values of a successful parse, where a range without LIMIT has a
    // limit_count of -1 and a list pop without COUNT has a count of 1.
    EXPECT_EQ(c.limit_count, 0);
    EXPECT_EQ(c.count, 0);
    EXPECT_EQ(c.implementation, 0);
}

// The prefix does not change the type: HGET is 64 with and without one. It sets the implementation
// selector instead, 0 without a prefix, 1 for the classic and efficent prefixes and 2 for the RT
// prefix, or the kind of packed sorted set.
TEST(CommandParse, NamePrefixesSetSelectorAndKind) {
    struct Case {
        std::string_view name;
        std::uint32_t type;
        std::uint8_t implementation;
        PackedZSetKind kind;
    };
    const Case cases[] = {
        {"SKELDA.RT.HGET", 64, 2, PackedZSetKind::standard},
        {"skelda.rt.hget", 64, 2, PackedZSetKind::standard},
        {"skelda.efficent.hget", 64, 1, PackedZSetKind::standard},
        {"SKELDA.CLASSIC.ARGET", 96, 1, PackedZSetKind::standard},
        {"HGET", 64, 0, PackedZSetKind::standard},
        {"skelda.packed_int64_float64.zscore", 60, 0, PackedZSetKind::int64_float64},
        {"SKELDA.PACKED_UUID_FLOAT32.ZSCORE", 60, 0, PackedZSetKind::uuid_float32},
    };
    for (const Case& c : cases) {
        // The same two arguments serve every name. ARGET parses with "f" as its index, so that
        // index is not checked at this stage.
        std::vector<std::string_view> request = {c.name, "k", "f"};
        CommandParseResult result = parse(request);
        ASSERT_TRUE(result.ok) << c.name << ": " << result.error;
        EXPECT_EQ(to_number(result.command.type), c.type) << c.name;
        EXPECT_EQ(result.command.implementation, c.implementation) << c.name;
        EXPECT_EQ(result.command.packed_kind, c.kind) << c.name;
        // The name stays as it was sent, with prefix and case, although the lookup ignores case.
        EXPECT_EQ(result.command.name, c.name);
    }
}

// One request with its expected error, or with the expected fields when the error is empty. The
// defaults are those of a successful parse without options, so a row lists fields only as far as
// the last one that differs.
struct RangeCase {
    std::vector<std::string_view> request;
    std::string_view error;
    bool withscores = false;
    bool by_score = false;
    bool reverse = false;
    bool has_index_range = false;
    std::int64_t start = 0;
    std::int64_t stop = 0;
    bool has_limit = false;
    std::int64_t offset = 0;
    // -1 stands for a command without LIMIT.
    std::int64_t count = -1;
};

TEST(CommandParse, SortedSetRangeOptions) {
    const std::string_view syntax = kErrorSyntax;
    const std::string_view integer = kErrorNotInteger;
    // Without BYSCORE the bounds are indexes and must be integers; with it they stay as text, so
    // "(1" is accepted and start and stop remain 0. LIMIT needs a score range. Its offset may not
    // be negative, but its count may: "limit 0 -5" gives offset 0 and count -5. An option given
    // twice is a syntax error.
    const RangeCase cases[] = {
        {{"ZRANGE", "k", "0", "-1", "WITHSCORES"}, {}, true, false, false, true, 0, -1},
        {{"ZRANGE", "k", "0", "1", "LIMIT", "0", "1"}, syntax},
        {{"ZRANGE", "k", "a", "b"}, integer},
        {{"ZRANGE", "k", "(1", "5", "BYSCORE"}, {}, false, true},
        {{"ZRANGE", "k", "1", "5", "byscore", "rev", "limit", "0", "-5"},
         {},
         false,
         true,
         true,
         false,
         0,
         0,
         true,
         0,
         -5},
        {{"ZRANGE", "k", "1", "5", "BYSCORE", "LIMIT", "-1", "3"}, integer},
        {{"ZRANGE", "k", "1", "5", "BYSCORE", "LIMIT", "x", "3"}, integer},
        {{"ZRANGE", "k", "1", "5", "BYSCORE", "LIMIT", "1"}, syntax},
        {{"ZRANGE", "k", "1", "5", "BYSCORE", "LIMIT", "1", "2", "LIMIT", "1", "2"}, syntax},
        {{"ZRANGE", "k", "1", "5", "BYSCORE", "BYSCORE"}, syntax},
        {{"ZRANGE", "k", "1", "5", "REV", "REV"}, syntax},
        {{"ZRANGE", "k", "1", "5", "WITHSCORES", "WITHSCORES"}, syntax},
        {{"ZRANGE", "k", "1", "5", "NOPE"}, syntax},
        {{"ZRANGE", "k", "0", "2", "REV"}, {}, false, false, true, true, 0, 2},
        {{"ZRANGEBYSCORE", "k", "0", "1", "BYSCORE"}, syntax},
        {{"ZRANGEBYSCORE", "k", "-inf", "+inf", "WITHSCORES", "LIMIT", "2", "3"},
         {},
         true,
         true,
         false,
         false,
         0,
         0,
         true,
         2,
         3},
        {{"ZRANGEBYSCORE", "k", "0", "1", "REV"}, syntax},
        {{"ZREVRANGEBYSCORE", "k", "5", "1"}, {}, false, true, true},
        {{"ZREVRANGE", "k", "0", "-1", "withscores"}, {}, true, false, true, true, 0, -1},
        {{"ZREVRANGE", "k", "0", "-1", "REV"}, syntax},
        {{"ZREVRANGE", "k", "0", "x"}, integer},
        {{"SKELDA.PACKED_INT32_FLOAT64.ZRANGE", "k", "0", "1", "LIMIT", "0", "1"}, syntax},
    };
    // The older command names set the flags themselves: ZREVRANGEBYSCORE turns on both by_score
    // and reverse. They also refuse the option they imply, so ZREVRANGE with REV is a syntax
    // error.
    for (const RangeCase& c : cases) {
        std::vector<std::string_view> request = c.request;
        CommandParseResult result = parse(request);
        const std::string label = std::string(c.request[0]) + " " + std::string(c.request.back());
        EXPECT_EQ(result.error, c.error) << label;
        EXPECT_EQ(result.ok, c.error.empty()) << label;
        // A failed parse resets the command, and the row's defaults do not describe that state.
        if (!result.ok) continue;
        const Command& command = result.command;
        EXPECT_EQ(command.withscores, c.withscores) << label;
        EXPECT_EQ(command.by_score, c.by_score) << label;
        EXPECT_EQ(command.reverse, c.reverse) << label;
        EXPECT_EQ(command.has_index_range, c.has_index_range) << label;
        EXPECT_EQ(command.range_start, c.start) << label;
        EXPECT_EQ(command.range_stop, c.stop) << label;
        EXPECT_EQ(command.has_limit, c.has_limit) << label;
        EXPECT_EQ(command.limit_offset, c.offset) << label;
        EXPECT_EQ(command.limit_count, c.count) << label;
    }
}

// As in the range table, the defaults are the fields of a successful parse, with both ends left
// and a count of 1.
struct ListCase {
    std::vector<std::string_view> request;
    std::string_view error;
    bool from_left = true;
    bool to_left = true;
    // An index into the arguments, where 0 is the first one after the command name.
    std::uint64_t first_key_index = 0;
    std::uint64_t key_count = 0;
    std::int64_t count = 1;
    double timeout = 0;
};

TEST(CommandParse, ListOptions) {
    // LMPOP starts with the number of keys, so for "2 a b LEFT COUNT 10" the keys begin at index 1
    // and there are 2. BLMPOP has a timeout in front, which moves them to index 2. BLPOP has its
    // timeout last: "a b 0" gives keys from index 0, again 2 of them.
    const ListCase cases[] = {
        {{"LMOVE", "a", "b", "LEFT", "right"}, {}, true, false},
        {{"lmove", "a", "b", "right", "LEFT"}, {}, false, true},
        {{"LMOVE", "k", "d", "UP", "LEFT"}, kErrorSyntax},
        {{"LMOVE", "k", "d", "LEFT", "DOWN"}, kErrorSyntax},
        {{"BLMOVE", "a", "b", "RIGHT", "RIGHT", "2.5"}, {}, false, false, 0, 0, 1, 2.5},
        {{"BLMOVE", "a", "b", "RIGHT", "RIGHT", "x"}, kErrorTimeoutNotFloat},
        {{"RPOPLPUSH", "a", "b"}, {}, false, true},
        {{"SKELDA.PMA.RPOPLPUSH", "a", "b"}, {}, false, true},
        {{"BLPOP", "a", "b", "0"}, {}, true, true, 0, 2, 1, 0},
        {{"BRPOP", "a", "1.5"}, {}, false, true, 0, 1, 1, 1.5},
        {{"BLPOP", "a", "-1"}, kErrorTimeoutNegative},
        {{"BLPOP", "a", "abc"}, kErrorTimeoutNotFloat},
        {{"BLPOP", "a", "inf"}, kErrorTimeoutNotFloat},
        {{"BLPOP", "a", "1e999"}, kErrorTimeoutNotFloat},
        {{"SKELDA.SEGMENTED.BRPOP", "a", "b", "c", "7"}, {}, false, true, 0, 3, 1, 7},
        {{"LMPOP", "2", "a", "b", "LEFT", "COUNT", "10"}, {}, true, true, 1, 2, 10},
        {{"LMPOP", "1", "a", "right"}, {}, false, true, 1, 1, 1},
        {{"LMPOP", "0", "a", "LEFT"}, kErrorNumkeysNotPositive},
        {{"LMPOP", "-3", "a", "LEFT"}, kErrorNumkeysNotPositive},
        {{"LMPOP", "x", "a", "LEFT"}, kErrorNotInteger},
        {{"LMPOP", "1", "a", "LEFT", "COUNT", "0"}, kErrorCountNotPositive},
        {{"LMPOP", "1", "a", "LEFT", "COUNT", "z"}, kErrorNotInteger},
        {{"LMPOP", "1", "a", "LEFT", "COUNT"}, kErrorSyntax},
        {{"LMPOP", "1", "a", "LEFT", "NUMBER", "2"}, kErrorSyntax},
        {{"LMPOP", "1", "a", "MIDDLE"}, kErrorSyntax},
        {{"LMPOP", "5", "a", "LEFT"}, kErrorSyntax},
        {{"LMPOP", "3", "a", "b", "LEFT"}, kErrorSyntax},
        {{"LMPOP", "9223372036854775807", "a", "LEFT"}, kErrorSyntax},
        {{"BLMPOP", "0.5", "2", "a", "b", "RIGHT"}, {}, false, true, 2, 2, 1, 0.5},
        {{"BLMPOP", "1", "1", "a", "LEFT", "count", "3"}, {}, true, true, 2, 1, 3, 1},
        {{"BLMPOP", "-1", "1", "a", "LEFT"}, kErrorTimeoutNegative},
        {{"SKELDA.PMA.BLMPOP", "0", "0", "a", "LEFT"}, kErrorNumkeysNotPositive},
        {{"LRANGE", "k", "0", "x"}, kErrorNotInteger},
        {{"SKELDA.SEGMENTED.LTRIM", "k", "y", "1"}, kErrorNotInteger},
    };
    // A key count must leave room for the direction word: "3 a b LEFT" would use LEFT as the third
    // key and is a syntax error. The largest 64-bit count has to end the same way, so the check
    // may not overflow. Negative timeouts have their own text, while inf and 1e999 count as not
    // being floats.
    for (const ListCase& c : cases) {
        std::vector<std::string_view> request = c.request;
        CommandParseResult result = parse(request);
        std::string label;
        for (std::string_view part : c.request) label += std::string(part) + " ";
        EXPECT_EQ(result.error, c.error) << label;
        if (!result.ok) continue;
        const Command& command = result.command;
        EXPECT_EQ(command.from_left, c.from_left) << label;
        EXPECT_EQ(command.to_left, c.to_left) << label;
        EXPECT_EQ(command.first_key_index, c.first_key_index) << label;
        EXPECT_EQ(command.key_count, c.key_count) << label;
        EXPECT_EQ(command.count, c.count) << label;
        EXPECT_EQ(command.timeout_seconds, c.timeout) << label;
    }
    // Index bounds are not among the fields of ListCase, so the successful list range is checked
    // on its own. Leading zeros are allowed: "007" is 7.
    std::vector<std::string_view> lrange = {"skelda.pma.lrange", "k", "-3", "007"};
    CommandParseResult result = parse(lrange);
    ASSERT_TRUE(result.ok);
    EXPECT_TRUE(result.command.has_index_range);
    EXPECT_EQ(result.command.range_start, -3);
    EXPECT_EQ(result.command.range_stop, 7);
}

TEST(CommandParse, SaveForms) {
    // The four names give one type and differ in the background flag, which is set for the BG
    // forms.
    const std::pair<std::string_view, bool> cases[] = {
        {"SAVE", false}, {"bgsave", true}, {"SKELDA.SAVE", false}, {"Skelda.BgSave", true}};
    for (const auto& [name, background] : cases) {
        std::vector<std::string_view> request = {name};
        CommandParseResult result = parse(request);
        ASSERT_TRUE(result.ok) << name;
        EXPECT_EQ(to_number(result.command.type), 204u);
        EXPECT_EQ(result.command.background, background) << name;
    }
}

// ---- argument parsers ------------------------------------------------------

TEST(ArgumentParsers, Integers) {
    // The limits of the signed range are tested from both sides. Leading zeros do not count
    // towards the length, so the 46-character form of the maximum parses, while a 20-digit value
    // overflows and gives no result. A plus sign, a space or an exponent is refused, and "-0" is
    // plain 0.
    const std::pair<std::string_view, std::optional<std::int64_t>> signed_cases[] = {
        {"0", 0},
        {"007", 7},
        {"-0", 0},
        {"-7", -7},
        {"+7", std::nullopt},
        {"7 ", std::nullopt},
        {" 7", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"--1", std::nullopt},
        {"1e3", std::nullopt},
        {"9223372036854775807", 9223372036854775807LL},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"-9223372036854775809", std::nullopt},
        {"00000000000000000000000000009223372036854775807", 9223372036854775807LL},
        {"12345678901234567890", std::nullopt},
        {"1234567812345678", 1234567812345678LL},
        {"12345678a", std::nullopt},
        {"a2345678", std::nullopt},
    };
    for (const auto& [text, value] : signed_cases) EXPECT_EQ(parse_i64(text), value) << text;
    // The maximum is 2^64 - 1, here also with leading zeros, and 2^64 itself is refused. "-1" is
    // refused too and must not wrap to the maximum.
    const std::pair<std::string_view, std::optional<std::uint64_t>> unsigned_cases[] = {
        {"0", 0},
        {"0018446744073709551615", 18446744073709551615ULL},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {"", std::nullopt},
        {"1.0", std::nullopt},
    };
    for (const auto& [text, value] : unsigned_cases) EXPECT_EQ(parse_u64(text), value) << text;
}

// Random texts against std::from_chars on the whole text (the same grammar:
// optional "-" for signed, digits only, leading zeros allowed).
TEST(ArgumentParsers, RandomIntegersAgreeWithFromChars) {
    // A fixed seed makes a failing text come up again on the next run.
    std::mt19937_64 rng(3);
    const std::string alphabet = "0123456789-+ x";
    for (int i = 0; i < 100000; ++i) {
        std::string text;
        // Even rounds start from a valid number and may spoil it; odd rounds build arbitrary text,
        // including empty text.
        if (i % 2 == 0) {
            // The random shift varies the number of digits: a shift by 60 leaves a value between
            // -8 and 7, a shift by 0 keeps the full width.
            text = std::to_string(static_cast<std::int64_t>(rng()) >> (rng() % 64));
            // Zeros go behind a minus sign, not before it, so the text is still a valid number
            // with the same value.
            if (rng() % 4 == 0) text.insert(text[0] == '-' ? 1 : 0, std::string(rng() % 12, '0'));
            // Replacing one character may make the text invalid or may just change its value;
            // from_chars decides which.
            if (rng() % 8 == 0) text[rng() % text.size()] = alphabet[rng() % alphabet.size()];
        } else {
            const std::size_t length = rng() % 24;
            // The modulo 11 picks from the digits and the minus sign, the first eleven characters
            // of the alphabet. Up to 23 of them can exceed the 64-bit range.
            for (std::size_t k = 0; k < length; ++k) text.push_back(alphabet[rng() % 11]);
        }
        std::int64_t s = 0;
        auto sr = std::from_chars(text.data(), text.data() + text.size(), s);
        std::optional<std::int64_t> expected_signed;
        // from_chars stops at the first character it cannot use and still reports success, as with
        // "12x". The text counts as a number only if the end was reached.
        if (sr.ec == std::errc() && sr.ptr == text.data() + text.size()) expected_signed = s;
        ASSERT_EQ(parse_i64(text), expected_signed) << text;
        std::uint64_t u = 0;
        // For an unsigned target from_chars accepts no minus sign, which is the rule expected of
        // parse_u64.
        auto ur = std::from_chars(text.data(), text.data() + text.size(), u);
        std::optional<std::uint64_t> expected_unsigned;
        if (ur.ec == std::errc() && ur.ptr == text.data() + text.size()) expected_unsigned = u;
        ASSERT_EQ(parse_u64(text), expected_unsigned) << text;
    }
}

TEST(ArgumentParsers, Scores) {
    const double inf = std::numeric_limits<double>::infinity();
    // Scores are decimal numbers with a digit on at least one side of the point. A value too small
    // to represent becomes 0, as "1e-400" does, but one too large is refused, as is any spelling
    // of infinity or nan.
    const std::pair<std::string_view, std::optional<double>> score_cases[] = {
        {"1e3", 1000.0},
        {".5", 0.5},
        {"5.", 5.0},
        {"-2.5E-3", -0.0025},
        {"007.25", 7.25},
        {"1e+2", 100.0},
        {"-0", -0.0},
        {"1e-400", 0.0},
        {"+1", std::nullopt},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
        {"infinity", std::nullopt},
        {"1e999", std::nullopt},
        {"", std::nullopt},
        {".", std::nullopt},
        {"-", std::nullopt},
        {"1e", std::nullopt},
        {"1e+", std::nullopt},
        {"0x10", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1..2", std::nullopt},
        {"e5", std::nullopt},
    };
    for (const auto& [text, value] : score_cases) {
        std::optional<double> got = parse_score(text);
        EXPECT_EQ(got.has_value(), value.has_value()) << text;
        if (got && value) {
            // -0.0 equals 0.0 in this comparison, so the case "-0" checks the value and not the
            // sign.
            EXPECT_EQ(*got, *value) << text;
        }
    }
    // Sorted-set scores also take inf in any case and with either sign, but not the long word
    // "infinity". The plus sign belongs to inf alone: "+1" is still refused.
    const std::pair<std::string_view, std::optional<double>> zset_cases[] = {
        {"INF", inf},
        {"-Inf", -inf},
        {"+inf", inf},
        {"inf", inf},
        {"+INF", inf},
        {"infinity", std::nullopt},
        {"-infinity", std::nullopt},
        {"+1", std::nullopt},
        {"nan", std::nullopt},
        {"2.5", 2.5},
    };
    for (const auto& [text, value] : zset_cases) {
        std::optional<double> got = parse_zset_score(text);
        EXPECT_EQ(got.has_value(), value.has_value()) << text;
        if (got && value) {
            EXPECT_EQ(*got, *value) << text;
        }
    }
    // A leading parenthesis makes the bound exclusive and the rest is read as a sorted-set score,
    // so "(-inf" works as well. One parenthesis must be followed by a score, which rules out "("
    // and "((1", and a square bracket has no meaning here.
    auto bound = parse_score_bound("(5");
    ASSERT_TRUE(bound.has_value());
    EXPECT_EQ(bound->value, 5.0);
    EXPECT_TRUE(bound->exclusive);
    bound = parse_score_bound("(-inf");
    ASSERT_TRUE(bound.has_value());
    EXPECT_EQ(bound->value, -inf);
    EXPECT_TRUE(bound->exclusive);
    bound = parse_score_bound("3");
    ASSERT_TRUE(bound.has_value());
    EXPECT_FALSE(bound->exclusive);
    EXPECT_FALSE(parse_score_bound("(").has_value());
    EXPECT_FALSE(parse_score_bound("((1").has_value());
    EXPECT_FALSE(parse_score_bound("[1").has_value());
}

TEST(ArgumentParsers, TextHelpers) {
    EXPECT_TRUE(equals_ci("WithScores", "WITHSCORES"));
    EXPECT_FALSE(equals_ci("WITHSCORE", "WITHSCORES"));
    // '@' and the backquote differ by 0x20, just as 'A' and 'a' do, so a comparison that simply
    // ignores that bit would wrongly match them. The bytes 0xE9 and 0xC9 in the next check have
    // the same distance and lie outside ASCII.
    EXPECT_FALSE(equals_ci("a@", "a`"));  // only letters fold
    EXPECT_FALSE(equals_ci("\xE9", "\xC9"));
    EXPECT_TRUE(equals_ci("", ""));
    EXPECT_TRUE(starts_with_ci("skelda.rt.HGET", "SKELDA.RT."));
    // The text is shorter than the prefix and matches as far as it goes, which must count as no
    // match.
    EXPECT_FALSE(starts_with_ci("SKELDA.R", "SKELDA.RT."));
    EXPECT_EQ(lowercase_ascii("SKELDA.RT.ArReserve_\xC9"), "skelda.rt.arreserve_\xC9");
    EXPECT_EQ(wrong_arity("get"), "ERR wrong number of arguments for 'get' command");
}

TEST(ArgumentParsers, RandomBounded) {
    // With a bound of 1 the result can only be 0.
    EXPECT_EQ(random_bounded(1), 0u);
    // The last bound lies just above 2^63, so it spans more than half of the 64-bit range and
    // would expose arithmetic that treats it as signed.
    for (std::uint64_t n : {2ULL, 3ULL, 7ULL, 1000ULL, (1ULL << 63) + 5}) {
        for (int i = 0; i < 2000; ++i) ASSERT_LT(random_bounded(n), n);
    }
    // 60,000 draws over six values give 10,000 expected hits each. The standard deviation is about
    // 91, so a margin of 1,000 does not fail by chance yet shows a clear bias.
    std::vector<int> hits(6, 0);
    for (int i = 0; i < 60000; ++i) ++hits[random_bounded(6)];
    for (int h : hits) {
        EXPECT_GT(h, 9000);
        EXPECT_LT(h, 11000);
    }
    // Two independent 64-bit values are equal with a chance of 1 in 2^64, so equality here means
    // that the generator repeats itself.
    EXPECT_NE(random_u64(), random_u64());
}

}  // namespace
}  // namespace skelda::core
