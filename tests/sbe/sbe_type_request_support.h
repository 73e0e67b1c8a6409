#pragma once
// Test support for the collection-family request templates: a builder of request frames, a reader
// that turns reply frames into the RESP2 bytes the equivalent RESP command answers (so one table can
// hold the SBE request, the RESP request and one expected reply), and a pair of Stores driven one
// through SBE and one through RESP, with the write hook's synthetic commands recorded.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command/command.h"
#include "command/execute.h"
#include "sbe/sbe_dispatch.h"
#include "store/store.h"
#include "types/zset/score_format.h"

namespace skelda::core::testing {

// One request frame, fields appended in schema order: fixed fields first, then groups and var-data.
class Frame {
public:
    explicit Frame(std::uint16_t template_id) : template_id_(template_id) {}

    Frame& u8(std::uint8_t v) { return fixed(&v, 1); }
    Frame& i64(std::int64_t v) { return fixed(&v, 8); }
    Frame& u64(std::uint64_t v) { return fixed(&v, 8); }
    Frame& f64(double v) { return fixed(&v, 8); }
    // Overrides the header's blockLength (the acting block length the server reads from).
    Frame& block_length(std::uint16_t n) {
        block_override_ = n;
        return *this;
    }
    Frame& var(std::string_view bytes) {
        put_u32(body_, static_cast<std::uint32_t>(bytes.size()));
        body_.append(bytes);
        return *this;
    }
    // A group whose entries carry var-data only (entry blockLength `entry_block`, zero-filled).
    Frame& group(const std::vector<std::vector<std::string>>& entries, std::uint16_t entry_block = 0) {
        put_u16(body_, entry_block);
        put_u16(body_, static_cast<std::uint16_t>(entries.size()));
        for (const auto& entry : entries) {
            body_.append(entry_block, '\0');
            for (const auto& v : entry) var(v);
        }
        return *this;
    }
    // A group of one-field entries.
    Frame& list(const std::vector<std::string>& items) {
        std::vector<std::vector<std::string>> entries;
        for (const auto& i : items) entries.push_back({i});
        return group(entries);
    }
    // The ZAdd group: an f64 score in each entry's fixed block, then the member.
    Frame& scored(const std::vector<std::pair<double, std::string>>& entries, std::uint16_t entry_block = 8) {
        put_u16(body_, entry_block);
        put_u16(body_, static_cast<std::uint16_t>(entries.size()));
        for (const auto& [score, member] : entries) {
            std::string block(entry_block, '\0');
            std::memcpy(block.data(), &score, std::min<std::size_t>(8, entry_block));
            body_.append(block);
            var(member);
        }
        return *this;
    }
    std::string bytes() const {
        std::string frame;
        const std::uint16_t block =
            block_override_ ? *block_override_ : static_cast<std::uint16_t>(fixed_.size());
        put_u32(frame, static_cast<std::uint32_t>(8 + fixed_.size() + body_.size()));
        put_u16(frame, block);
        put_u16(frame, template_id_);
        put_u16(frame, 7);
        put_u16(frame, 2);
        frame.append(fixed_);
        frame.append(body_);
        return frame;
    }

private:
    Frame& fixed(const void* p, std::size_t n) {
        fixed_.append(static_cast<const char*>(p), n);
        return *this;
    }
    static void put_u16(std::string& s, std::uint16_t v) { s.append(reinterpret_cast<const char*>(&v), 2); }
    static void put_u32(std::string& s, std::uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }

    std::uint16_t template_id_;
    std::optional<std::uint16_t> block_override_;
    std::string fixed_;
    std::string body_;
};

// Reads one reply frame and writes the RESP2 bytes of the same answer: scores as their score text,
// scored arrays flattened to member, score, ..., scan replies as [cursor, [items]].
class ReplyReader {
public:
    explicit ReplyReader(std::string_view frame) : f_(frame) {}

    std::string to_resp() {
        const std::uint32_t length = u32();
        if (length + 4 != f_.size()) throw std::runtime_error("reply frame length does not match");
        u16();  // blockLength: every reply template's fixed fields are read in order
        const std::uint16_t id = u16();
        u16();
        u16();
        std::string out;
        switch (id) {
            case 1: out = "$-1\r\n"; break;
            case 2: out = "+" + std::string(var()) + "\r\n"; break;
            case 3: {
                const std::string code(var());
                out = "-" + code + " " + std::string(var()) + "\r\n";
                break;
            }
            case 4: out = ":" + std::to_string(i64()) + "\r\n"; break;
            case 5: out = bulk(format_score(f64())); break;
            case 6: out = bulk(var()); break;
            case 7: out = items(); break;
            case 8: out = scored(); break;
            case 9: {
                const auto [entry, n] = group();
                out = "*" + std::to_string(n) + "\r\n";
                for (std::uint16_t i = 0; i < n; ++i) {
                    const std::size_t at = p_;
                    p_ += entry;
                    const bool present = f_[at] != 0;
                    const std::string_view v = var();
                    out += present ? bulk(v) : "$-1\r\n";
                }
                break;
            }
            case 14: {
                const auto [entry, n] = group();
                out = "*" + std::to_string(n) + "\r\n";
                for (std::uint16_t i = 0; i < n; ++i) {
                    const bool present = f_[p_] != 0;
                    double v;
                    std::memcpy(&v, f_.data() + p_ + 1, 8);
                    p_ += entry;
                    out += present ? bulk(format_score(v)) : "$-1\r\n";
                }
                break;
            }
            case 15:
            case 125: {
                const std::uint64_t cursor = u64();
                out = "*2\r\n" + bulk(std::to_string(cursor)) + (id == 15 ? scored() : items());
                break;
            }
            default: throw std::runtime_error("unexpected reply template " + std::to_string(id));
        }
        if (p_ != f_.size()) throw std::runtime_error("bytes left after the reply");
        return out;
    }

private:
    static std::string bulk(std::string_view v) {
        return "$" + std::to_string(v.size()) + "\r\n" + std::string(v) + "\r\n";
    }
    template <class T>
    T take() {
        if (p_ + sizeof(T) > f_.size()) throw std::runtime_error("reply frame too short");
        T v;
        std::memcpy(&v, f_.data() + p_, sizeof v);
        p_ += sizeof v;
        return v;
    }
    std::uint16_t u16() { return take<std::uint16_t>(); }
    std::uint32_t u32() { return take<std::uint32_t>(); }
    std::int64_t i64() { return take<std::int64_t>(); }
    std::uint64_t u64() { return take<std::uint64_t>(); }
    double f64() { return take<double>(); }
    std::string_view var() {
        const std::uint32_t n = u32();
        if (p_ + n > f_.size()) throw std::runtime_error("var-data past the frame");
        const std::string_view v = f_.substr(p_, n);
        p_ += n;
        return v;
    }
    std::pair<std::uint16_t, std::uint16_t> group() {
        const std::uint16_t entry = u16();
        return {entry, u16()};
    }
    std::string items() {
        const auto [entry, n] = group();
        std::string out = "*" + std::to_string(n) + "\r\n";
        for (std::uint16_t i = 0; i < n; ++i) {
            p_ += entry;
            out += bulk(var());
        }
        return out;
    }
    std::string scored() {
        const auto [entry, n] = group();
        std::string out = "*" + std::to_string(2 * n) + "\r\n";
        for (std::uint16_t i = 0; i < n; ++i) {
            double score;
            std::memcpy(&score, f_.data() + p_, 8);
            p_ += entry;
            out += bulk(var());
            out += bulk(format_score(score));
        }
        return out;
    }

    std::string_view f_;
    std::size_t p_ = 0;
};

// Splits a run of reply frames.
inline std::vector<std::string> reply_frames(std::string_view out) {
    std::vector<std::string> frames;
    while (out.size() >= 4) {
        std::uint32_t n;
        std::memcpy(&n, out.data(), 4);
        if (out.size() < n + 4) throw std::runtime_error("partial reply frame");
        frames.emplace_back(out.substr(0, n + 4));
        out.remove_prefix(n + 4);
    }
    if (!out.empty()) throw std::runtime_error("partial reply frame");
    return frames;
}

// A Store served over SBE, with every synthetic command the write hook receives recorded as
// "NAME arg arg ...", and a twin Store served over RESP.
class SbeTwin {
public:
    explicit SbeTwin(StoreOptions options = {}) : sbe_store(options), resp_store(options) {
        this->options.hook_context = &replicated;
        this->options.write_hook = [](void* context, Store&, const Command& command, std::string_view reply) {
            auto* log = static_cast<std::vector<std::string>*>(context);
            std::string line(command.name);
            for (const std::string_view a : command.args) line += " " + std::string(a);
            if (reply != "+OK\r\n") line += " <reply not +OK>";
            log->push_back(line);
        };
    }

    // The reply of one SBE request as RESP2 bytes; "<no reply>" if the frame got none (the
    // dispatcher answers every frame, so a test seeing it has found a fault).
    std::string sbe(const Frame& frame) { return sbe_bytes(frame.bytes()); }
    std::string sbe_bytes(const std::string& bytes) {
        std::string out;
        const std::size_t consumed = sbe_dispatch_one(sbe_store, bytes, out, options);
        EXPECT_EQ(consumed, bytes.size());
        const auto frames = reply_frames(out);
        if (frames.empty()) return "<no reply>";
        EXPECT_EQ(frames.size(), 1u) << "one request, one reply";
        return ReplyReader(frames[0]).to_resp();
    }
    std::string resp(const std::vector<std::string>& request) {
        std::vector<std::string_view> views(request.begin(), request.end());
        return handle_command(resp_store, views);
    }
    // Reads the same thing from both stores through RESP.
    void expect_same(const std::vector<std::string>& read) {
        std::vector<std::string_view> views(read.begin(), read.end());
        EXPECT_EQ(handle_command(sbe_store, views), handle_command(resp_store, views))
            << read[0] << " " << read[1];
    }
    std::vector<std::string> take_replicated() { return std::exchange(replicated, {}); }

    Store sbe_store;
    Store resp_store;
    CommandExecutionOptions options;
    std::vector<std::string> replicated;
};

// One step of a twin table: the SBE request, the RESP request and the reply both must give (in RESP2
// bytes); an empty `sbe_reply` means the SBE reply must equal whatever RESP answers.
struct TwinStep {
    Frame frame;
    std::vector<std::string> resp;
    std::string sbe_reply;
};

inline void run_twin(SbeTwin& twin, const std::vector<TwinStep>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const TwinStep& s = steps[i];
        const std::string resp_reply = twin.resp(s.resp);
        const std::string sbe_reply = twin.sbe(s.frame);
        if (s.sbe_reply.empty()) {
            EXPECT_EQ(sbe_reply, resp_reply) << "step " << i << ": " << s.resp[0];
        } else {
            EXPECT_EQ(sbe_reply, s.sbe_reply)
                << "step " << i << ": " << s.resp[0] << " (RESP: " << resp_reply << ")";
        }
    }
}

}  // namespace skelda::core::testing
