// libFuzzer target: a byte stream handed to the binary-protocol dispatcher as a run of frames
// against a real Store. Every frame must be consumed whole and answered with exactly one reply
// frame; nothing may read outside its frame.
//
// With SKELDA_SBE_SEEDS=DIR in the environment, the target first writes one well-formed frame
// per template into DIR (the seed corpus of the smoke run).

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "sbe/sbe_dispatch.h"
#include "sbe/sbe_sample_frames.h"
#include "store/store.h"

namespace {

using namespace skelda::core;

void ignore_write(void*, Store&, const Command&, std::string_view) {}

Store& fuzz_store() {
    static Store store{[] {
        StoreOptions o;
        o.maxmemory = 64ull << 20;
        return o;
    }()};
    return store;
}

void write_seeds(const char* dir) {
    for (const skelda::core::sbe::TemplateRow& row : skelda::core::sbe::template_rows()) {
        const skelda_sbe::TemplateInfo t = row.schema();
        if (t.id == 83) continue;
        std::ofstream(std::string(dir) + "/t" + std::to_string(t.id), std::ios::binary)
            << skelda::core::sbe_test::sample_frame(t);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* dir = std::getenv("SKELDA_SBE_SEEDS")) write_seeds(dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Store& store = fuzz_store();
    store.clear();
    CommandExecutionOptions options{};
    options.write_hook = ignore_write;  // also keeps SkeldaLoad refused
    options.read_only = size > 0 && (data[0] & 0x80) != 0;
    std::string input(reinterpret_cast<const char*>(data), size);
    std::string out;
    std::size_t offset = 0;
    while (offset + 4 <= input.size()) {
        char* frame = input.data() + offset;
        std::uint32_t length = skelda_sbe::load_le<std::uint32_t>(frame);
        if (length > input.size() - offset - 4) break;
        // Snapshot writes would litter the working directory (and fork): never fuzzed.
        if (length >= 4 && skelda_sbe::load_le<std::uint16_t>(frame + 6) == 83) frame[6] = 82;
        const std::size_t before = out.size();
        const std::size_t used =
            sbe_dispatch_one(store, std::string_view(input).substr(offset), out, options);
        if (used != std::size_t{length} + 4) std::abort();
        // Exactly one reply frame, whole.
        if (out.size() < before + 12) std::abort();
        const std::uint32_t reply = skelda_sbe::load_le<std::uint32_t>(out.data() + before);
        if (before + 4 + reply != out.size()) std::abort();
        offset += used;
        if (out.size() > (1u << 20)) out.clear();
    }
    return 0;
}
