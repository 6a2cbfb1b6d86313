#pragma once
// Shared by the fuzz targets: an invariant check that stops the run loudly (so
// libFuzzer records the input and the replay test fails), and a reader that
// splits one input into the several values a target needs.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <stdlib.h>

#define FUZZ_CHECK(condition)                                                                  \
  do {                                                                                         \
    if (!(condition)) ::quorvane::fuzz::fail(__FILE__, __LINE__, #condition);                  \
  } while (false)

namespace quorvane::fuzz {

[[noreturn]] inline void fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

// Consumes an input front to back. Once it is used up every read gives zero or
// empty, so a target never has to check lengths.
class InputReader {
 public:
  InputReader(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  bool empty() const { return rest_.empty(); }
  std::size_t remaining() const { return rest_.size(); }

  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const auto value = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return value;
  }
  bool flag() { return (byte() & 1) != 0; }
  std::uint32_t u32() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | byte();
    return value;
  }

  // Up to the next "\x1f" (dropped), or everything left: seeds stay readable
  // text with a unit separator between their pieces.
  std::string_view piece() {
    const auto cut = rest_.find('\x1f');
    const std::string_view out = rest_.substr(0, cut);
    rest_.remove_prefix(cut == std::string_view::npos ? rest_.size() : cut + 1);
    return out;
  }
  std::string_view all() {
    const std::string_view out = rest_;
    rest_ = {};
    return out;
  }

 private:
  std::string_view rest_;
};

// Well-formed UTF-8, the strict definition (no overlong forms, surrogates or
// values past U+10FFFF). The targets' own copy: a check must not lean on the
// code it checks.
inline bool isStrictUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned min = 0;
    unsigned cp = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1, min = 0x80, cp = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2, min = 0x800, cp = b0 & 0x0Fu;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3, min = 0x10000, cp = b0 & 0x07u;
    } else {
      return false;
    }
    if (text.size() - i <= need) return false;
    for (std::size_t k = 1; k <= need; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3Fu);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += need + 1;
  }
  return true;
}

// A private folder for targets that read files, made once per process and
// removed at exit. On tmpfs where there is one: a target writes its input to a
// file on every run, and a disk-backed folder makes that the whole cost.
inline std::filesystem::path scratchFolder(const char* purpose) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string pattern = (base / (std::string("quorvane-fuzz-") + purpose + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    std::abort();
  }
  static std::vector<fs::path>* made = [] {
    auto* list = new std::vector<fs::path>();
    std::atexit([] {
      std::error_code ignored;
      for (const auto& folder : *made) fs::remove_all(folder, ignored);
    });
    return list;
  }();
  made->emplace_back(pattern);
  return pattern;
}

}  // namespace quorvane::fuzz
