// Entry point of a test program built from several test files: `--test-file=STEM` runs only the
// tests written in STEM.cpp, so that each file keeps its own CTest entry and its own process
// (state one file's tests leave behind never reaches another's) while the files share one link.
// Without the option the program runs every test it holds, like GoogleTest's own main.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kFileOption = "--test-file=";

std::string_view file_stem(std::string_view path) {
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  if (auto dot = path.rfind('.'); dot != std::string_view::npos) path.remove_suffix(path.size() - dot);
  return path;
}

// Restricts the run to the tests of one file, on top of any filter the caller gave: the tests of
// other files become negative patterns. Returns false when the file holds no test (a misspelt
// stem would otherwise pass by running nothing).
bool restrict_to_file(std::string_view stem) {
  const testing::UnitTest& all = *testing::UnitTest::GetInstance();
  std::string given = GTEST_FLAG_GET(filter);
  bool caller_filter = !given.empty() && given != "*";
  std::string inside;
  std::string outside;
  for (int s = 0; s < all.total_test_suite_count(); ++s) {
    const testing::TestSuite& suite = *all.GetTestSuite(s);
    for (int t = 0; t < suite.total_test_count(); ++t) {
      const testing::TestInfo& info = *suite.GetTestInfo(t);
      std::string& list = file_stem(info.file()) == stem ? inside : outside;
      list.append(list.empty() ? "" : ":").append(suite.name()).append(".").append(info.name());
    }
  }
  if (inside.empty()) return false;
  if (!caller_filter) {
    GTEST_FLAG_SET(filter, inside);
  } else if (!outside.empty()) {
    // A filter has one negative part: append to it, or open it.
    bool has_negative = given.find('-') != std::string::npos;
    GTEST_FLAG_SET(filter, given + (has_negative ? ":" : "-") + outside);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  std::string_view stem;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with(kFileOption)) {
      stem = arg.substr(kFileOption.size());
    } else {
      std::fprintf(stderr, "%s: unknown option %s\n", argv[0], argv[i]);
      return 2;
    }
  }
  if (!stem.empty() && !restrict_to_file(stem)) {
    std::fprintf(stderr, "%s: no test in a file named %.*s\n", argv[0], static_cast<int>(stem.size()),
                 stem.data());
    return 2;
  }
  return RUN_ALL_TESTS();
}
