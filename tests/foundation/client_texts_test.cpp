/*
 * Checks the error lines sent to clients, taken from a hand-kept list of constants. A line is
 * stored whole, and code() and message() give its two parts. The first test joins the parts again
 * and compares them with the line; the second pins one complete text and the two constants it is
 * made of.
 */
#include "foundation/client_texts.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace skelda::core {
namespace {

// The binary protocol sends code() and message() as two fields; the RESP line must be exactly
// the two joined by one space, and the code one of the words clients switch on.
TEST(ClientTexts, EveryLineSplitsIntoAKnownCodeAndAMessage) {
    // The list is written out by hand, so a new text is covered only once it is added here.
    const ClientText texts[] = {
        client_text::kWrongType,         client_text::kOutOfMemory,        client_text::kReadOnly,
        client_text::kLoadRefused,       client_text::kNotInteger,         client_text::kNotFloat,
        client_text::kHashNotFloat,      client_text::kSyntax,             client_text::kInvalidExpire,
        client_text::kInvalidExpireSet,  client_text::kInvalidExpireClaim, client_text::kOffsetOutOfRange,
        client_text::kNxIncompatible,    client_text::kGtLtIncompatible,   client_text::kBadMode,
        client_text::kHashNotInteger,    client_text::kNoSuchKey,          client_text::kIndexOutOfRange,
        client_text::kCountNotPositive,  client_text::kScoreNaN,           client_text::kScoreNotRepresentable,
        client_text::kMinMaxNotFloat,    client_text::kInvalidMemberPrefix, client_text::kBadDensity,
        client_text::kScriptUnavailable, client_text::kSnapshotInProgress, client_text::kSaveFailed,
        client_text::kCannotFork,        client_text::kBgsaveHugeTlb,      client_text::kBgsaveNoFork,
        client_text::kCannotOpenSnapshot, client_text::kLoadFailedPrefix,  client_text::kValueTooLarge,
    };
    for (const ClientText& t : texts) {
        const std::string_view code = t.code();
        EXPECT_TRUE(code == "ERR" || code == "WRONGTYPE" || code == "OOM" || code == "READONLY") << t.line;
        EXPECT_FALSE(t.message().empty()) << t.line;
        // Exactly one space must come back between the parts: a message that kept its leading
        // space would give two and fail.
        EXPECT_EQ(std::string(code) + " " + std::string(t.message()), t.line);
        // A RESP error line ends at CR LF, so a line break inside the text would make the client
        // read the rest as another reply.
        EXPECT_EQ(t.line.find_first_of("\r\n"), std::string_view::npos) << t.line;
    }
}

TEST(ClientTexts, TheValueTooLargeLineEndsWithItsDocumentationAddress) {
    EXPECT_EQ(client_text::kValueTooLarge.line,
              "ERR value does not fit the 65,535-byte encoded limit; use "
              "https://docs.skelda.dev/limits/encoded-values");
    // The line and its two pieces are separate constants, so a change to one has to be made in the
    // other as well.
    EXPECT_EQ(std::string(client_text::kValueTooLargePrefix) + std::string(client_text::kEncodedLimitDocs),
              client_text::kValueTooLarge.line);
    EXPECT_TRUE(client_text::kValueTooLargePrefix.ends_with("; use "));
}

}  // namespace
}  // namespace skelda::core
