/*
 * Gathers, as compile-time views, the words that the binary handlers hand to the error and status
 * encoders. Most entries are one half of a shared client_text entry, so a wording changed there
 * changes here too, while the plain literals belong to the binary protocol. Because the code word
 * travels in its own field, a message here must not carry one.
 */
#pragma once
// The texts the binary protocol sends to clients: every ErrorReply is a code word and a message,
// carried as two fields. Those RESP sends too come from client_texts.h.

#include <string_view>

#include "foundation/client_texts.h"

namespace skelda::core::sbe_text {

// The code word for errors that have no more specific one; the admin handlers pair it with nearly
// all their messages.
inline constexpr std::string_view kErr = "ERR";
// Here, and for the read-only and out-of-memory entries below, the code is exposed beside the
// message. A handler has to pass the two as a pair, since the message alone no longer tells which
// code it belongs to.
inline constexpr std::string_view kWrongTypeCode = client_text::kWrongType.code();
inline constexpr std::string_view kWrongType = client_text::kWrongType.message();
inline constexpr std::string_view kReadOnlyCode = client_text::kReadOnly.code();
inline constexpr std::string_view kReadOnly = client_text::kReadOnly.message();
inline constexpr std::string_view kOomCode = client_text::kOutOfMemory.code();
inline constexpr std::string_view kOom = client_text::kOutOfMemory.message();
inline constexpr std::string_view kLoadRefused = client_text::kLoadRefused.message();
// Ends in a space so that the id can be appended directly.
inline constexpr std::string_view kUnknownTemplate = "unknown SBE template id ";
inline constexpr std::string_view kBadFrameLength = "Protocol error: invalid SBE frame length";

// A group's count field is a u16 capped at kMaxGroupEntries, so a larger result has no valid
// encoding in one group.
inline constexpr std::string_view kResultTooLarge = "result too large for one SBE array reply";
inline constexpr std::string_view kMapTooLarge = "map reply too large for the SBE wire";
inline constexpr std::string_view kScriptTooLarge = "script reply too large for the SBE wire";
inline constexpr std::string_view kScriptTooDeep = "script reply nested too deeply for the SBE wire";

inline constexpr std::string_view kNotInteger = client_text::kNotInteger.message();
inline constexpr std::string_view kNotFloat = client_text::kNotFloat.message();
inline constexpr std::string_view kValueTooLarge = client_text::kValueTooLarge.message();
// Cuts the code word and the one separator after it, as a three-letter code gives substr(4). The
// length comes from kValueTooLarge, so both shared texts must begin with the same code word.
inline constexpr std::string_view kValueTooLargePrefix =
    client_text::kValueTooLargePrefix.substr(client_text::kValueTooLarge.code().size() + 1);
inline constexpr std::string_view kDocumentation = client_text::kEncodedLimitDocs;
inline constexpr std::string_view kSetExpireInvalid = client_text::kInvalidExpireSet.message();
inline constexpr std::string_view kExpireInvalid = client_text::kInvalidExpire.message();
inline constexpr std::string_view kSyntax = client_text::kSyntax.message();
inline constexpr std::string_view kNxWithOthers = client_text::kNxIncompatible.message();
inline constexpr std::string_view kGtWithLt = client_text::kGtLtIncompatible.message();
inline constexpr std::string_view kOffsetRange = client_text::kOffsetOutOfRange.message();

inline constexpr std::string_view kModeInvalid = client_text::kBadMode.message();
inline constexpr std::string_view kHashNotFloat = client_text::kHashNotFloat.message();
inline constexpr std::string_view kClaimExpireInvalid = client_text::kInvalidExpireClaim.message();
inline constexpr std::string_view kDensityRange = client_text::kBadDensity.message();

inline constexpr std::string_view kNoEngine = client_text::kScriptUnavailable.message();
inline constexpr std::string_view kSnapshotInProgress = client_text::kSnapshotInProgress.message();
inline constexpr std::string_view kSaveFailed = client_text::kSaveFailed.message();
inline constexpr std::string_view kCannotFork = client_text::kCannotFork.message();
inline constexpr std::string_view kBgsaveHugeTlb = client_text::kBgsaveHugeTlb.message();
inline constexpr std::string_view kBgsaveNoFork = client_text::kBgsaveNoFork.message();
// A status text for a successful start, which is why it is used whole, with no code split off.
inline constexpr std::string_view kBackgroundStarted = client_text::kBackgroundStarted;
inline constexpr std::string_view kCannotOpenSnapshot = client_text::kCannotOpenSnapshot.message();
// load() appends the exception's text straight after this, so any separator has to be part of it.
inline constexpr std::string_view kLoadFailedPrefix = client_text::kLoadFailedPrefix.message();
inline constexpr std::string_view kPathRefused =
    "snapshot path must be relative to the working directory, without '..' or symlinks";

inline constexpr std::string_view kEdgeRegistrationShape =
    "invalid BlueField registration; expected edge id and role";
inline constexpr std::string_view kEdgeRegistration = "invalid BlueField edge registration";
inline constexpr std::string_view kWeightUpdateShape = "invalid BlueField subscription-weight update";
inline constexpr std::string_view kWeightNeedsSubscription =
    "BlueField weight requires an active aggregate subscription";

}  // namespace skelda::core::sbe_text
