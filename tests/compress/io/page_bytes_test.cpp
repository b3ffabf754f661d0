#include "page_bytes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "file_error.h"
#include "temp_folder.h"

namespace tarvik {
namespace {

// The sum of the bytes, which reads every page of them.
std::size_t SumOf(std::string_view bytes) {
  std::size_t sum = 0;
  for (char c : bytes) sum += static_cast<unsigned char>(c);
  return sum;
}

// Built step by step: GCC 12 warns wrongly of an overlap in the one-line form.
std::string PageName(int i) {
  std::string name = "p";
  name += std::to_string(i);
  name += ".htm";
  return name;
}

TEST(PageBytesTest, ReadsAFileCutShortSafelyWhenEveryMappingIsWatched) {
  // A run over a site holds a batch of pages at once, more than the handler of SIGBUS
  // watches. A page past those must not end the program when it is cut short, and one that
  // is watched must still tell of it.
  testing::TempFolder dir;
  constexpr int kPages = 300;
  const std::string bytes(64 << 10, 'x');
  std::vector<PageBytes> pages;
  for (int i = 0; i < kPages; ++i) {
    const std::string path = dir / PageName(i);
    testing::WriteBytes(path, bytes);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    pages.push_back(PageBytes::ReadDescriptor(fd, path));
    ::close(fd);
  }
  for (const int cut : {0, kPages - 1}) {
    ASSERT_EQ(::truncate((dir / PageName(cut)).c_str(), 100), 0);
  }

  EXPECT_LT(SumOf(pages[0].bytes()), bytes.size() * 'x') << "the lost bytes read as zeros";
  EXPECT_THROW(pages[0].CheckWhole(), FileError);
  // Read before it was cut, the last page's bytes are whole.
  EXPECT_EQ(pages[kPages - 1].bytes(), bytes);
  EXPECT_NO_THROW(pages[kPages - 1].CheckWhole());
}

}  // namespace
}  // namespace tarvik
