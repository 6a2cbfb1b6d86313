// Property lists, binary or XML, as the pairing records on disk hold them.
// The records are written by the system, but they are files we do not own:
// any bytes must give a tree or nothing, and every accessor of every node
// must answer without harm.
#include <string>

#include "FuzzSupport.h"
#include "platform/PropertyList.h"

using namespace quorvane;

namespace {

struct Walk {
  std::size_t nodes = 0;
  static constexpr std::size_t maxNodes = 20000;
  static constexpr int maxDepth = 200;
};

void visit(const PropertyListNode& node, int depth, Walk& walk) {
  if (++walk.nodes > Walk::maxNodes || depth > Walk::maxDepth) return;
  FUZZ_CHECK(node.exists());
  // A value has one type: at most one reader answers.
  const int kinds = node.isDictionary() + node.isArray() + node.string().has_value() + node.data().has_value() +
                    node.unsignedInteger().has_value() + node.boolean().has_value();
  FUZZ_CHECK(kinds <= 1);

  if (node.isDictionary()) {
    FUZZ_CHECK(node.arraySize() == 0 && !node.at(0).exists());
    for (const auto& key : node.keys()) {
      const auto child = node.get(key);
      // A key with a NUL in it cannot be looked up by its C string; every other one must be found.
      if (key.find('\0') == std::string::npos) FUZZ_CHECK(child.exists());
      if (child.exists()) visit(child, depth + 1, walk);
    }
    FUZZ_CHECK(!node.get("\x01no such key\x02").exists());
  } else if (node.isArray()) {
    FUZZ_CHECK(node.keys().empty() && !node.get("a").exists());
    const auto size = node.arraySize();
    FUZZ_CHECK(!node.at(size).exists());
    for (std::size_t i = 0; i < size; ++i) visit(node.at(i), depth + 1, walk);
  } else {
    FUZZ_CHECK(node.keys().empty() && node.arraySize() == 0);
    FUZZ_CHECK(!node.get("a").exists() && !node.at(0).exists());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto plist = PropertyList::parse(bytes);
  if (!plist) return 0;
  FUZZ_CHECK(plist->root().exists());
  Walk walk;
  visit(plist->root(), 0, walk);

  // The lookups the pairing code makes, on whatever root there is.
  const auto root = plist->root();
  (void)root.get("SystemBUID").string();
  (void)root.get("identifier").string();
  (void)root.get("altIRK").data();
  return 0;
}
