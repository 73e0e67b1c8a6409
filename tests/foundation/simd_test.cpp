/*
 * Tests the choice of SIMD back-end and the functions behind each dispatch table. The selection
 * tests check which model `configure` and the first `dispatch` pick, and that refused names leave
 * the choice alone. The others call the tables directly, so they do not depend on the selected
 * model, and compare each runnable back-end with the scalar one or with known values over many
 * lengths, offsets and positions. Inputs come from fixed seeds, so a failure repeats. The
 * selection is shared by the whole process, which is why the fixture that changes it restores
 * "auto".
 */
#include "foundation/simd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/simd_crc.h"

namespace skelda::core::simd {
namespace {

// Every back-end compiled in and runnable here; the scalar one first.
std::vector<const BackendDispatch*> runnable_backends() {
    // The scalar table must stay first: `BackendsAgreeTest` drops the first element to get the
    // back-ends it compares with the scalar one.
    std::vector<const BackendDispatch*> out{&scalar::backend_dispatch()};
#if defined(__x86_64__)
    if (is_supported(Model::sse2)) out.push_back(&sse2::backend_dispatch());
    if (is_supported(Model::avx2)) out.push_back(&avx2::backend_dispatch());
    if (is_supported(Model::avx512)) out.push_back(&avx512::backend_dispatch());
#endif
#if defined(__aarch64__)
    if (is_supported(Model::neon)) out.push_back(&neon::backend_dispatch());
#endif
    return out;
}

std::string name_of(const BackendDispatch& table) { return std::string(model_name(table.model)); }

// Restores the automatic selection after a test that reconfigures.
class SelectionTest : public ::testing::Test {
protected:
    void TearDown() override { configure("auto"); }
};

// Returns the text of the refusal. An accepted name gives "<no error>", which equals none of the
// expected messages, so the calling test fails; exceptions of other types pass through.
std::string configure_error(std::string_view name) {
    try {
        configure(name);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "<no error>";
}

// Works out the expected choice from the CPU flags alone, without asking the selection code. The
// order is widest first, and AVX-512 needs all three flags: a CPU with avx512f but no avx512vl
// falls through to AVX2.
Model best_supported_model() {
#if defined(__x86_64__)
    const Capabilities caps = detect_capabilities();
    if (caps.avx512f && caps.avx512bw && caps.avx512vl) return Model::avx512;
    if (caps.avx2) return Model::avx2;
    if (caps.sse2) return Model::sse2;
#elif defined(__aarch64__)
    if (detect_capabilities().neon) return Model::neon;
#endif
    return Model::scalar;
}

// Declared first so that it runs before any test configures a back-end.
TEST(SimdFirstUse, DispatchWithoutConfigureSelectsTheBestModel) {
    // A null pointer means nothing has been selected yet in this process. If another test ran
    // first, for instance under shuffled order, the first-use path is gone and cannot be tested.
    if (detail::selected_backend.load() != nullptr) GTEST_SKIP() << "already selected";
    EXPECT_EQ(detail::dispatch().model, best_supported_model());
    EXPECT_EQ(&detail::dispatch(), detail::selected_backend.load());
}

TEST(SimdBackendTable, EveryTableDescribesItself) {
    for (const BackendDispatch* table : runnable_backends()) {
        // The group matchers return 16-bit masks with one bit per lane, so the width must be 16
        // even on back-ends with wider registers.
        EXPECT_EQ(table->group_width, 16u) << name_of(*table);
        EXPECT_NE(model_name(table->model), "unknown");
    }
    EXPECT_EQ(scalar::backend_dispatch().model, Model::scalar);
}

TEST(SimdBackendTable, ModelNames) {
    // The last two rows are raw numbers cast to `Model`; they must come back as "unknown" instead
    // of being used as an index.
    const std::pair<Model, std::string_view> cases[] = {
        {Model::scalar, "scalar"},
        {Model::sse2, "sse2"},
        {Model::avx2, "avx2"},
        {Model::avx512, "avx512"},
        {Model::neon, "neon"},
        {Model::lsx, "lsx"},
        {Model::lasx, "lasx"},
        {static_cast<Model>(7), "unknown"},
        {static_cast<Model>(0xFFFFFFFFu), "unknown"},
    };
    for (const auto& [model, name] : cases) {
        EXPECT_EQ(model_name(model), name) << static_cast<std::uint32_t>(model);
    }
}

TEST(SimdKnownValues, HashOfEmptyInputOnEveryBackend) {
    for (const BackendDispatch* table : runnable_backends()) {
        EXPECT_EQ(table->hash_bytes("", 0), 0x2d06800538d394c2ull) << name_of(*table);
        // A null pointer is valid with length 0, so a back-end must not read before checking the
        // length, and the result must not depend on the pointer.
        EXPECT_EQ(table->hash_bytes(nullptr, 0), 0x2d06800538d394c2ull) << name_of(*table);
    }
}

TEST(SimdKnownValues, Crc32cOnBothPaths) {
    // The strings of 32 zero or 0xFF bytes use the count constructor, and the length is passed on
    // separately, so the zero bytes count as data.
    const struct {
        std::string input;
        std::uint32_t crc;
    } cases[] = {
        {"", 0x00000000u},
        {"123456789", 0xE3069283u},
        {std::string(32, '\0'), 0x8A9136AAu},
        {std::string(32, '\xFF'), 0x62A8AB43u},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detail::table_checksum(c.input.data(), c.input.size()), c.crc) << c.input.size();
        EXPECT_EQ(checksum(c.input), c.crc) << c.input.size();
        // The CRC instructions may be called only where the CPU has them; elsewhere the table path
        // is the only one checked directly.
        if (detail::hardware_checksum_available()) {
            EXPECT_EQ(detail::hardware_checksum(c.input.data(), c.input.size()), c.crc) << c.input.size();
        }
    }
}

TEST(SimdKnownValues, HardwareCrcMatchesTableOnRandomInputs) {
    if (!detail::hardware_checksum_available()) GTEST_SKIP() << "no CRC instructions";
    std::mt19937_64 rng(7);
    std::vector<unsigned char> buf(1100);
    for (auto& b : buf) b = static_cast<unsigned char>(rng());
    for (std::size_t offset = 0; offset < 8; ++offset) {
        // Steps through each length up to 40, where head and tail handling dominates, then jumps
        // by 37: 40, 77, 114. As 37 is odd, the jumps keep changing the remainder modulo 8.
        for (std::size_t len = 0; len + offset <= buf.size(); len += (len < 40 ? 1 : 37)) {
            ASSERT_EQ(detail::hardware_checksum(buf.data() + offset, len),
                      detail::table_checksum(buf.data() + offset, len))
                << "offset " << offset << " len " << len;
        }
    }
}

TEST(SimdCapabilities, FlagsMatchThisBuild) {
    const Capabilities caps = detect_capabilities();
    EXPECT_FALSE(caps.lsx);
    EXPECT_FALSE(caps.lasx);
    EXPECT_TRUE(is_supported(Model::scalar));
    EXPECT_FALSE(is_supported(Model::lsx));
    EXPECT_FALSE(is_supported(Model::lasx));
    // A number that names no model must be reported as unsupported, not treated as an error.
    EXPECT_FALSE(is_supported(static_cast<Model>(42)));
#if defined(__x86_64__)
    EXPECT_TRUE(caps.sse2);  // part of the x86-64 baseline
    EXPECT_FALSE(caps.neon);
    EXPECT_FALSE(is_supported(Model::neon));
    EXPECT_EQ(is_supported(Model::avx2), caps.avx2);
    // One missing flag of the three is enough to rule the model out, the same rule that
    // `best_supported_model` applies.
    EXPECT_EQ(is_supported(Model::avx512), caps.avx512f && caps.avx512bw && caps.avx512vl);
#elif defined(__aarch64__)
    EXPECT_FALSE(caps.sse2 || caps.avx2 || caps.avx512f || caps.avx512bw || caps.avx512vl);
    EXPECT_EQ(is_supported(Model::neon), caps.neon);
    for (Model m : {Model::sse2, Model::avx2, Model::avx512}) EXPECT_FALSE(is_supported(m));
#endif
}

TEST_F(SelectionTest, AutoPicksTheBestSupportedModel) {
    // Moves away from the automatic choice first, so that "auto" has to select again rather than
    // find the right table already in place.
    configure("scalar");
    configure("auto");
    EXPECT_EQ(selected_model(), best_supported_model());
    EXPECT_EQ(&detail::dispatch(), detail::selected_backend.load());
}

TEST_F(SelectionTest, EverySupportedNameSelectsItsTable) {
    for (const BackendDispatch* table : runnable_backends()) {
        configure(model_name(table->model));
        // Compares addresses, not contents: `dispatch` must hand out the back-end's own table.
        EXPECT_EQ(&detail::dispatch(), table) << name_of(*table);
        EXPECT_EQ(selected_model(), table->model);
    }
}

TEST_F(SelectionTest, RefusedNamesKeepTheSelection) {
    // Starts from scalar, so a refused name that still switched to another back-end would show in
    // `selected_model`.
    configure("scalar");
    // These are names `configure` knows but cannot honour here. They get a different message from
    // names it does not know at all, which are tried further down.
    std::vector<std::string> incompatible = {"lsx", "lasx"};
#if defined(__x86_64__)
    incompatible.push_back("neon");
#elif defined(__aarch64__)
    for (const char* name : {"sse2", "avx2", "avx512"}) incompatible.push_back(name);
#endif
    // Adds this architecture's models that the CPU lacks. A name may end up in the list twice,
    // which does no harm, since each refusal leaves the state unchanged.
    for (Model m : {Model::sse2, Model::avx2, Model::avx512, Model::neon}) {
        if (!is_supported(m)) incompatible.emplace_back(model_name(m));
    }
    for (const std::string& name : incompatible) {
        EXPECT_EQ(configure_error(name),
                  "SIMD model '" + name + "' is not compiled or is incompatible with this CPU/OS");
        EXPECT_EQ(selected_model(), Model::scalar) << name;
    }
    // Names must match exactly: other letter case, a trailing space, an empty string and a mere
    // prefix such as "avx" are all refused.
    for (const char* name : {"NEON", "Scalar", "AUTO", "", "avx", "avx512 ", "sse4"}) {
        EXPECT_EQ(configure_error(name),
                  std::string("unknown SIMD model '") + name +
                      "'; choose auto, scalar, sse2, avx2, avx512, neon, lsx, or lasx");
        EXPECT_EQ(selected_model(), Model::scalar) << name;
    }
}

TEST_F(SelectionTest, ScalarSelectionKeepsTheTableChecksum) {
    const std::string input = "123456789";
    for (const BackendDispatch* table : runnable_backends()) {
        configure(model_name(table->model));
        // Choosing scalar also turns the CRC instructions off, even on a CPU that has them. With
        // any other model they are used whenever they are available.
        EXPECT_EQ(detail::hardware_checksum_selected(),
                  detail::hardware_checksum_available() && table->model != Model::scalar)
            << name_of(*table);
        // The path may change with the model but the checksum may not, so values computed under
        // different selections stay comparable.
        EXPECT_EQ(checksum(input), 0xE3069283u) << name_of(*table);
    }
    configure("scalar");
    EXPECT_FALSE(detail::hardware_checksum_selected());
}

// ---- Back-ends against the scalar reference --------------------------------

class BackendsAgreeTest : public ::testing::Test {
protected:
    const BackendDispatch& ref = scalar::backend_dispatch();
    // Drops the scalar entry by position. Where only the scalar back-end runs, the list is empty
    // and the loops over `others` check nothing; the tests that use `runnable_backends` still
    // cover scalar.
    std::vector<const BackendDispatch*> others = [] {
        auto all = runnable_backends();
        all.erase(all.begin());
        return all;
    }();
    // GoogleTest builds a new fixture for each test, so each one starts from the same seed
    // whatever ran before it.
    std::mt19937_64 rng{12345};
};

TEST_F(BackendsAgreeTest, GroupMatchers) {
    alignas(64) std::uint8_t buf[64];
    // Small alphabets make matches frequent; offsets make the groups unaligned.
    for (int round = 0; round < 3000; ++round) {
        const unsigned alphabet = 1 + static_cast<unsigned>(rng() % 5);
        for (auto& b : buf) b = static_cast<std::uint8_t>(0x7E + rng() % alphabet);
        const std::size_t offset = rng() % 48;
        // The searched value can lie one past the alphabet. With an alphabet of 1 the buffer is
        // all 0x7E, so searching 0x7E must give 0xFFFF and searching 0x7F must give 0.
        const auto v = static_cast<std::uint8_t>(0x7E + rng() % (alphabet + 1));
        const std::uint16_t want = ref.match_control_group_16(buf + offset, v);
        for (const BackendDispatch* t : others) {
            ASSERT_EQ(t->match_control_group_16(buf + offset, v), want) << name_of(*t);
            // Both matchers answer the same question on 16 bytes, so one scalar result serves as
            // the reference for the two.
            ASSERT_EQ(t->match_fingerprint_group(buf + offset, v), want) << name_of(*t);
        }
    }
    for (const BackendDispatch* t : runnable_backends()) {
        std::memset(buf, 0x80, sizeof buf);
        EXPECT_EQ(t->match_control_group_16(buf + 3, 0x80), 0xFFFF) << name_of(*t);
        // 0x00 and 0x80 differ only in the top bit, so a matcher that ignores that bit would
        // report all lanes here.
        EXPECT_EQ(t->match_control_group_16(buf + 3, 0x00), 0) << name_of(*t);
        for (unsigned i = 0; i < 16; ++i) {
            std::memset(buf, 0xFE, sizeof buf);
            // A single odd byte ties each lane to its bit: i = 2 must give 0x0004 when searched
            // for, and 0xFFFB when its neighbours are.
            buf[5 + i] = 0x11;
            EXPECT_EQ(t->match_control_group_16(buf + 5, 0x11), 1u << i) << name_of(*t) << " lane " << i;
            EXPECT_EQ(t->match_fingerprint_group(buf + 5, 0xFE), 0xFFFF & ~(1u << i)) << name_of(*t);
        }
    }
}

TEST_F(BackendsAgreeTest, HashGroupMatcher) {
    alignas(64) std::uint32_t words[40];
    // Values around the sign bit and at both ends of the range, where a signed or saturating
    // compare could differ from plain equality.
    const std::uint32_t values[] = {0, 1, 0x80000000u, 0xFFFFFFFFu, 0x7FFFFFFFu};
    for (int round = 0; round < 3000; ++round) {
        for (auto& w : words) w = values[rng() % 5];
        // The offset is at most 23, so 16 words end at index 38 and fit in the 40.
        const std::size_t offset = rng() % 24;
        const std::uint32_t h = values[rng() % 5];
        const std::uint16_t want = ref.match_hash_group_16(words + offset, h);
        for (const BackendDispatch* t : others) {
            ASSERT_EQ(t->match_hash_group_16(words + offset, h), want) << name_of(*t);
        }
    }
    for (const BackendDispatch* t : runnable_backends()) {
        for (unsigned i = 0; i < 16; ++i) {
            for (auto& w : words) w = 0xFFFFFFFFu;
            words[1 + i] = 0x12345678u;
            EXPECT_EQ(t->match_hash_group_16(words + 1, 0x12345678u), 1u << i) << name_of(*t);
            EXPECT_EQ(t->match_hash_group_16(words + 1, 0xFFFFFFFFu), 0xFFFF & ~(1u << i));
            // A word differing only in its high half must not match.
            EXPECT_EQ(t->match_hash_group_16(words + 1, 0x92345678u), 0) << name_of(*t);
        }
    }
}

TEST_F(BackendsAgreeTest, BytesEqualEveryLengthOffsetAndDifference) {
    std::vector<unsigned char> a(300), b(300);
    for (auto& x : a) x = static_cast<unsigned char>(rng());
    for (const BackendDispatch* t : runnable_backends()) {
        // The two sides get different offsets, so aligning one pointer does not align the other.
        // The largest end is 16 + 257 = 273, inside the 300 bytes.
        for (std::size_t oa : {0, 1, 7}) {
            for (std::size_t ob : {0, 3, 16}) {
                for (std::size_t n = 0; n <= 257; ++n) {
                    std::memcpy(b.data() + ob, a.data() + oa, n);
                    ASSERT_TRUE(t->bytes_equal_n(a.data() + oa, b.data() + ob, n))
                        << name_of(*t) << " n " << n;
                    for (std::size_t d = 0; d < n; ++d) {
                        // One flipped bit at each position in turn finds a block or tail that is
                        // skipped. It is flipped back at once, so exactly one byte differs at a
                        // time.
                        b[ob + d] ^= 0x01;
                        ASSERT_FALSE(t->bytes_equal_n(a.data() + oa, b.data() + ob, n))
                            << name_of(*t) << " n " << n << " diff at " << d;
                        b[ob + d] ^= 0x01;
                    }
                }
            }
        }
    }
}

// Every length around the line size and the alignment boundaries, every destination
// offset within a line: the copy matches the source and no byte around it changes.
TEST_F(BackendsAgreeTest, CopyStreamingCopiesExactlyTheRange) {
    std::vector<unsigned char> src(70000);
    for (auto& x : src) x = static_cast<unsigned char>(rng());
    std::vector<unsigned char> dst(src.size() + 256);
    std::vector<std::size_t> sizes;
    for (std::size_t n = 0; n <= 200; ++n) sizes.push_back(n);
    // Adds sizes around the 256 and 4096 boundaries, and large ones with an odd remainder, so that
    // a long main loop is followed by a tail.
    for (std::size_t n : {255, 256, 257, 4095, 4096, 32768 + 33, 65536 + 17}) sizes.push_back(n);
    for (const BackendDispatch* t : runnable_backends()) {
        for (std::size_t od = 0; od < 64; od += 7) {
            for (std::size_t os : {0, 5}) {
                for (std::size_t n : sizes) {
                    const std::size_t end = od + n + 128;  // what the copy could overrun
                    // Refills the guard pattern before each copy, because the previous one left
                    // its data there. Only the part up to `end` is filled and checked, which keeps
                    // the many small sizes cheap.
                    std::fill(dst.begin(), dst.begin() + static_cast<std::ptrdiff_t>(end), 0xA5);
                    copy_streaming_with(*t, dst.data() + od, src.data() + os, n);
                    ASSERT_EQ(std::memcmp(dst.data() + od, src.data() + os, n), 0)
                        << name_of(*t) << " n " << n << " dst offset " << od;
                    // Bytes before the destination must survive too: a copy that rounds the start
                    // down to a line boundary would overwrite them.
                    for (std::size_t i = 0; i < od; ++i) ASSERT_EQ(dst[i], 0xA5) << name_of(*t) << " n " << n;
                    for (std::size_t i = od + n; i < end; ++i)
                        ASSERT_EQ(dst[i], 0xA5) << name_of(*t) << " n " << n << " byte " << i;
                }
            }
        }
    }
}

TEST_F(BackendsAgreeTest, FindByteEveryLengthStartAndPosition) {
    std::vector<char> buf(300, 'x');
    for (const BackendDispatch* t : runnable_backends()) {
        for (std::size_t offset : {0, 5}) {
            char* s = buf.data() + offset;
            for (std::size_t n = 0; n <= 257; ++n) {
                std::fill(buf.begin(), buf.end(), 'x');
                EXPECT_EQ(t->find_byte(s, n, 'y', 0), kNotFound) << name_of(*t) << " n " << n;
                for (std::size_t p = 0; p < n; ++p) {
                    s[p] = 'y';
                    // The starts lie before, at and after the match and beyond the end. For p =
                    // 10, starts 0, 5 and 10 must find 10 and start 11 must find nothing. Starts
                    // above n matter because n - start would wrap around in unsigned arithmetic.
                    for (std::size_t start : {std::size_t{0}, p / 2, p, p + 1, n, n + 1, n + 100}) {
                        const std::size_t want = start <= p ? p : kNotFound;
                        ASSERT_EQ(t->find_byte(s, n, 'y', start), want)
                            << name_of(*t) << " n " << n << " p " << p << " start " << start;
                    }
                    s[p] = 'x';
                }
                // The byte just past the end is never reported.
                if (offset + n < buf.size()) {
                    // Puts a match where a back-end that loads whole blocks could see it, one byte
                    // outside the range.
                    s[n] = 'y';
                    EXPECT_EQ(t->find_byte(s, n, 'y', 0), kNotFound) << name_of(*t);
                    s[n] = 'x';
                }
            }
        }
    }
}

TEST_F(BackendsAgreeTest, FindByteRandomAgainstScalar) {
    std::vector<char> buf(400);
    for (int round = 0; round < 4000; ++round) {
        for (auto& c : buf) c = static_cast<char>('a' + rng() % 3);
        const std::size_t offset = rng() % 16;
        const std::size_t n = rng() % 380;
        // The start reaches n + 1, so both an empty remainder and a start beyond the end occur.
        const std::size_t start = rng() % (n + 2);
        // The fourth letter, 'd', is never in the buffer, so about a quarter of the rounds must
        // find nothing.
        const char c = static_cast<char>('a' + rng() % 4);
        const std::size_t want = ref.find_byte(buf.data() + offset, n, c, start);
        for (const BackendDispatch* t : others) {
            ASSERT_EQ(t->find_byte(buf.data() + offset, n, c, start), want) << name_of(*t);
        }
    }
}

TEST_F(BackendsAgreeTest, FindCrlfCases) {
    const struct {
        std::string input;
        std::size_t start;
        std::size_t want;
    } cases[] = {
        {"abc\r", 0, kNotFound},
        {"\r\r\n", 0, 1},
        {"\r\n", 2, kNotFound},
        {"\r\n", 3, kNotFound},
        {"\r\n", 1, kNotFound},
        {"", 0, kNotFound},
        {"\n\r", 0, kNotFound},
        {"ab\r\ncd\r\n", 3, 6},
        {std::string(15, 'a') + "\r\n", 0, 15},  // CR last of a 16-byte block
        {std::string(31, 'a') + "\r\n", 0, 31},  // CR last of a 32-byte block
        {std::string(63, 'a') + "\r\n", 0, 63},  // CR last of a 64-byte block
        {std::string(63, '\r') + "\n", 0, 62},
        {std::string(64, '\r'), 0, kNotFound},
        {std::string(200, 'a') + "\r\n", 199, 200},
    };
    for (const BackendDispatch* t : runnable_backends()) {
        for (const auto& c : cases) {
            EXPECT_EQ(t->find_crlf(c.input.data(), c.input.size(), c.start), c.want)
                << name_of(*t) << " len " << c.input.size() << " start " << c.start;
        }
    }
}

TEST_F(BackendsAgreeTest, FindCrlfEveryPositionAndRandom) {
    std::vector<char> buf(300, 'x');
    for (const BackendDispatch* t : runnable_backends()) {
        for (std::size_t n = 0; n <= 257; ++n) {
            for (std::size_t p = 0; p + 1 < n; ++p) {
                std::fill(buf.begin(), buf.end(), '\r');  // lone CRs everywhere but one LF
                // The input begins at `buf[1]`, so this LF has index p + 1 and completes the CR at
                // p. The loop bound p + 1 < n keeps both inside the input.
                buf[1 + p + 1] = '\n';
                // Starting at p + 1 lands on the LF itself; only lone CRs follow, so nothing may
                // be found.
                for (std::size_t start : {std::size_t{0}, p, p + 1}) {
                    ASSERT_EQ(t->find_crlf(buf.data() + 1, n, start), start <= p ? p : kNotFound)
                        << name_of(*t) << " n " << n << " p " << p << " start " << start;
                }
            }
            // An LF just past the end does not complete a final CR.
            std::fill(buf.begin(), buf.end(), '\r');
            buf[1 + n] = '\n';
            ASSERT_EQ(t->find_crlf(buf.data() + 1, n, 0), kNotFound) << name_of(*t) << " n " << n;
        }
    }
    for (int round = 0; round < 4000; ++round) {
        // CR is listed twice so that half the bytes are CR, which makes both pairs and runs of
        // lone CRs common.
        static const char alphabet[] = {'\r', '\n', 'a', '\r'};
        for (auto& c : buf) c = alphabet[rng() % 4];
        const std::size_t offset = rng() % 16;
        const std::size_t n = rng() % 280;
        const std::size_t start = rng() % (n + 2);
        const std::size_t want = ref.find_crlf(buf.data() + offset, n, start);
        for (const BackendDispatch* t : others) {
            ASSERT_EQ(t->find_crlf(buf.data() + offset, n, start), want) << name_of(*t);
        }
    }
}

TEST_F(BackendsAgreeTest, OrWordsEveryCount) {
    std::vector<std::uint64_t> src(80), dst(80), want(80);
    for (const BackendDispatch* t : runnable_backends()) {
        for (std::size_t offset : {0, 1}) {
            for (std::size_t count = 0; count <= 70; ++count) {
                for (std::size_t i = 0; i < src.size(); ++i) {
                    // ANDing two random words leaves about a quarter of the bits set, so both
                    // sides have bits the other lacks and a plain copy or an AND in place of OR
                    // would show.
                    src[i] = rng() & rng();
                    dst[i] = rng() & rng();
                    want[i] = dst[i];
                }
                for (std::size_t i = 0; i < count; ++i) want[offset + i] |= src[offset + i];
                t->or_u64_words(dst.data() + offset, src.data() + offset, count);
                // Compares the whole vectors, so words before the offset and after the count must
                // be unchanged as well. With count 0 nothing may change.
                ASSERT_EQ(dst, want) << name_of(*t) << " count " << count;  // nothing outside touched
            }
        }
    }
}

TEST_F(BackendsAgreeTest, HashBytesEveryLengthAndLongInputs) {
    std::vector<unsigned char> buf(20000);
    for (auto& b : buf) b = static_cast<unsigned char>(rng());
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 257; ++n) lengths.push_back(n);
    for (std::size_t n : {511, 512, 1023, 1024, 1025, 4096, 10007, 19990}) lengths.push_back(n);
    for (std::size_t n : lengths) {
        // The largest offset and length, 9 and 19990, end at byte 19999, just inside the buffer.
        for (std::size_t offset : {0, 1, 9}) {
            const std::uint64_t want = ref.hash_bytes(buf.data() + offset, n);
            for (const BackendDispatch* t : others) {
                ASSERT_EQ(t->hash_bytes(buf.data() + offset, n), want) << name_of(*t) << " n " << n;
            }
        }
    }
    // Neighbouring inputs do not collide (catches a back-end that ignores a tail).
    for (std::size_t n = 1; n <= 257; ++n) {
        // Checking the scalar back-end is enough: the loop above has shown that the others return
        // the same hash for these lengths.
        const std::uint64_t h = ref.hash_bytes(buf.data(), n);
        // Changes only the last byte, the one a forgotten tail would leave out, and puts it back
        // afterwards because longer inputs include it.
        buf[n - 1] ^= 0x80;
        EXPECT_NE(ref.hash_bytes(buf.data(), n), h) << n;
        buf[n - 1] ^= 0x80;
        // Dropping the last byte must also change the hash; at n = 1 this compares one byte with
        // the empty input.
        EXPECT_NE(ref.hash_bytes(buf.data(), n - 1), h) << n;
    }
}

}  // namespace
}  // namespace skelda::core::simd
