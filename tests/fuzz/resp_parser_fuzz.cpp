// libFuzzer target for RespParser. The input is fed twice: whole, and in
// pieces whose sizes come from the input itself, with frames popped at once
// like a session does. Both runs must latch the same error, and without an
// error they must yield the same frames and leave the same partial input.
// Every view handed out is read in full, so a stale view shows up under ASan.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "command/resp_parser.h"

namespace {

using skelda::core::RespParser;

struct Run {
  std::vector<std::vector<std::string>> frames;
  std::string error;
  bool unparsed = false;
};

void check(bool condition) {
  if (!condition) std::abort();
}

void drain(RespParser& parser, Run& run, std::vector<std::string_view>& out) {
  while (parser.pop_into(out)) {
    std::vector<std::string> frame;
    for (std::string_view field : out) frame.emplace_back(field);  // reads every byte
    run.frames.push_back(std::move(frame));
    parser.check_invariants();
  }
}

Run feed(std::string_view input, std::string_view chunk_sizes) {
  RespParser parser;
  Run run;
  std::vector<std::string_view> out;
  std::size_t at = 0;
  std::size_t next_size = 0;
  while (at < input.size()) {
    std::size_t n = input.size() - at;
    if (!chunk_sizes.empty()) {
      n = std::min<std::size_t>(n, 1 + static_cast<unsigned char>(chunk_sizes[next_size++ % chunk_sizes.size()]) % 64);
    }
    parser.append(input.substr(at, n));
    at += n;
    parser.check_invariants();
    drain(parser, run, out);
  }
  run.error = parser.error();
  run.unparsed = parser.has_unparsed_input();
  parser.clear();
  parser.check_invariants();
  check(!parser.has_error() && !parser.has_queued_frames() && !parser.has_unparsed_input());
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The first byte says how many of the following bytes steer the chunking.
  std::size_t steering = size == 0 ? 0 : std::min<std::size_t>(size - 1, data[0] % 16);
  std::string_view chunk_sizes = bytes.substr(size == 0 ? 0 : 1, steering);
  std::string_view input = bytes.substr(size == 0 ? 0 : 1 + steering);

  Run whole = feed(input, {});
  Run pieces = feed(input, chunk_sizes.empty() ? std::string_view("\0", 1) : chunk_sizes);
  check(whole.error == pieces.error);
  if (whole.error.empty()) {
    check(whole.frames == pieces.frames);
    check(whole.unparsed == pieces.unparsed);
  } else {
    // Frames completed before the error may have been popped in pieces;
    // a whole append drops them with the buffer.
    check(whole.frames.empty());
  }
  return 0;
}
