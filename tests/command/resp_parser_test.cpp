#include "command/framer/resp_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace skelda::core {
namespace {

using Frames = std::vector<std::vector<std::string>>;

struct Outcome {
    Frames frames;
    std::string error;
    bool unparsed = false;

    bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& outcome, std::ostream* os) {
    *os << "{frames:";
    for (const auto& frame : outcome.frames) {
        *os << " [";
        for (const auto& field : frame) *os << '"' << field << "\" ";
        *os << "]";
    }
    *os << " error:\"" << outcome.error << "\" unparsed:" << outcome.unparsed << "}";
}

void drain(RespParser& parser, Frames& frames) {
    std::vector<std::string_view> out;
    while (parser.pop_into(out)) {
        frames.emplace_back(out.begin(), out.end());
        parser.check_invariants();
    }
}

// Feeds `input` in pieces of `chunk` bytes (0: all at once), popping every
// frame as soon as it is complete, like a session does.
Outcome feed(std::string_view input, std::size_t chunk) {
    RespParser parser;
    Outcome outcome;
    if (chunk == 0) chunk = input.size() == 0 ? 1 : input.size();
    for (std::size_t at = 0; at < input.size(); at += chunk) {
        parser.append(input.substr(at, chunk));
        parser.check_invariants();
        drain(parser, outcome.frames);
    }
    outcome.error = parser.error();
    outcome.unparsed = parser.has_unparsed_input();
    return outcome;
}

std::string resp_array(const std::vector<std::string>& args) {
    std::string out = "*" + std::to_string(args.size()) + "\r\n";
    for (const std::string& arg : args) out += "$" + std::to_string(arg.size()) + "\r\n" + arg + "\r\n";
    return out;
}

struct Case {
    const char* label;
    std::string input;
    Frames frames;
    std::string_view error;
    bool unparsed;
    bool whole_only = false;  // the frame before the error is popped when fed in pieces
};

std::vector<Case> protocol_cases() {
    const std::string padding_zeros(62, '0');
    return {
        {"echo array", "*2\r\n$4\r\nECHO\r\n$2\r\nhi\r\n", {{"ECHO", "hi"}}, {}, false},
        {"empty array", "*0\r\n", {{}}, {}, false},
        // A blank inline line is no request (a keep-alive, a bulk load's end marker): no frame.
        {"empty inline", "\r\n", {}, {}, false},
        {"separators only", " \t \r\n", {}, {}, false},
        {"blank lines around requests", "\r\nPING\r\n \r\n\r\nECHO a\r\n\t\r\n*0\r\n\r\n",
         {{"PING"}, {"ECHO", "a"}, {}}, {}, false},
        {"blank line before an error", "PING\r\n\r\n*x\r\n", {{"PING"}}, kRespErrorInvalidMultibulkLength,
         false},
        {"inline split", "SET  k\t v\r\n", {{"SET", "k", "v"}}, {}, false},
        {"inline quotes kept", "SET \"a b\" c\r\n", {{"SET", "\"a", "b\"", "c"}}, {}, false},
        {"inline long runs",
         "A" + std::string(20, ' ') + "B" + std::string(17, '\t') + std::string(33, 'x') + " \t" +
             std::string(15, 'y') + std::string(16, ' ') + "\r\n",
         {{"A", "B", std::string(33, 'x'), std::string(15, 'y')}},
         {},
         false},
        {"inline lone cr and lf", "A\rB\nC D\r\n", {{"A\rB\nC", "D"}}, {}, false},
        {"two frames", "PING\r\n*1\r\n$4\r\nPING\r\n", {{"PING"}, {"PING"}}, {}, false},
        {"binary bulk", std::string("*1\r\n$4\r\n\r\n\0x\r\n", 14), {{std::string("\r\n\0x", 4)}}, {}, false},
        {"leading zeros", "*01\r\n$003\r\nabc\r\n", {{"abc"}}, {}, false},
        {"two-digit lengths", resp_array({std::string(10, 'a'), std::string(99, 'b')}),
         {{std::string(10, 'a'), std::string(99, 'b')}}, {}, false},
        {"two-digit leading zero", "*1\r\n$05\r\nabcde\r\n", {{"abcde"}}, {}, false},
        {"twelve elements",
         resp_array({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}),
         {{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}}, {}, false},
        {"frame ends at its last header", "*1\r\n$0\r\n\r\n", {{""}}, {}, false},
        {"two-digit count cr cr", "*12\r\r\n", {}, kRespErrorInvalidMultibulkLength, false},
        {"two-digit bulk cr without lf", "*1\r\n$10\rxabcdefghij\r\n", {}, kRespErrorInvalidBulkLength,
         false},
        {"two-digit bulk terminator", "*1\r\n$10\r\nabcdefghijk\r\n", {}, kRespErrorInvalidBulkTerminator,
         false},
        {"minus zero count", "*-0\r\n", {{}}, {}, false},
        {"partial array", "*2\r\n$4\r\nECHO\r\n", {}, {}, true},
        {"partial inline", "PIN", {}, {}, true},
        {"count 1048576 waits", "*1048576\r\n", {}, {}, true},
        {"bulk 134217728 waits", "*1\r\n$134217728\r\n", {}, {}, true},
        {"longest header accepted", "*" + padding_zeros + "1\r\n$1\r\nx\r\n", {{"x"}}, {}, false},
        {"count -1", "*-1\r\n", {}, kRespErrorInvalidMultibulkLength, false},
        {"count empty", "*\r\n", {}, kRespErrorInvalidMultibulkLength, false},
        {"count plus", "*+1\r\n", {}, kRespErrorInvalidMultibulkLength, false},
        {"count trailing space", "*1 \r\n", {}, kRespErrorInvalidMultibulkLength, false},
        {"count letters", "*x\r\n", {}, kRespErrorInvalidMultibulkLength, false},
        {"count 20 digits", "*10000000000000000000\r\n", {}, kRespErrorInvalidMultibulkLength, false},
        {"count 1048577", "*1048577\r\n", {}, kRespErrorMultibulkTooLarge, false},
        {"count 18 digits", "*100000000000000000\r\n", {}, kRespErrorMultibulkTooLarge, false},
        {"count 19 digits", "*1000000000000000000\r\n", {}, kRespErrorMultibulkTooLarge, false},
        {"bulk header cr cr lf", "*1\r\n$1\r\r\nx\r\n", {}, kRespErrorInvalidBulkLength, false},
        {"bulk header lf only", "*1\r\n$1\nx\r\n", {}, kRespErrorInvalidBulkLength, false},
        {"count huge in range", "*9223372036854775807\r\n", {}, kRespErrorMultibulkTooLarge, false},
        {"element not bulk", "*1\r\n:1\r\n", {}, kRespErrorExpectedBulkString, false},
        {"null bulk", "*1\r\n$-1\r\n", {}, kRespErrorInvalidBulkLength, false},
        {"bulk empty length", "*1\r\n$\r\n", {}, kRespErrorInvalidBulkLength, false},
        {"bulk 134217729", "*1\r\n$134217729\r\n", {}, kRespErrorBulkTooLarge, false},
        {"bulk terminator", "*1\r\n$2\r\nabc\r\n", {}, kRespErrorInvalidBulkTerminator, false},
        {"bulk terminator lf only", "*1\r\n$1\r\na\nx", {}, kRespErrorInvalidBulkTerminator, false},
        {"header too long", "*" + padding_zeros + "01\r\n", {}, kRespErrorMultibulkTooLarge, false},
        {"unterminated count", "*" + std::string(100, '1'), {}, kRespErrorMultibulkTooLarge, false},
        {"unterminated bulk header", "*1\r\n$" + std::string(100, '0'), {}, kRespErrorBulkTooLarge, false},
        // The requests before a bad one are still handed out, then the error.
        {"queued frame kept before error",
         "PING\r\n*x\r\n",
         {{"PING"}},
         kRespErrorInvalidMultibulkLength,
         false},
        {"queued frames kept before error",
         "*1\r\n$4\r\nPING\r\nECHO a\r\n*1\r\n$x\r\n",
         {{"PING"}, {"ECHO", "a"}},
         kRespErrorInvalidBulkLength,
         false},
    };
}

TEST(RespParser, FramesAndErrorsWholeAndInPieces) {
    for (const Case& c : protocol_cases()) {
        const Outcome expected{c.frames, std::string(c.error), c.unparsed};
        for (std::size_t chunk : {0, 1, 2, 3, 7}) {
            if (c.whole_only && chunk != 0) continue;
            EXPECT_EQ(feed(c.input, chunk), expected) << c.label << " chunk " << chunk;
        }
    }
}

TEST(RespParser, FrameCompletesOnlyWithItsLastByte) {
    const std::string input = "*2\r\n$4\r\nECHO\r\n$2\r\nhi\r\n";
    RespParser parser;
    std::vector<std::string_view> out;
    for (std::size_t i = 0; i < input.size(); ++i) {
        EXPECT_FALSE(parser.has_queued_frames()) << i;
        parser.append(input.substr(i, 1));
        parser.check_invariants();
    }
    ASSERT_TRUE(parser.pop_into(out));
    EXPECT_EQ(out, (std::vector<std::string_view>{"ECHO", "hi"}));
    EXPECT_FALSE(parser.pop_into(out));
    EXPECT_FALSE(parser.has_unparsed_input());
}

TEST(RespParser, InlineLineLimit) {
    const std::size_t limit = RespParser::kMaxInlineLength;
    struct LimitCase {
        std::size_t length;
        bool terminated;
        bool error;
    };
    const LimitCase cases[] = {
        {limit, true, false},      // longest accepted line
        {limit + 1, true, true},   // a complete line is held to the same limit
        {limit, false, false},     // still waiting
        {limit + 1, false, true},  // more than the limit buffered without CR LF
    };
    for (const LimitCase& c : cases) {
        std::string input(c.length, 'a');
        if (c.terminated) input += "\r\n";
        for (std::size_t chunk : {std::size_t{0}, std::size_t{4096}, limit}) {
            Outcome outcome = feed(input, chunk);
            EXPECT_EQ(outcome.error, c.error ? kRespErrorInlineTooLarge : "")
                << c.length << " " << c.terminated << " chunk " << chunk;
            EXPECT_EQ(outcome.frames.size(), c.terminated && !c.error ? 1u : 0u);
        }
    }
    // A line that ends in CR exactly at the limit may still get its LF.
    RespParser parser;
    parser.append(std::string(limit, 'b') + "\r");
    EXPECT_FALSE(parser.has_error());
    parser.append("\n");
    EXPECT_TRUE(parser.has_queued_frames());
}

TEST(RespParser, DeclaredCountReservesNothing) {
    RespParser parser;
    parser.append("*1048576\r\n$1\r\na\r\n");
    std::vector<RespParser::FieldRange> fields;
    RespParser::StepResult step = parser.parse_one(0, fields);
    EXPECT_EQ(step.status, RespParser::StepResult::Status::need_more);
    EXPECT_EQ(fields.size(), 1u);
    EXPECT_LT(fields.capacity(), 1024u);
}

TEST(RespParser, SingleStepEntryPoints) {
    RespParser parser;
    std::vector<RespParser::FieldRange> fields;
    EXPECT_EQ(parser.parse_one(0, fields).status, RespParser::StepResult::Status::need_more);
    parser.append("GET");  // incomplete: stays buffered
    RespParser::StepResult step = parser.parse_inline(0, fields);
    EXPECT_EQ(step.status, RespParser::StepResult::Status::need_more);
    parser.append(" k\r\n");
    fields.clear();
    std::vector<std::string_view> out;
    ASSERT_TRUE(parser.pop_into(out));
    EXPECT_EQ(out, (std::vector<std::string_view>{"GET", "k"}));
}

TEST(RespParser, ErrorIsLatchedUntilClear) {
    RespParser parser;
    parser.append("*1\r\n:1\r\n");
    ASSERT_TRUE(parser.has_error());
    EXPECT_EQ(parser.error(), kRespErrorExpectedBulkString);
    parser.append("PING\r\n");
    parser.check_invariants();
    EXPECT_FALSE(parser.has_queued_frames());
    EXPECT_FALSE(parser.has_unparsed_input());
    EXPECT_FALSE(parser.pop().has_value());
    parser.clear();
    EXPECT_FALSE(parser.has_error());
    parser.append("PING\r\n");
    auto frame = parser.pop();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(*frame, (std::vector<std::string_view>{"PING"}));
}

TEST(RespParser, ViewsStayValidWhileLaterFramesAreQueued) {
    RespParser parser;
    parser.append("*2\r\n$3\r\nGET\r\n$1\r\na\r\n*2\r\n$3\r\nGET\r\n$1\r\nb\r\n");
    std::vector<std::string_view> first;
    std::vector<std::string_view> second;
    ASSERT_TRUE(parser.pop_into(first));
    ASSERT_TRUE(parser.pop_into(second));
    // Popping the second frame moves nothing: the first views still read right.
    EXPECT_EQ(first, (std::vector<std::string_view>{"GET", "a"}));
    EXPECT_EQ(second, (std::vector<std::string_view>{"GET", "b"}));
    EXPECT_FALSE(parser.has_unparsed_input());
    parser.check_invariants();
    // The next append compacts: the buffer restarts with the new bytes.
    parser.append("PING\r\n");
    parser.check_invariants();
    ASSERT_TRUE(parser.pop_into(first));
    EXPECT_EQ(first, (std::vector<std::string_view>{"PING"}));
}

// A frame that never runs is never wiped by its dispatcher: the parser wipes what an error drops,
// and the frames queued before it stay whole.
TEST(RespParser, BytesDroppedByAnErrorAreWiped) {
    RespParser parser;
    parser.append("*1\r\n$4\r\nPING\r\n*3\r\n$4\r\nAUTH\r\n$6\r\nsecret\r\n$x\r\n");
    ASSERT_TRUE(parser.has_error());
    std::vector<std::string_view> out;
    ASSERT_TRUE(parser.pop_into(out));
    EXPECT_EQ(out, (std::vector<std::string_view>{"PING"}));
    // The storage is kept: where the password lay, 32 bytes from the start, is zero now.
    const char* start = out[0].data() - 8;
    EXPECT_EQ(std::string_view(start + 32, 6), std::string_view("\0\0\0\0\0\0", 6));
    EXPECT_EQ(std::string_view(start, 14), "*1\r\n$4\r\nPING\r\n");
}

TEST(RespParser, MoveCarriesAPartialFrame) {
    RespParser first;
    first.append("PING\r\n*2\r\n$3\r\nGET\r\n$1");
    RespParser second(std::move(first));
    first.check_invariants();
    EXPECT_FALSE(first.has_queued_frames());
    EXPECT_FALSE(first.has_unparsed_input());
    RespParser third;
    third.append("junk without end");
    third = std::move(second);
    third.check_invariants();
    third.append("\r\nk\r\n");
    Frames frames;
    drain(third, frames);
    EXPECT_EQ(frames, (Frames{{"PING"}, {"GET", "k"}}));
}

// What a reader may take in one read: the rest of the announced bulk, never a byte of what the
// header has not announced, and nothing while the frame waits for a header.
TEST(RespParser, AwaitedBulkBytesCountTheRestOfTheAnnouncedArgument) {
    struct Case {
        const char* input;
        std::uint64_t awaited;
    };
    const Case cases[] = {
        {"", 0},
        {"*3", 0},                                      // array header not finished
        {"*3\r\n$3\r\nSE", 3},                          // the rest of "SET" and its CR LF
        {"*3\r\n$3\r\nSET\r\n$1", 0},                   // bulk header not finished
        {"*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$10\r\n", 12},  // payload and CR LF to come
        {"*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$10\r\n0123456789\r", 1},
        {"*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$10\r\n0123456789\r\n", 0},  // complete
        {"SET k 0123", 0},                                           // inline: nothing is announced
    };
    for (const Case& c : cases) {
        RespParser parser;
        parser.append(c.input);
        EXPECT_EQ(parser.awaited_bulk_bytes(), c.awaited) << c.input;
    }

    // Behind popped frames the count follows the unfinished one through compaction.
    RespParser parser;
    parser.append("PING\r\n*2\r\n$3\r\nGET\r\n$100000\r\nabc");
    EXPECT_EQ(parser.awaited_bulk_bytes(), 100000u - 3 + 2);
    std::vector<std::string_view> out;
    ASSERT_TRUE(parser.pop_into(out));
    ASSERT_FALSE(parser.pop_into(out));  // compacts the PING away
    EXPECT_EQ(parser.awaited_bulk_bytes(), 100000u - 3 + 2);
    parser.append(std::string(99997, 'x'));
    EXPECT_EQ(parser.awaited_bulk_bytes(), 2u);
    parser.append("\r\n");
    EXPECT_EQ(parser.awaited_bulk_bytes(), 0u);
    ASSERT_TRUE(parser.pop_into(out));
    EXPECT_EQ(out[1].size(), 100000u);
}

// Random pipelines against a list of requests: any chunking, pops at random
// moments, both request forms, binary arguments with CR LF inside.
TEST(RespParser, RandomPipelinesMatchTheRequests) {
    std::mt19937_64 rng(99);
    const std::string alphabet = "abcXYZ019 \t\r\n\"\\*$-";
    for (int round = 0; round < 3000; ++round) {
        Frames requests;
        std::string wire;
        const int count = 1 + static_cast<int>(rng() % 12);
        for (int r = 0; r < count; ++r) {
            std::vector<std::string> args;
            const bool inline_form = rng() % 3 == 0;
            const int argc = static_cast<int>(rng() % 5);
            for (int a = 0; a < argc; ++a) {
                std::string arg;
                const int length = static_cast<int>(rng() % (rng() % 10 == 0 ? 300 : 8));
                for (int k = 0; k < length; ++k) {
                    if (inline_form) {
                        arg.push_back("abcXYZ019\"\\*$-"[rng() % 14]);
                    } else {
                        arg.push_back(alphabet[rng() % alphabet.size()]);
                    }
                }
                if (inline_form && arg.empty()) arg = "x";
                args.push_back(arg);
            }
            if (inline_form) {
                // A first byte of "*" would select the array form.
                if (!args.empty() && args[0][0] == '*') args[0][0] = 'S';
                std::string line;
                for (const std::string& arg : args) line += (rng() % 2 ? " " : "\t") + arg;
                wire += line + "\r\n";
            } else {
                wire += resp_array(args);
            }
            // A blank inline line is no request.
            if (!inline_form || !args.empty()) requests.push_back(args);
        }
        RespParser parser;
        Frames got;
        std::vector<std::string_view> out;
        std::size_t at = 0;
        while (at < wire.size()) {
            const std::size_t n = std::min<std::size_t>(wire.size() - at, 1 + rng() % 40);
            parser.append(std::string_view(wire).substr(at, n));
            at += n;
            parser.check_invariants();
            while (rng() % 3 != 0 && parser.pop_into(out)) {
                got.emplace_back(out.begin(), out.end());
                parser.check_invariants();
            }
        }
        drain(parser, got);
        ASSERT_FALSE(parser.has_error()) << parser.error();
        ASSERT_EQ(got, requests) << "round " << round;
        EXPECT_FALSE(parser.has_unparsed_input());
    }
}

// A client that keeps the queue from ever emptying: frames arrive faster than they are taken, and
// each is still handed out once, in order.
TEST(RespParser, LongQueueThatNeverEmptiesKeepsItsOrder) {
    RespParser parser;
    std::vector<std::string_view> out;
    std::vector<std::string> got;
    int sent = 0;
    for (int batch = 0; batch < 20; ++batch) {
        std::string wire;
        for (int i = 0; i < 100; ++i) wire += resp_array({"ECHO", std::to_string(sent++)});
        parser.append(wire);
        parser.check_invariants();
        for (int i = 0; i < 60 && parser.pop_into(out); ++i) {
            got.emplace_back(out[1]);
            parser.check_invariants();
        }
        ASSERT_TRUE(parser.has_queued_frames());
    }
    while (parser.pop_into(out)) got.emplace_back(out[1]);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(sent));
    for (int i = 0; i < sent; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], std::to_string(i));
    EXPECT_FALSE(parser.has_unparsed_input());
}

// Blank lines leave nothing behind, queued frames or not, so a client that sends only keep-alives
// holds no input.
TEST(RespParser, BlankLinesHoldNoInput) {
    RespParser parser;
    std::vector<std::string_view> out;
    for (int i = 0; i < 10000; ++i) {
        parser.append(i % 100 == 0 ? "PING\r\n\r\n" : "\r\n");
        parser.check_invariants();
        if (i % 100 == 0) {
            ASSERT_TRUE(parser.pop_into(out)) << i;
            EXPECT_EQ(out, std::vector<std::string_view>{"PING"}) << i;
        }
        EXPECT_FALSE(parser.pop_into(out)) << i;
        EXPECT_FALSE(parser.has_unparsed_input()) << i;
        EXPECT_EQ(parser.input().size(), 0u) << i;
    }
}

// Every limit just under, at and over, under the standard and the
// pre-authentication limits, each input whole and split at every byte.
TEST(RespParser, LimitsTable) {
    struct LimitCase {
        const char* label;
        RespLimits limits;
        std::string input;
        std::size_t frames;
        std::string_view error;
    };
    const RespLimits pre = kRespPreAuthLimits;
    auto args = [](std::size_t n) { return std::vector<std::string>(n, "a"); };
    const std::string at_bulk(kMaxPreAuthBulkBytes, 'k');
    const LimitCase cases[] = {
        {"pre: 9 elements", pre, resp_array(args(9)), 1, {}},
        {"pre: 10 elements", pre, resp_array(args(10)), 1, {}},
        {"pre: 11 elements", pre, resp_array(args(11)), 0, kRespErrorMultibulkTooLarge},
        {"pre: header of 11 alone", pre, "*11\r\n", 0, kRespErrorMultibulkTooLarge},
        {"pre: bulk under", pre, resp_array({"GET", at_bulk.substr(1)}), 1, {}},
        {"pre: bulk at", pre, resp_array({"GET", at_bulk}), 1, {}},
        {"pre: bulk over, body unsent", pre, "*2\r\n$3\r\nGET\r\n$16385\r\n", 0, kRespErrorBulkTooLarge},
        {"pre: inline at", pre, at_bulk + "\r\n", 1, {}},
        {"pre: inline over", pre, at_bulk + "x\r\n", 0, kRespErrorInlineTooLarge},
        {"pre: inline over, unterminated", pre, at_bulk + "x", 0, kRespErrorInlineTooLarge},
        {"pre: malformed judged alike", pre, "*1\r\n$-1\r\n", 0, kRespErrorInvalidBulkLength},
        {"pre: not bulk", pre, "*1\r\n+PING\r\n", 0, kRespErrorExpectedBulkString},
        {"std: 11 elements", kRespStandardLimits, resp_array(args(11)), 1, {}},
        {"std: bulk over the pre cap", kRespStandardLimits, resp_array({"GET", at_bulk + "k"}), 1, {}},
        {"std: inline over the pre cap", kRespStandardLimits, at_bulk + "x\r\n", 1, {}},
        {"pre: two requests, one framed", pre, "PING\r\nPING\r\n", 2, {}},
    };
    for (const LimitCase& c : cases) {
        for (std::size_t chunk : {std::size_t{0}, std::size_t{1}}) {
            RespParser parser;
            parser.set_limits(c.limits);
            Frames frames;
            const std::size_t step = chunk == 0 ? c.input.size() : chunk;
            for (std::size_t at = 0; at < c.input.size(); at += step) {
                parser.append(std::string_view(c.input).substr(at, step));
                parser.check_invariants();
                drain(parser, frames);
            }
            EXPECT_EQ(frames.size(), c.frames) << c.label << " chunk " << chunk;
            EXPECT_EQ(parser.error(), c.error) << c.label << " chunk " << chunk;
        }
    }
}

// One request at a time: the second is framed only when the first was taken,
// under the limits of that moment (a login between them lifts the caps).
TEST(RespParser, OneFrameJudgesEachRequestWithTheLimitsOfItsMoment) {
    const std::string big(kMaxPreAuthBulkBytes + 1, 'v');
    RespParser parser;
    parser.set_limits(kRespPreAuthLimits);
    parser.append(resp_array({"AUTH", "pw"}) + resp_array({"SET", "k", big}));
    EXPECT_TRUE(parser.has_queued_frames());
    EXPECT_TRUE(parser.has_unparsed_input()) << "the SET waits";
    EXPECT_FALSE(parser.has_error());
    std::vector<std::string_view> out;
    ASSERT_TRUE(parser.pop_into(out));
    EXPECT_EQ(out[0], "AUTH");
    parser.set_limits(kRespStandardLimits);
    ASSERT_TRUE(parser.pop_into(out));
    EXPECT_EQ(out[2], big);
    // Without the login the same pipeline is refused at the SET.
    RespParser refused;
    refused.set_limits(kRespPreAuthLimits);
    refused.append(resp_array({"AUTH", "pw"}) + resp_array({"SET", "k", big}));
    ASSERT_TRUE(refused.pop_into(out));
    EXPECT_FALSE(refused.pop_into(out));
    EXPECT_EQ(refused.error(), kRespErrorBulkTooLarge);
    refused.check_invariants();
}

// A parser bound to a connection's input frames what reads wrote into it,
// where it lies: the views point into the input itself.
TEST(RespParser, FramesAnExternalInputInPlace) {
    RequestInput input;
    RespParser parser(input);
    const std::string wire = resp_array({"SET", "k", "v"}) + "PING\r\n*1\r\n$4\r\nPI";
    char* area = input.write_area(wire.size());
    std::memcpy(area, wire.data(), wire.size());
    input.commit(wire.size());
    parser.parse();
    std::vector<std::string_view> out;
    ASSERT_TRUE(parser.pop_into(out));
    EXPECT_EQ(out, (std::vector<std::string_view>{"SET", "k", "v"}));
    EXPECT_GE(out[0].data(), input.data());
    EXPECT_LT(out[0].data(), input.data() + input.size());
    ASSERT_TRUE(parser.pop_into(out));
    EXPECT_EQ(out, (std::vector<std::string_view>{"PING"}));
    EXPECT_FALSE(parser.pop_into(out));
    EXPECT_EQ(input.view(), "*1\r\n$4\r\nPI") << "consumed requests leave the input";
    input += "NG\r\n";
    ASSERT_TRUE(parser.pop_into(out));
    EXPECT_EQ(out, (std::vector<std::string_view>{"PING"}));
    parser.check_invariants();
    parser.clear();
    EXPECT_TRUE(input.empty());
}

// The value scan: complete values end where they end and no prefix of one is ever taken for a
// complete value; limits refuse what is over them.
TEST(RespValueEnd, EveryPrefixWaitsAndLimitsRefuse) {
    const std::string values[] = {
        "+OK\r\n",
        "$5\r\nhe\r\nl\r\n",
        "*3\r\n:1\r\n$-1\r\n*-1\r\n",
        "%1\r\n+k\r\n~2\r\n#t\r\n,1.5\r\n",
        "|1\r\n+ttl\r\n:3\r\n>2\r\n+a\r\n=7\r\ntxt:abc\r\n",
        "!3\r\nERR\r\n",
        "_\r\n",
    };
    for (const std::string& v : values) {
        EXPECT_EQ(resp_value_end(v + "+next\r\n", 0), v.size()) << v;
        for (std::size_t cut = 0; cut < v.size(); ++cut) {
            EXPECT_FALSE(resp_value_end(std::string_view(v).substr(0, cut), 0).has_value())
                << v << " cut " << cut;
        }
    }
    RespLimits small = kRespReplyLimits;
    small.max_elements = 2;
    small.max_bulk_bytes = 4;
    EXPECT_EQ(resp_value_end("*2\r\n$4\r\nabcd\r\n:1\r\n", 0, small), 18u);
    EXPECT_FALSE(resp_value_end("*3\r\n:1\r\n:2\r\n:3\r\n", 0, small).has_value());
    EXPECT_FALSE(resp_value_end("$5\r\nabcde\r\n", 0, small).has_value());
    EXPECT_FALSE(resp_value_end("%-1\r\n", 0).has_value()) << "a map has no null form";
}

// RequestInput against a string model: reads into spare room, appends and
// consumes in random sizes; the live bytes always match, and the storage stays
// within a small factor of the largest live size.
TEST(RequestInput, RandomOperationsMatchAModel) {
    std::mt19937_64 rng(7);
    RequestInput input;
    std::string model;
    std::size_t largest = 0;
    std::uint8_t next = 1;
    for (int step = 0; step < 4000; ++step) {
        const int op = static_cast<int>(rng() % 3);
        if (op == 0) {
            const std::size_t n = 1 + rng() % (rng() % 8 == 0 ? 3000 : 60);
            char* area = input.write_area(n);
            ASSERT_GE(input.room(), n);
            for (std::size_t i = 0; i < n; ++i) area[i] = static_cast<char>(next++ | 1);
            input.commit(n);
            model.append(area, n);
        } else if (op == 1) {
            const std::string bytes(1 + rng() % 40, static_cast<char>('a' + rng() % 26));
            input += bytes;
            model += bytes;
        } else {
            const std::size_t n = rng() % (model.size() + 1);
            input.consume(n);
            model.erase(0, n);
        }
        largest = std::max(largest, model.size());
        ASSERT_EQ(input.view(), model) << "step " << step;
        ASSERT_LE(input.capacity(), 4 * largest + 2 * RequestInput::kMinimumRoom + 6000) << "step " << step;
    }
    input.truncate(1);
    EXPECT_EQ(input.size(), std::min<std::size_t>(1, model.size()));
    input.clear();
    EXPECT_TRUE(input.empty());
}

// A bounded input: reads that fill it geometrically, in any sizes, never grow the storage past
// the bound while the live bytes and the room asked for fit in it; beyond, it grows as usual.
TEST(RequestInput, StorageStaysWithinTheBoundGiven) {
    const std::size_t bound = 4096;
    std::mt19937_64 rng(11);
    for (int round = 0; round < 200; ++round) {
        RequestInput input;
        std::string model;
        std::size_t min_room = RequestInput::kMinimumRoom;
        while (model.size() < bound) {
            const std::size_t left = bound - model.size();
            char* area = input.write_area(std::min(min_room, left), bound);
            const std::size_t n = 1 + rng() % std::min(input.room(), left);
            std::memset(area, 'a' + static_cast<int>(model.size() % 26), n);
            model.append(area, n);
            input.commit(n);
            if (rng() % 4 == 0) {  // a request consumed, the rest kept
                const std::size_t k = rng() % (model.size() + 1);
                input.consume(k);
                model.erase(0, k);
                if (rng() % 2 == 0) break;
            }
            min_room *= 2;
            ASSERT_LE(input.capacity(), bound) << "round " << round;
            ASSERT_EQ(input.view(), model);
        }
    }
    RequestInput input;
    input.write_area(100, 64);  // more than the bound asked: the bound gives way
    EXPECT_GE(input.room(), 100u);
}

// Bytes that never ran may hold a password: moving them leaves no copy behind, and dropping them
// wipes them. (Consumed bytes are the dispatcher's to wipe.)
TEST(RequestInput, UnexecutedBytesLeaveNoCopy) {
    const std::string secret = "pw-1234567";
    auto copies = [&](const RequestInput& input) {
        const std::string_view storage(input.data() - (input.capacity() - input.room() - input.size()),
                                       input.capacity());
        std::size_t count = 0;
        for (std::size_t at = storage.find(secret); at != std::string_view::npos;
             at = storage.find(secret, at + 1))
            ++count;
        return count;
    };
    RequestInput input;
    input += std::string(600, 'c') + secret;
    input.consume(600);
    ASSERT_EQ(input.view(), secret);
    input.write_area(100);  // slides the live bytes to the front
    ASSERT_EQ(input.view(), secret);
    EXPECT_EQ(copies(input), 1u);
    input.truncate(3);
    EXPECT_EQ(copies(input), 0u);
    EXPECT_EQ(input.view(), "pw-");
    input += secret;
    input.clear();
    EXPECT_EQ(copies(input), 0u);
}

}  // namespace
}  // namespace skelda::core
