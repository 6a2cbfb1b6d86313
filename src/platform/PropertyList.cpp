/*
 * Wraps libplist: PropertyListNode holds a raw node pointer and PropertyList owns the root through
 * a unique_ptr whose deleter calls plist_free. Every accessor checks the node type first, so a
 * wrong type or missing node yields nullopt or an empty result. readFile bounds the file size
 * before handing the bytes to parse.
 */
#include "platform/PropertyList.h"

#include <plist/plist.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>

namespace quorvane {

bool PropertyListNode::isDictionary() const { return node_ && plist_get_node_type(node_) == PLIST_DICT; }

bool PropertyListNode::isArray() const { return node_ && plist_get_node_type(node_) == PLIST_ARRAY; }

PropertyListNode PropertyListNode::get(std::string_view key) const {
  if (!isDictionary()) return {};
  // The C API needs a NUL-terminated key, which a string_view does not promise.
  const std::string zeroTerminated(key);
  return PropertyListNode(plist_dict_get_item(node_, zeroTerminated.c_str()));
}

std::vector<std::string> PropertyListNode::keys() const {
  std::vector<std::string> result;
  if (!isDictionary()) return result;
  plist_dict_iter iter = nullptr;
  // The iterator and each returned key are allocated by libplist and released with free; a null
  // key marks the end.
  plist_dict_new_iter(node_, &iter);
  if (!iter) return result;
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(node_, iter, &key, &value);
    if (!key) break;
    result.emplace_back(key);
    std::free(key);
  }
  std::free(iter);
  return result;
}

std::size_t PropertyListNode::arraySize() const { return isArray() ? plist_array_get_size(node_) : 0; }

PropertyListNode PropertyListNode::at(std::size_t index) const {
  // arraySize is 0 for anything not an array, so this one check covers both the type and the
  // range.
  if (index >= arraySize()) return {};
  return PropertyListNode(plist_array_get_item(node_, static_cast<uint32_t>(index)));
}

std::optional<std::string> PropertyListNode::string() const {
  if (!node_ || plist_get_node_type(node_) != PLIST_STRING) return std::nullopt;
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(node_, &length);
  // The length comes back with the pointer, so embedded NULs survive; a null pointer gives an
  // empty string, not nullopt.
  if (!text) return std::string();
  return std::string(text, static_cast<std::size_t>(length));
}

std::optional<std::vector<std::uint8_t>> PropertyListNode::data() const {
  if (!node_ || plist_get_node_type(node_) != PLIST_DATA) return std::nullopt;
  uint64_t length = 0;
  const char* bytes = plist_get_data_ptr(node_, &length);
  // A zero-length data value is an empty vector, distinct from nullopt for a non-data node.
  if (!bytes || length == 0) return std::vector<std::uint8_t>();
  const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes);
  return std::vector<std::uint8_t>(begin, begin + length);
}

std::optional<std::uint64_t> PropertyListNode::unsignedInteger() const {
  if (!node_ || plist_get_node_type(node_) != PLIST_UINT) return std::nullopt;
  uint64_t value = 0;
  plist_get_uint_val(node_, &value);
  return value;
}

std::optional<bool> PropertyListNode::boolean() const {
  if (!node_ || plist_get_node_type(node_) != PLIST_BOOLEAN) return std::nullopt;
  uint8_t value = 0;
  plist_get_bool_val(node_, &value);
  return value != 0;
}

void PropertyList::Free::operator()(void* node) const {
  if (node) plist_free(node);
}

std::optional<PropertyList> PropertyList::parse(std::string_view bytes) {
  // The parser takes a 32-bit length; nothing we read comes near it.
  if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  // A null root is how a parse failure shows; the parser's return code is not used.
  if (!root) return std::nullopt;
  return PropertyList(root);
}

std::optional<PropertyList> PropertyList::readFile(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec) || ec) return std::nullopt;
  const auto size = std::filesystem::file_size(file, ec);
  // Checking the size first keeps an oversized file from being read at all.
  if (ec || size > maxFileSize) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  // The size is checked again because the file may have grown between file_size and the read.
  if (bytes.size() > maxFileSize) return std::nullopt;  // grew while we read it
  return parse(bytes);
}

}  // namespace quorvane
