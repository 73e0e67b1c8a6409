#pragma once

// Identity of every command: the 219 command types in their fixed order (the
// numbers are a wire and file fact; code names them by enumerator), the 274
// names that map onto them, the perfect-hash name lookup, the implementation
// prefixes and the per-type predicates, which read the rows of
// command_rows.h. Static data and pure functions only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "command/command_name_hash.h"

namespace skelda::core {

// Defined with the keyspace and the store options; only their one-byte
// representation is needed here.
enum class KeyType : std::uint8_t;
enum class PackedZSetKind : std::uint8_t;

enum class CommandType : std::uint32_t {
    kPing = 0,                          // PING
    kHello = 1,                         // HELLO
    kAuth = 2,                          // AUTH
    kCommand = 3,                       // COMMAND
    kConfig = 4,                        // CONFIG
    kClient = 5,                        // CLIENT
    kSelect = 6,                        // SELECT
    kQuit = 7,                          // QUIT
    kMulti = 8,                         // MULTI
    kExec = 9,                          // EXEC
    kDiscard = 10,                      // DISCARD
    kWatch = 11,                        // WATCH
    kUnwatch = 12,                      // UNWATCH
    kTime = 13,                         // TIME
    kRole = 14,                         // ROLE
    kSkeldaFirehose = 15,               // SKELDA.FIREHOSE
    kSkeldaDumpworld = 16,              // SKELDA.DUMPWORLD
    kSubscribe = 17,                    // SUBSCRIBE
    kUnsubscribe = 18,                  // UNSUBSCRIBE
    kPsubscribe = 19,                   // PSUBSCRIBE
    kPunsubscribe = 20,                 // PUNSUBSCRIBE
    kPublish = 21,                      // PUBLISH
    kPubsub = 22,                       // PUBSUB
    kEval = 23,                         // EVAL
    kEvalsha = 24,                      // EVALSHA
    kScript = 25,                       // SCRIPT
    kLuauEval = 26,                     // LUAU.EVAL
    kLuauEvalsha = 27,                  // LUAU.EVALSHA
    kLuauScript = 28,                   // LUAU.SCRIPT
    kWrenEval = 29,                     // WREN.EVAL
    kWrenEvalsha = 30,                  // WREN.EVALSHA
    kWrenScript = 31,                   // WREN.SCRIPT
    kTclEval = 32,                      // TCL.EVAL
    kTclEvalsha = 33,                   // TCL.EVALSHA
    kTclScript = 34,                    // TCL.SCRIPT
    kUpythonEval = 35,                  // UPYTHON.EVAL
    kUpythonEvalsha = 36,               // UPYTHON.EVALSHA
    kUpythonScript = 37,                // UPYTHON.SCRIPT
    kQuickjsEval = 38,                  // QUICKJS.EVAL
    kQuickjsEvalsha = 39,               // QUICKJS.EVALSHA
    kQuickjsScript = 40,                // QUICKJS.SCRIPT
    kZadd = 41,                         // ZADD
    kZincrby = 42,                      // ZINCRBY
    kZcard = 43,                        // ZCARD
    kZcount = 44,                       // ZCOUNT
    kZrange = 45,                       // ZRANGE
    kZrangebyscore = 46,                // ZRANGEBYSCORE
    kZrevrangebyscore = 47,             // ZREVRANGEBYSCORE
    kZrank = 48,                        // ZRANK
    kZrevrange = 49,                    // ZREVRANGE
    kZrevrank = 50,                     // ZREVRANK
    kZrem = 51,                         // ZREM
    kZremrangebyscore = 52,             // ZREMRANGEBYSCORE
    kZremrangebyrank = 53,              // ZREMRANGEBYRANK
    kZinterstore = 54,                  // ZINTERSTORE
    kZunionstore = 55,                  // ZUNIONSTORE
    kZmscore = 56,                      // ZMSCORE
    kZpopmin = 57,                      // ZPOPMIN
    kZpopmax = 58,                      // ZPOPMAX
    kZscan = 59,                        // ZSCAN
    kZscore = 60,                       // ZSCORE
    kHset = 61,                         // HSET
    kHmset = 62,                        // HMSET
    kHsetnx = 63,                       // HSETNX
    kHget = 64,                         // HGET
    kHmget = 65,                        // HMGET
    kHdel = 66,                         // HDEL
    kHgetall = 67,                      // HGETALL
    kHkeys = 68,                        // HKEYS
    kHvals = 69,                        // HVALS
    kHlen = 70,                         // HLEN
    kHexists = 71,                      // HEXISTS
    kHstrlen = 72,                      // HSTRLEN
    kHincrby = 73,                      // HINCRBY
    kHincrbyfloat = 74,                 // HINCRBYFLOAT
    kHrandfield = 75,                   // HRANDFIELD
    kHscan = 76,                        // HSCAN
    kSadd = 77,                         // SADD
    kSrem = 78,                         // SREM
    kScard = 79,                        // SCARD
    kSismember = 80,                    // SISMEMBER
    kSmismember = 81,                   // SMISMEMBER
    kSmembers = 82,                     // SMEMBERS
    kSpop = 83,                         // SPOP
    kSrandmember = 84,                  // SRANDMEMBER
    kSmove = 85,                        // SMOVE
    kSinter = 86,                       // SINTER
    kSinterstore = 87,                  // SINTERSTORE
    kSintercard = 88,                   // SINTERCARD
    kSunion = 89,                       // SUNION
    kSunionstore = 90,                  // SUNIONSTORE
    kSdiff = 91,                        // SDIFF
    kSdiffstore = 92,                   // SDIFFSTORE
    kSscan = 93,                        // SSCAN
    kSkeldaRtArreserve = 94,            // SKELDA.RT.ARRESERVE
    kArset = 95,                        // ARSET
    kArget = 96,                        // ARGET
    kArmset = 97,                       // ARMSET
    kArmget = 98,                       // ARMGET
    kArlen = 99,                        // ARLEN
    kArcount = 100,                     // ARCOUNT
    kArdel = 101,                       // ARDEL
    kArinsert = 102,                    // ARINSERT
    kArnext = 103,                      // ARNEXT
    kArseek = 104,                      // ARSEEK
    kLpush = 105,                       // LPUSH
    kRpush = 106,                       // RPUSH
    kLpushx = 107,                      // LPUSHX
    kRpushx = 108,                      // RPUSHX
    kLpop = 109,                        // LPOP
    kRpop = 110,                        // RPOP
    kLmove = 111,                       // LMOVE
    kRpoplpush = 112,                   // RPOPLPUSH
    kBlpop = 113,                       // BLPOP
    kBrpop = 114,                       // BRPOP
    kBlmove = 115,                      // BLMOVE
    kLmpop = 116,                       // LMPOP
    kBlmpop = 117,                      // BLMPOP
    kLlen = 118,                        // LLEN
    kLindex = 119,                      // LINDEX
    kLrange = 120,                      // LRANGE
    kLset = 121,                        // LSET
    kLtrim = 122,                       // LTRIM
    kLrem = 123,                        // LREM
    kLinsert = 124,                     // LINSERT
    kSkeldaPmaLpush = 125,              // SKELDA.PMA.LPUSH
    kSkeldaPmaRpush = 126,              // SKELDA.PMA.RPUSH
    kSkeldaPmaLpushx = 127,             // SKELDA.PMA.LPUSHX
    kSkeldaPmaRpushx = 128,             // SKELDA.PMA.RPUSHX
    kSkeldaPmaLpop = 129,               // SKELDA.PMA.LPOP
    kSkeldaPmaRpop = 130,               // SKELDA.PMA.RPOP
    kSkeldaPmaLmove = 131,              // SKELDA.PMA.LMOVE
    kSkeldaPmaRpoplpush = 132,          // SKELDA.PMA.RPOPLPUSH
    kSkeldaPmaBlpop = 133,              // SKELDA.PMA.BLPOP
    kSkeldaPmaBrpop = 134,              // SKELDA.PMA.BRPOP
    kSkeldaPmaBlmove = 135,             // SKELDA.PMA.BLMOVE
    kSkeldaPmaLmpop = 136,              // SKELDA.PMA.LMPOP
    kSkeldaPmaBlmpop = 137,             // SKELDA.PMA.BLMPOP
    kSkeldaPmaLlen = 138,               // SKELDA.PMA.LLEN
    kSkeldaPmaLindex = 139,             // SKELDA.PMA.LINDEX
    kSkeldaPmaLrange = 140,             // SKELDA.PMA.LRANGE
    kSkeldaPmaLset = 141,               // SKELDA.PMA.LSET
    kSkeldaPmaLtrim = 142,              // SKELDA.PMA.LTRIM
    kSkeldaPmaLrem = 143,               // SKELDA.PMA.LREM
    kSkeldaPmaLinsert = 144,            // SKELDA.PMA.LINSERT
    kSkeldaSegmentedLpush = 145,        // SKELDA.SEGMENTED.LPUSH
    kSkeldaSegmentedRpush = 146,        // SKELDA.SEGMENTED.RPUSH
    kSkeldaSegmentedLpushx = 147,       // SKELDA.SEGMENTED.LPUSHX
    kSkeldaSegmentedRpushx = 148,       // SKELDA.SEGMENTED.RPUSHX
    kSkeldaSegmentedLpop = 149,         // SKELDA.SEGMENTED.LPOP
    kSkeldaSegmentedRpop = 150,         // SKELDA.SEGMENTED.RPOP
    kSkeldaSegmentedLmove = 151,        // SKELDA.SEGMENTED.LMOVE
    kSkeldaSegmentedRpoplpush = 152,    // SKELDA.SEGMENTED.RPOPLPUSH
    kSkeldaSegmentedBlpop = 153,        // SKELDA.SEGMENTED.BLPOP
    kSkeldaSegmentedBrpop = 154,        // SKELDA.SEGMENTED.BRPOP
    kSkeldaSegmentedBlmove = 155,       // SKELDA.SEGMENTED.BLMOVE
    kSkeldaSegmentedLmpop = 156,        // SKELDA.SEGMENTED.LMPOP
    kSkeldaSegmentedBlmpop = 157,       // SKELDA.SEGMENTED.BLMPOP
    kSkeldaSegmentedLlen = 158,         // SKELDA.SEGMENTED.LLEN
    kSkeldaSegmentedLindex = 159,       // SKELDA.SEGMENTED.LINDEX
    kSkeldaSegmentedLrange = 160,       // SKELDA.SEGMENTED.LRANGE
    kSkeldaSegmentedLset = 161,         // SKELDA.SEGMENTED.LSET
    kSkeldaSegmentedLtrim = 162,        // SKELDA.SEGMENTED.LTRIM
    kSkeldaSegmentedLrem = 163,         // SKELDA.SEGMENTED.LREM
    kSkeldaSegmentedLinsert = 164,      // SKELDA.SEGMENTED.LINSERT
    kSet = 165,                         // SET
    kGet = 166,                         // GET
    kGetex = 167,                       // GETEX
    kGetset = 168,                      // GETSET
    kSetnx = 169,                       // SETNX
    kGetdel = 170,                      // GETDEL
    kStrlen = 171,                      // STRLEN
    kAppend = 172,                      // APPEND
    kIncr = 173,                        // INCR
    kDecr = 174,                        // DECR
    kIncrby = 175,                      // INCRBY
    kDecrby = 176,                      // DECRBY
    kIncrbyfloat = 177,                 // INCRBYFLOAT
    kGetrange = 178,                    // GETRANGE
    kSetrange = 179,                    // SETRANGE
    kMset = 180,                        // MSET
    kMsetnx = 181,                      // MSETNX
    kMget = 182,                        // MGET
    kDel = 183,                         // DEL
    kExists = 184,                      // EXISTS
    kDbsize = 185,                      // DBSIZE
    kRename = 186,                      // RENAME
    kRenamenx = 187,                    // RENAMENX
    kCopy = 188,                        // COPY
    kRandomkey = 189,                   // RANDOMKEY
    kTouch = 190,                       // TOUCH
    kScan = 191,                        // SCAN
    kType = 192,                        // TYPE
    kExpire = 193,                      // EXPIRE
    kPexpire = 194,                     // PEXPIRE
    kExpireat = 195,                    // EXPIREAT
    kPexpireat = 196,                   // PEXPIREAT
    kTtl = 197,                         // TTL
    kPttl = 198,                        // PTTL
    kPersist = 199,                     // PERSIST
    kExpiretime = 200,                  // EXPIRETIME
    kPexpiretime = 201,                 // PEXPIRETIME
    kSkeldaMemory = 202,                // SKELDA.MEMORY
    kSkeldaOptimize = 203,              // SKELDA.OPTIMIZE
    kSave = 204,                        // SAVE
    kSkeldaLoad = 205,                  // SKELDA.LOAD
    kSkeldaCad = 206,                   // SKELDA.CAD
    kSkeldaCaexpire = 207,              // SKELDA.CAEXPIRE
    kSkeldaCas = 208,                   // SKELDA.CAS
    kSkeldaTdLeaderboardRescore = 209,  // SKELDA.TD_LEADERBOARD_RESCORE
    kSkeldaIncrex = 210,                // SKELDA.INCREX
    kSkeldaZwindow = 211,               // SKELDA.ZWINDOW
    kSkeldaIncrbound = 212,             // SKELDA.INCRBOUND
    kSkeldaDecrpos = 213,               // SKELDA.DECRPOS
    kSkeldaHcad = 214,                  // SKELDA.HCAD
    kSkeldaHsetgt = 215,                // SKELDA.HSETGT
    kSkeldaClaim = 216,                 // SKELDA.CLAIM
    kEcho = 217,                        // ECHO
    kInfo = 218,                        // INFO
    kUnknown = 219,
};

inline constexpr std::uint32_t kCommandTypeCount = 219;  // 0..218; 219 is unknown
inline constexpr std::size_t kCommandNameCount = 274;

inline constexpr std::uint32_t to_number(CommandType type) { return static_cast<std::uint32_t>(type); }

// Implementation selector carried in Command::implementation.
inline constexpr std::uint8_t kImplementationDefault = 0;
inline constexpr std::uint8_t kImplementationEfficient = 1;  // SKELDA.EFFICENT. / SKELDA.CLASSIC.
inline constexpr std::uint8_t kImplementationRealTime = 2;   // SKELDA.RT.

inline constexpr std::string_view kRealTimePrefix = "SKELDA.RT.";
inline constexpr std::string_view kEfficientPrefix = "SKELDA.EFFICENT.";
inline constexpr std::string_view kClassicPrefix = "SKELDA.CLASSIC.";
inline constexpr std::string_view kPmaPrefix = "SKELDA.PMA.";
inline constexpr std::string_view kSegmentedPrefix = "SKELDA.SEGMENTED.";

// Names longer than this are unknown without a table probe.
inline constexpr std::size_t kMaxCommandNameBytes = 31;

struct CommandTableEntry {
    std::string_view name;  // upper case; empty for an empty slot
    CommandType type = CommandType::kUnknown;
};

// Static perfect hash over the 274 upper-case names. The hash is the length
// plus asso_values of the bytes at the key positions of command_name_hash.h
// (those that exist) plus asso_values of the last byte; one probe and one
// comparison decide.
struct CommandDispatch {
    static constexpr std::size_t kSlotCount = detail::kCommandNameSlotCount;
    static constexpr std::size_t kMinWordLength = 3;
    static constexpr std::size_t kMaxWordLength = 29;
    static constexpr unsigned kMaxHashValue = static_cast<unsigned>(kSlotCount - 1);

    static const std::array<CommandTableEntry, kSlotCount> wordlist;
    static const std::array<std::uint8_t, kSlotCount> lengthtable;
    static const std::array<std::uint16_t, 256> asso_values;

    static unsigned hash(const char* text, std::size_t length);
    // The entry of an upper-case name, or null.
    static const CommandTableEntry* lookup(const char* text, std::size_t length);
};

struct CommandName {
    std::uint8_t length;
    const char* text;
    CommandType type;
};

// The 274 names in the order COMMAND lists them.
extern const std::array<CommandName, kCommandNameCount> kCommandNames;

struct PackedZSetPrefix {
    std::uint8_t length;
    const char* text;
    std::uint8_t kind;  // PackedZSetKind value, 1..6
};

// Tried in this order.
extern const std::array<PackedZSetPrefix, 6> kPackedZSetPrefixes;
// ZADD .. ZSCORE, the sorted-set types 41..60 in order.
extern const std::array<std::string_view, 20> kPackedZSetCommandSuffixes;

struct PackedZSetName {
    PackedZSetKind kind;
    std::string_view rest;  // the name after the prefix, never empty
};

// The first packed prefix the name begins with (ASCII case ignored),
// provided at least one byte follows it.
[[nodiscard]] std::optional<PackedZSetName> packed_zset_command_name(std::string_view name);

// The type of a name in any letter case, or kUnknown; a packed prefix must
// be followed by a sorted-set command.
[[nodiscard]] CommandType lookup_command_type(std::string_view name);

// Looks up an unprefixed name in any letter case (no packed stripping).
[[nodiscard]] CommandType lookup_plain_command_type(std::string_view name);

// 1 for SKELDA.EFFICENT. / SKELDA.CLASSIC., 2 for SKELDA.RT., else 0.
std::uint8_t implementation_selector(std::string_view name);

// The principal (upper-case) name of a type; "" for kUnknown and beyond.
std::string_view command_type_name(CommandType type);

// These read the type's row (command_rows.h).
bool command_mutates_store(CommandType type);
// The key type the first argument must hold when it exists; none means the
// command is not type-checked before its handler.
std::optional<KeyType> command_requires_type(CommandType type);
bool command_has_key_arg(CommandType type);

// True for the twenty sorted-set commands that also exist under the packed prefixes.
bool is_sorted_set_type(CommandType type);

}  // namespace skelda::core
