// The user defaults file, which holds every stored setting and the device
// list. It is a file in the user's home that people edit by hand and older
// releases wrote: whatever it holds, the store opens, an unreadable file is
// kept aside byte for byte, and a later write keeps every value it read.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "FuzzSupport.h"
#include "platform/UserDefaults.h"

using namespace quorvane;
namespace fs = std::filesystem;

namespace {

const fs::path& folder() {
  static const fs::path made = fuzz::scratchFolder("defaults");
  return made;
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Reading {
  bool has = false;
  std::optional<std::string> text;
  std::optional<bool> flag;
  std::optional<double> number;
  std::optional<std::vector<std::string>> list;
  std::optional<Bytes> data;
  bool operator==(const Reading&) const = default;
};

std::size_t nestingDepth(const nlohmann::json& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&root, 1}};
  while (!pending.empty()) {
    const auto [value, depth] = pending.back();
    pending.pop_back();
    if (!value->is_structured()) continue;
    deepest = std::max(deepest, depth);
    for (const auto& child : *value) pending.emplace_back(&child, depth + 1);
  }
  return deepest;
}

Reading read(const UserDefaults& store, const std::string& key) {
  return {store.has(key), store.string(key), store.boolean(key), store.number(key), store.stringList(key),
          store.data(key)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& dir = folder();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) fs::remove(entry.path(), ec);
  const fs::path file = dir / "defaults.json";
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(file, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  std::shared_ptr<UserDefaults> store;
  try {
    store = UserDefaults::makeFile(file);
  } catch (...) {
    FUZZ_CHECK(!"opening the store never throws");
  }

  const auto json = nlohmann::json::parse(bytes, nullptr, false);
  if (!json.is_object() || nestingDepth(json) > UserDefaults::maxNestingDepth) {
    // Not a store: kept aside unchanged, so the next write cannot lose it.
    FUZZ_CHECK(!fs::exists(file));
    FUZZ_CHECK(readAll(dir / "defaults.json.unreadable") == bytes);
    return 0;
  }

  std::vector<std::string> keys;
  std::vector<Reading> before;
  for (const auto& [key, value] : json.items()) {
    if (keys.size() == 64) break;
    const auto reading = read(*store, key);
    FUZZ_CHECK(reading.has == !value.is_null());
    FUZZ_CHECK(reading.text.has_value() == value.is_string());
    FUZZ_CHECK(reading.number.has_value() == value.is_number());
    if (reading.data) {
      // Whatever decodes is stored again as the same bytes.
      auto memory = UserDefaults::makeInMemory();
      memory->setData("k", *reading.data);
      FUZZ_CHECK(memory->data("k") == reading.data);
    }
    keys.push_back(key);
    before.push_back(reading);
  }

  // A write of one value keeps every other value the file held.
  store->setBool("fuzz.written", true);
  FUZZ_CHECK(store->lastWriteSucceeded());
  const auto reopened = UserDefaults::makeFile(file);
  FUZZ_CHECK(reopened->boolean("fuzz.written") == true);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == "fuzz.written") continue;
    FUZZ_CHECK(read(*reopened, keys[i]) == before[i]);
  }
  return 0;
}
