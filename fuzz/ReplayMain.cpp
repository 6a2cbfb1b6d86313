// A plain driver for the fuzz targets, used where libFuzzer is not linked (the
// normal g++ build, where CTest runs every target as a regression test).
//
//   <Target> [--dict FILE] [--mutations N] [--budget-ms MS] [--seed S] PATH...
//
// Every regular file under each PATH (a file or a folder, read recursively,
// in name order) is fed once; then up to N inputs made by mutating those
// files with a seeded generator, so a run is repeatable. The budget only
// bounds the run time of the mutation phase; it is never a verdict.
//
// An input that crashes the target is written to "replay-crash-<target>" in
// the working directory, with its origin on stderr, so it can be added to the
// corpus and replayed alone.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;
using Input = std::vector<std::uint8_t>;

// What the crash handler writes out. Plain globals: a signal handler may only
// read them and call async-signal-safe functions.
const std::uint8_t* gCurrentData = nullptr;
std::size_t gCurrentSize = 0;
char gCurrentOrigin[512] = "";
char gCrashFile[512] = "replay-crash";

void writeAll(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const auto n = ::write(fd, bytes, size);
    if (n <= 0) return;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
}

void onCrash(int signal) {
  const int fd = ::open(gCrashFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    writeAll(fd, gCurrentData, gCurrentSize);
    ::close(fd);
  }
  const char* lines[] = {"\n*** the target crashed on ", gCurrentOrigin, "; the input is in ", gCrashFile, "\n"};
  for (const char* text : lines) writeAll(2, text, std::strlen(text));
  ::raise(signal);  // the disposition was reset on entry: the process now ends as it would have
}

void run(const Input& input, const std::string& origin) {
  gCurrentData = input.data();
  gCurrentSize = input.size();
  std::snprintf(gCurrentOrigin, sizeof gCurrentOrigin, "%s", origin.c_str());
  // A copy of exactly the right size, so a read past the end is a read past
  // an allocation (visible to a sanitizer, when one is on).
  const std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[input.size() ? input.size() : 1]);
  if (!input.empty()) std::memcpy(copy.get(), input.data(), input.size());
  LLVMFuzzerTestOneInput(copy.get(), input.size());
}

Input readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Input(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// libFuzzer's dictionary format: one `name="value"` or `"value"` per line,
// "#" comments, with \\, \" and \xNN escapes.
std::vector<Input> readDictionary(const fs::path& path) {
  std::vector<Input> tokens;
  std::ifstream in(path);
  std::string line;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  while (std::getline(in, line)) {
    const auto open = line.find('"');
    const auto close = line.rfind('"');
    if (line.empty() || line[0] == '#' || open == std::string::npos || close <= open) continue;
    Input token;
    for (std::size_t i = open + 1; i < close; ++i) {
      if (line[i] == '\\' && i + 1 < close) {
        const char next = line[++i];
        if (next == 'x' && i + 2 < close && hex(line[i + 1]) >= 0 && hex(line[i + 2]) >= 0) {
          token.push_back(static_cast<std::uint8_t>(hex(line[i + 1]) * 16 + hex(line[i + 2])));
          i += 2;
        } else {
          token.push_back(static_cast<std::uint8_t>(next));
        }
      } else {
        token.push_back(static_cast<std::uint8_t>(line[i]));
      }
    }
    if (!token.empty()) tokens.push_back(std::move(token));
  }
  return tokens;
}

// splitmix64: small, seedable, the same sequence everywhere.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t bound) { return bound == 0 ? 0 : static_cast<std::size_t>(next() % bound); }

 private:
  std::uint64_t state_;
};

class Mutator {
 public:
  Mutator(const std::vector<Input>& corpus, const std::vector<Input>& dictionary, std::uint64_t seed)
      : corpus_(corpus), dictionary_(dictionary), random_(seed) {}

  Input make() {
    Input data = corpus_.empty() ? Input{} : corpus_[random_.below(corpus_.size())];
    const std::size_t steps = 1 + random_.below(random_.below(8) + 1);
    for (std::size_t i = 0; i < steps; ++i) mutate(data);
    if (data.size() > kMaxSize) data.resize(kMaxSize);
    return data;
  }

 private:
  static constexpr std::size_t kMaxSize = 1 << 16;

  void insert(Input& data, const Input& piece) {
    const auto at = random_.below(data.size() + 1);
    data.insert(data.begin() + static_cast<std::ptrdiff_t>(at), piece.begin(), piece.end());
  }

  void mutate(Input& data) {
    static const std::vector<Input> interesting = {
        {0x00}, {0xFF}, {0x7F}, {0x80}, {0xC0}, {0xE2, 0x80, 0xA8}, {0xF4, 0x90, 0x80, 0x80}, {0xED, 0xA0, 0x80},
        {'\n'}, {'\r', '\n'}, {'"'}, {'\\'}, {'{'}, {'}'}, {'['}, {']'}, {','}, {':'}, {' '}, {'\t'}, {'\''},
    };
    static const std::vector<std::string_view> numbers = {
        "0", "1", "-1", "1023", "1024", "49151", "49152", "65535", "65536", "99999", "600012", "2147483647",
        "2147483648", "-2147483649", "4294967296", "18446744073709551616", "1e308", "-1e308", "1.5", "0.0",
        "62078.0", "1e-7", "9e15", "nan"};
    switch (random_.below(11)) {
      case 0:  // flip one bit
        if (!data.empty()) data[random_.below(data.size())] ^= static_cast<std::uint8_t>(1u << random_.below(8));
        break;
      case 1:  // replace one byte
        if (!data.empty()) data[random_.below(data.size())] = static_cast<std::uint8_t>(random_.next());
        break;
      case 2: {  // insert a few random bytes
        Input piece(1 + random_.below(4));
        for (auto& b : piece) b = static_cast<std::uint8_t>(random_.next());
        insert(data, piece);
        break;
      }
      case 3: {  // erase a range
        if (data.empty()) break;
        const auto at = random_.below(data.size());
        const auto n = 1 + random_.below(std::min<std::size_t>(data.size() - at, 64));
        data.erase(data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + n));
        break;
      }
      case 4: {  // copy a range elsewhere
        if (data.empty()) break;
        const auto at = random_.below(data.size());
        const auto n = 1 + random_.below(std::min<std::size_t>(data.size() - at, 64));
        insert(data, Input(data.begin() + static_cast<std::ptrdiff_t>(at),
                           data.begin() + static_cast<std::ptrdiff_t>(at + n)));
        break;
      }
      case 5:  // a dictionary token
      case 6:
        if (!dictionary_.empty()) insert(data, dictionary_[random_.below(dictionary_.size())]);
        break;
      case 7:  // a byte sequence parsers trip over
        insert(data, interesting[random_.below(interesting.size())]);
        break;
      case 8: {  // a digit run replaced by a boundary number
        std::vector<std::size_t> starts;
        for (std::size_t i = 0; i < data.size(); ++i) {
          if (std::isdigit(data[i]) && (i == 0 || !std::isdigit(data[i - 1]))) starts.push_back(i);
        }
        const auto number = numbers[random_.below(numbers.size())];
        if (starts.empty()) {
          insert(data, Input(number.begin(), number.end()));
          break;
        }
        const auto at = starts[random_.below(starts.size())];
        auto end = at;
        while (end < data.size() && std::isdigit(data[end])) ++end;
        data.erase(data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(end));
        data.insert(data.begin() + static_cast<std::ptrdiff_t>(at), number.begin(), number.end());
        break;
      }
      case 9: {  // splice: this input's head, another's tail
        if (corpus_.empty()) break;
        const Input& other = corpus_[random_.below(corpus_.size())];
        data.resize(random_.below(data.size() + 1));
        const auto from = random_.below(other.size() + 1);
        data.insert(data.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        break;
      }
      case 10: {  // one short range repeated many times (deep nesting, long lines)
        if (data.empty()) break;
        const auto at = random_.below(data.size());
        const auto n = 1 + random_.below(std::min<std::size_t>(data.size() - at, 8));
        const Input piece(data.begin() + static_cast<std::ptrdiff_t>(at),
                          data.begin() + static_cast<std::ptrdiff_t>(at + n));
        Input repeated;
        const auto times = 16 + random_.below(2000);
        for (std::size_t i = 0; i < times && repeated.size() < kMaxSize; ++i)
          repeated.insert(repeated.end(), piece.begin(), piece.end());
        insert(data, repeated);
        break;
      }
    }
  }

  const std::vector<Input>& corpus_;
  const std::vector<Input>& dictionary_;
  Random random_;
};

int usage(const char* self) {
  std::fprintf(stderr, "usage: %s [--dict FILE] [--mutations N] [--budget-ms MS] [--seed S] PATH...\n", self);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> paths;
  fs::path dictionaryPath;
  std::uint64_t mutations = 0;
  std::uint64_t budgetMs = 5000;
  std::uint64_t seed = 0x51D2F00Dull;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--dict" && hasValue) {
      dictionaryPath = argv[++i];
    } else if (arg == "--mutations" && hasValue) {
      mutations = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--budget-ms" && hasValue) {
      budgetMs = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--seed" && hasValue) {
      seed = std::strtoull(argv[++i], nullptr, 0);
    } else if (arg.starts_with("--")) {
      return usage(argv[0]);
    } else {
      paths.emplace_back(arg);
    }
  }
  if (paths.empty()) return usage(argv[0]);

  const std::string target = fs::path(argv[0]).filename().string();
  std::snprintf(gCrashFile, sizeof gCrashFile, "replay-crash-%s", target.c_str());
  // The handler runs on a stack of its own, so a stack overflow is reported too.
  static std::vector<char> alternateStack(1 << 16);
  stack_t stack{};
  stack.ss_sp = alternateStack.data();
  stack.ss_size = alternateStack.size();
  ::sigaltstack(&stack, nullptr);
  for (int s : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
    struct sigaction action {};
    action.sa_handler = onCrash;
    action.sa_flags = SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    ::sigaction(s, &action, nullptr);
  }

  std::vector<fs::path> files;
  for (const auto& path : paths) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
      for (const auto& entry : fs::recursive_directory_iterator(path, ec)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
    } else if (fs::is_regular_file(path, ec)) {
      files.push_back(path);
    } else {
      std::fprintf(stderr, "%s: no such file or folder: %s\n", target.c_str(), path.c_str());
      return 2;
    }
  }
  std::sort(files.begin(), files.end());

  std::vector<Input> corpus;
  for (const auto& file : files) {
    corpus.push_back(readFile(file));
    run(corpus.back(), file.string());
  }

  std::vector<Input> dictionary;
  if (!dictionaryPath.empty()) dictionary = readDictionary(dictionaryPath);

  Mutator mutator(corpus, dictionary, seed);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(budgetMs);
  std::uint64_t done = 0;
  for (; done < mutations; ++done) {
    if ((done & 63) == 0 && std::chrono::steady_clock::now() > deadline) break;
    const Input input = mutator.make();
    run(input, "generated input #" + std::to_string(done) + " (seed " + std::to_string(seed) + ")");
  }
  std::printf("%s: %zu corpus files and %llu generated inputs, no faults\n", target.c_str(), files.size(),
              static_cast<unsigned long long>(done));
  return 0;
}
