#include "text/scan.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <array>
#include <atomic>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge_parts.hpp"
#include "harness.hpp"

namespace scan = orvelapi::runtime::scan;

namespace {

// The scans written plainly, one byte at a time.
std::size_t length_one_at_a_time(const char* text) {
  std::size_t length = 0;
  while (text[length] != '\0') {
    ++length;
  }
  return length;
}

std::size_t find_one_at_a_time(std::string_view text, char byte, std::size_t from) {
  for (std::size_t at = from; at < text.size(); ++at) {
    if (text[at] == byte) {
      return at;
    }
  }
  return scan::npos;
}

struct Scans {
  const char* name;
  std::size_t (*length)(const char*);
  std::size_t (*find)(std::string_view, char, std::size_t);
};

// What the bridge uses on this processor, and SSE2 alone: on a processor
// with AVX2 both are checked.
const Scans kScans[] = {{"default", &scan::length, &scan::find}, {"SSE2", &scan::length_sse2, &scan::find_sse2}};

// Past every vector width and the 64 bytes the scans take at a time, twice.
constexpr std::size_t kLongest = 160;
constexpr std::size_t kAlignments = 64;

// A region aligned to 64 bytes with room before and after a text.
struct alignas(64) Region {
  std::array<char, kAlignments + kLongest + 128> bytes;
};

// Never the byte looked for, but often one that differs from it only in its
// high bit or its lowest bit, so that a signed or a sloppy comparison shows.
char filler(std::size_t at, char looked_for) {
  static constexpr std::array<unsigned char, 5> kBytes = {0x80, 0x01, 0xFF, 0x7F, 'x'};
  const auto looked = static_cast<unsigned char>(looked_for);
  switch (at % 4) {
    case 0:
      return static_cast<char>(looked ^ 0x80U);
    case 1:
      return static_cast<char>(looked ^ 0x01U);
    default:
      return static_cast<char>(kBytes[at % kBytes.size()] == looked ? 'y' : kBytes[at % kBytes.size()]);
  }
}

}  // namespace

TEST(Scan, LengthAtEveryAlignmentAndLengthAroundTheVectorWidths) {
  Region region{};
  for (const Scans& scans : kScans) {
    int wrong = 0;
    for (std::size_t start = 0; start < kAlignments; ++start) {
      for (std::size_t length = 0; length <= kLongest; ++length) {
        // Zeros before the text; after its terminating zero, other bytes
        // before the region's last zeros.
        region.bytes.fill('\0');
        char* text = region.bytes.data() + start;
        for (std::size_t i = 0; i < length; ++i) {
          text[i] = filler(i, '\0');
        }
        std::memset(text + length + 1, '\x80', 64);
        const std::size_t measured = scans.length(text);
        if (measured != length && wrong++ < 5) {
          ADD_FAILURE() << scans.name << ": text of " << length << " bytes at alignment " << start << " measured "
                        << measured;
        }
      }
    }
    EXPECT_EQ(wrong, 0) << scans.name;
  }
}

TEST(Scan, FindAtEveryAlignmentLengthAndPlace) {
  constexpr char kLookedFor = '@';
  Region region{};
  for (const Scans& scans : kScans) {
    int wrong = 0;
    const auto check = [&](std::string_view text, std::size_t from, const char* what) {
      const std::size_t expected = find_one_at_a_time(text, kLookedFor, from);
      const std::size_t found = scans.find(text, kLookedFor, from);
      if (found != expected && wrong++ < 5) {
        ADD_FAILURE() << scans.name << ": " << what << ", " << text.size() << " bytes, from " << from << ": found "
                      << found << ", expected " << expected << " in " << harness::hex(text);
      }
    };
    for (std::size_t start = 0; start < kAlignments / 2; ++start) {
      for (std::size_t size = 0; size <= kLongest; ++size) {
        // The byte looked for lies just outside the text on either side.
        region.bytes.fill(kLookedFor);
        char* text = region.bytes.data() + start + 1;
        for (std::size_t i = 0; i < size; ++i) {
          text[i] = filler(i, kLookedFor);
        }
        const std::string_view view(text, size);
        check(view, 0, "absent");
        for (std::size_t at = 0; at < size; ++at) {
          text[at] = kLookedFor;
          if (at + 7 < size) {
            text[at + 7] = kLookedFor;  // a later one must not win
          }
          check(view, 0, "present");
          check(view, at, "from its place");
          check(view, at + 1, "from after it");
          text[at] = filler(at, kLookedFor);
          if (at + 7 < size) {
            text[at + 7] = filler(at + 7, kLookedFor);
          }
        }
        check(view, size, "from the end");
        check(view, size + 1, "from past the end");
      }
    }
    EXPECT_EQ(wrong, 0) << scans.name;
  }
}

TEST(Scan, AgreeWithThePlainScansOnRandomText) {
  std::mt19937 random(20240917);
  const std::string bytes = std::string("@@<#x\x80\xC0\x40\xFF", 9) + std::string(1, '\0');
  for (int round = 0; round < 4000; ++round) {
    const std::size_t size = random() % (round % 10 == 0 ? 5000 : 300);
    // From one byte in two being the one looked for to hardly any.
    const std::size_t variety = round % 3 == 0 ? bytes.size() : 2 + round % 7;
    std::string text(size, '\0');
    for (char& c : text) {
      c = bytes[random() % variety];
    }
    const char looked_for = bytes[random() % bytes.size()];
    const std::size_t from = round % 4 == 0 ? 0 : random() % (size + 2);
    std::string terminated = text;
    for (char& c : terminated) {
      c = c == '\0' ? 'n' : c;
    }
    const std::size_t cut = random() % (size + 1);
    terminated.resize(cut);
    for (const Scans& scans : kScans) {
      ASSERT_EQ(scans.find(text, looked_for, from), find_one_at_a_time(text, looked_for, from))
          << scans.name << ", " << size << " bytes, from " << from << ", looking for " << harness::hex({&looked_for, 1})
          << " in " << harness::hex(text);
      ASSERT_EQ(scans.length(terminated.c_str()), length_one_at_a_time(terminated.c_str()))
          << scans.name << ": " << harness::hex(terminated);
    }
  }
}

namespace {

// Readable pages between two that cannot be touched: reading even one byte
// before the first readable byte or past the last faults at once.
class GuardedPages {
 public:
  static constexpr std::size_t kReadablePages = 2;

  GuardedPages() {
#ifdef _WIN32
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    page_ = info.dwPageSize;
    void* mapping = VirtualAlloc(nullptr, page_ * (kReadablePages + 2), MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    DWORD previous = 0;
    if (mapping == nullptr || VirtualProtect(mapping, page_, PAGE_NOACCESS, &previous) == 0 ||
        VirtualProtect(static_cast<char*>(mapping) + page_ * (kReadablePages + 1), page_, PAGE_NOACCESS, &previous) ==
            0) {
      throw std::runtime_error("cannot lay out guard pages");
    }
#else
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* mapping =
        mmap(nullptr, page_ * (kReadablePages + 2), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED || mprotect(mapping, page_, PROT_NONE) != 0 ||
        mprotect(static_cast<char*>(mapping) + page_ * (kReadablePages + 1), page_, PROT_NONE) != 0) {
      throw std::runtime_error("cannot lay out guard pages");
    }
#endif
    base_ = static_cast<char*>(mapping);
  }
  ~GuardedPages() {
#ifdef _WIN32
    VirtualFree(base_, 0, MEM_RELEASE);
#else
    munmap(base_, page_ * (kReadablePages + 2));
#endif
  }
  GuardedPages(const GuardedPages&) = delete;
  GuardedPages& operator=(const GuardedPages&) = delete;

  char* first() const {
    return base_ + page_;
  }
  char* end() const {
    return first() + page_ * kReadablePages;
  }
  std::size_t readable() const {
    return page_ * kReadablePages;
  }

 private:
  std::size_t page_ = 0;
  char* base_ = nullptr;
};

}  // namespace

// A request may end right before memory that cannot be read, and begin right
// after it.
TEST(Scan, NeverReadsIntoAPageBeyondTheText) {
  const GuardedPages pages;
  std::vector<std::size_t> lengths;
  for (std::size_t length = 0; length <= 300; ++length) {
    lengths.push_back(length);
  }
  lengths.push_back(pages.readable() - 1);
  for (const Scans& scans : kScans) {
    for (const std::size_t length : lengths) {
      std::memset(pages.first(), 'x', pages.readable());
      // Ending with its terminating zero at the last readable byte.
      char* text = pages.end() - length - 1;
      text[length] = '\0';
      EXPECT_EQ(scans.length(text), length) << scans.name << ", ending at the guard";
      const std::string_view at_end(pages.end() - length, length);
      EXPECT_EQ(scans.find(at_end, '@', 0), scan::npos) << scans.name;
      if (length > 0) {
        pages.end()[-1] = '@';
        EXPECT_EQ(scans.find(at_end, '@', 0), length - 1) << scans.name;
      }
      // Beginning at the first readable byte.
      std::memset(pages.first(), 'x', pages.readable());
      pages.first()[length] = '\0';
      EXPECT_EQ(scans.length(pages.first()), length) << scans.name << ", beginning at the guard";
      EXPECT_EQ(scans.find({pages.first(), length}, '@', 0), scan::npos) << scans.name;
    }
  }
}

namespace {

// The field splitter's rule step by step: the delimiter is searched in the
// whole remaining text; only when none is left is the end marker searched.
std::vector<std::string> split_step_by_step(std::string_view text) {
  std::vector<std::string> fields;
  for (;;) {
    const std::size_t delimiter = text.find(harness::kDelimiter);
    if (delimiter == std::string_view::npos) {
      fields.emplace_back(text.substr(0, text.find(harness::kEnd)));
      return fields;
    }
    fields.emplace_back(text.substr(0, delimiter));
    text.remove_prefix(delimiter + harness::kDelimiter.size());
  }
}

// Requests made of markers, pieces of markers and text between them.
std::string random_request(std::mt19937& random, std::size_t pieces) {
  const std::string D(harness::kDelimiter);
  const std::string F(harness::kEnd);
  const std::vector<std::string> parts = {D,
                                          F,
                                          "<@#",
                                          "#@>",
                                          "@",
                                          "<",
                                          "<<@#",
                                          "@@",
                                          "<@#D",
                                          "<@#F",
                                          "a",
                                          "some text",
                                          D.substr(0, 12),
                                          F.substr(0, 11),
                                          D.substr(1),
                                          F.substr(1),
                                          std::string(40, 'x'),
                                          std::string(33, '@')};
  std::string request;
  for (std::size_t i = 0; i < pieces; ++i) {
    request += parts[random() % parts.size()];
  }
  return request;
}

}  // namespace

TEST(Scan, FieldSplitterFollowsItsRuleOnRandomRequests) {
  std::mt19937 random(20240918);
  for (int round = 0; round < 3000; ++round) {
    const std::string request = random_request(random, random() % (round % 20 == 0 ? 400 : 30));
    ASSERT_EQ(bridge_parts::split_fields(request), split_step_by_step(request)) << request;
  }
}

namespace {

struct ScanCase {
  std::string text;  // zero-terminated by std::string
  std::size_t length;
  std::size_t first_at;
  std::vector<std::string> fields;
};

}  // namespace

// The scans hold no state between calls but whether the processor has AVX2;
// eight threads scanning requests of every size that reaches each path, from
// a few bytes to a large sale, must each get the plain scans' answer.
TEST(ScanConcurrency, EightThreadsScanRequestsOfEverySize) {
  std::mt19937 random(20240919);
  std::vector<ScanCase> cases;
  std::vector<std::size_t> sizes;
  for (std::size_t size = 0; size <= 200; ++size) {
    sizes.push_back(size);
  }
  for (const std::size_t size : {std::size_t{4095}, std::size_t{4096}, std::size_t{65537}, std::size_t{1} << 20}) {
    sizes.push_back(size);
  }
  for (const std::size_t size : sizes) {
    std::string request = random_request(random, size / 8 + 1);
    request.resize(size, 'x');
    ScanCase c;
    c.text = request;
    c.length = length_one_at_a_time(request.c_str());
    c.first_at = find_one_at_a_time(request, '@', 0);
    c.fields = split_step_by_step(request);
    cases.push_back(std::move(c));
  }
  // Warm nothing up: the threads make the first calls together.
  std::atomic<int> wrong{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int thread = 0; thread < 8; ++thread) {
    threads.emplace_back([&, thread] {
      while (!go.load()) {
        std::this_thread::yield();
      }
      for (int round = 0; round < 3; ++round) {
        for (std::size_t k = 0; k < cases.size(); ++k) {
          const ScanCase& c = cases[(k + static_cast<std::size_t>(thread) * 37) % cases.size()];
          bool right = scan::length(c.text.c_str()) == c.length && scan::find(c.text, '@', 0) == c.first_at;
          right = right && bridge_parts::split_fields(c.text) == c.fields;
          if (!right) {
            wrong.fetch_add(1);
          }
        }
      }
    });
  }
  go.store(true);
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong.load(), 0);
}
