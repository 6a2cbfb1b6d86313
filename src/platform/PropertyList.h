#pragma once
// Property lists (binary or XML) read from bytes into a tree that can be
// queried. Everything here is read-only: the records we read are written by
// the operating system, never by us.
//
//   auto plist = PropertyList::parse(bytes);           // nullopt: not a property list
//   if (plist && plist->root().isDictionary())
//     std::optional<std::string> buid = plist->root().get("SystemBUID").string();
//
// Every accessor of a node of another type (or of a missing node) gives
// nullopt, so "a value of the wrong type counts as missing" is the default.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// A non-owning view of one node; valid while its PropertyList lives. A default
// node is "missing": every accessor answers nullopt / false.
class PropertyListNode {
 public:
  PropertyListNode() = default;

  bool exists() const { return node_ != nullptr; }
  explicit operator bool() const { return exists(); }
  bool isDictionary() const;
  bool isArray() const;

  // Dictionary lookup; a missing node when this is not a dictionary or the key is absent.
  PropertyListNode get(std::string_view key) const;
  // Keys of a dictionary in the order the parser holds them; empty otherwise.
  std::vector<std::string> keys() const;
  // Array access; a missing node when out of range or not an array.
  std::size_t arraySize() const;
  PropertyListNode at(std::size_t index) const;

  std::optional<std::string> string() const;          // a text value (UTF-8)
  std::optional<std::vector<std::uint8_t>> data() const;  // a data value
  std::optional<std::uint64_t> unsignedInteger() const;  // an integer value (raw 64 bits)
  std::optional<bool> boolean() const;

 private:
  friend class PropertyList;
  explicit PropertyListNode(void* node) : node_(node) {}
  void* node_ = nullptr;
};

// An owned, parsed property list.
class PropertyList {
 public:
  // Files larger than this are not read: every record we read is a few KB, and
  // an unbounded read of a file we do not own is not worth the risk.
  static constexpr std::uintmax_t maxFileSize = 4u * 1024 * 1024;

  // Parses binary or XML; nullopt for anything that is not a property list.
  static std::optional<PropertyList> parse(std::string_view bytes);
  // Reads and parses a file; nullopt when it cannot be read (missing, no
  // permission, a directory, larger than maxFileSize) or parsed.
  static std::optional<PropertyList> readFile(const std::filesystem::path& file);

  PropertyListNode root() const { return PropertyListNode(root_.get()); }

 private:
  struct Free {
    void operator()(void* node) const;
  };
  explicit PropertyList(void* root) : root_(root) {}
  std::unique_ptr<void, Free> root_;
};

}  // namespace quorvane
