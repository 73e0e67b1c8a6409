/*
 * Holds the fixed wording of protocol replies as constants, so that handlers name a text and
 * clients get the same bytes each time. An error takes one code word and one message: WRONGTYPE,
 * READONLY and OOM have messages of their own, while ERR goes with the general ones. Each constant
 * is a view of a string literal, which lives for the whole run, so it can be passed on without
 * copying. Constants that end in a space are openings to which the sender adds the rest.
 */
#pragma once
// The texts the binary protocol sends to clients: every ErrorReply is a code word and a message,
// carried as two fields.

#include <string_view>

namespace skelda::core::sbe_text {

inline constexpr std::string_view kErr = "ERR";
// Sent as a pair with the message below; the set and string handlers use it when a key holds
// another type.
inline constexpr std::string_view kWrongTypeCode = "WRONGTYPE";
inline constexpr std::string_view kWrongType = "Operation against a key holding the wrong kind of value";
inline constexpr std::string_view kReadOnlyCode = "READONLY";
inline constexpr std::string_view kReadOnly = "You can't write against a read-only replica.";
inline constexpr std::string_view kOomCode = "OOM";
inline constexpr std::string_view kOom = "command not allowed when used memory exceeds 'maxmemory'.";
inline constexpr std::string_view kLoadRefused =
    "SKELDA.LOAD is disabled on a running replicated server; use --load at startup";
inline constexpr std::string_view kUnknownTemplate = "unknown SBE template id ";
inline constexpr std::string_view kBadFrameLength = "Protocol error: invalid SBE frame length";

// Sent when a reply would need more than kMaxGroupEntries (65534) items, such as smembers on a set
// of 70000.
inline constexpr std::string_view kResultTooLarge = "result too large for one SBE array reply";
inline constexpr std::string_view kMapTooLarge = "map reply too large for the SBE wire";
inline constexpr std::string_view kScriptTooLarge = "script reply too large for the SBE wire";
inline constexpr std::string_view kScriptTooDeep = "script reply nested too deeply for the SBE wire";

// Also the answer to whole numbers outside a request's range, such as a spop count of -2, an sscan
// count of 0 or a decrement of INT64_MIN.
inline constexpr std::string_view kNotInteger = "value is not an integer or out of range";
inline constexpr std::string_view kNotFloat = "value is not a valid float";
inline constexpr std::string_view kValueTooLargePrefix =
    "value does not fit the 65,535-byte encoded limit; use ";
inline constexpr std::string_view kDocumentation = "https://docs.skelda.dev/limits";
// The set request has its own wording; the next text serves the four expiry requests.
inline constexpr std::string_view kSetExpireInvalid = "invalid expire time in 'set' command";
inline constexpr std::string_view kExpireInvalid = "invalid expire time";
// The set request answers this to NX with XX, and to keeping the old expiry while also giving a
// new one.
inline constexpr std::string_view kSyntax = "syntax error";
inline constexpr std::string_view kNxWithOthers =
    "NX and XX, GT or LT options at the same time are not compatible";
inline constexpr std::string_view kGtWithLt = "GT and LT options at the same time are not compatible";
inline constexpr std::string_view kOffsetRange = "offset is out of range";

inline constexpr std::string_view kModeInvalid = "mode must be LINEAR, EXP or STEP";
inline constexpr std::string_view kHashNotFloat = "hash value is not a float";
inline constexpr std::string_view kClaimExpireInvalid = "invalid expire time in 'skelda.claim' command";
// The interval leaves out 0 and includes 1.
inline constexpr std::string_view kDensityRange = "packing density must be in (0, 1]";

inline constexpr std::string_view kNoEngine = "This Redis command is not available";
inline constexpr std::string_view kSnapshotInProgress = "background snapshot already in progress";
inline constexpr std::string_view kSaveFailed = "snapshot save failed";
inline constexpr std::string_view kCannotFork = "cannot fork for background save";
inline constexpr std::string_view kBgsaveHugeTlb = "BGSAVE is unavailable with HugeTLB arenas; use SAVE";
inline constexpr std::string_view kBgsaveNoFork =
    "BGSAVE is unavailable while a transport that cannot survive fork is active; use SAVE";
inline constexpr std::string_view kBackgroundStarted = "Background saving started";
inline constexpr std::string_view kCannotOpenSnapshot = "cannot open snapshot file for reading";
inline constexpr std::string_view kLoadFailedPrefix = "snapshot load failed: ";
inline constexpr std::string_view kPathRefused =
    "snapshot path must be relative to the working directory, without '..' or symlinks";

inline constexpr std::string_view kEdgeRegistrationShape =
    "invalid BlueField registration; expected edge id and role";
inline constexpr std::string_view kEdgeRegistration = "invalid BlueField edge registration";
inline constexpr std::string_view kWeightUpdateShape = "invalid BlueField subscription-weight update";
inline constexpr std::string_view kWeightNeedsSubscription =
    "BlueField weight requires an active aggregate subscription";

}  // namespace skelda::core::sbe_text
