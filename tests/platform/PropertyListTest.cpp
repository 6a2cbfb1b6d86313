/*
 * Tests PropertyList, a read-only view over libplist documents. One record is built and encoded
 * with libplist both as binary and as XML, then parsed back and read through typed accessors.
 * These accessors yield nothing for a missing key or for a value of another type, and lookups keep
 * going through absent nodes. Malformed or truncated input must fail to parse, and readFile must
 * refuse missing paths, directories and files over maxFileSize.
 */
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/PropertyList.h"
#include "support/TestSupport.h"

using namespace quorvane;

namespace {

// A record with one value of each kind we read, and a nested dictionary and array.
plist_t makeRecord() {
  // The caller owns the returned dictionary and frees it with plist_free. set_item and append_item
  // hand each child node to its parent, so only the root is freed.
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "text", plist_new_string("Ann\xE2\x80\x99s iPhone"));
  const char bytes[] = {0, 1, 2, static_cast<char>(0xFF)};
  plist_dict_set_item(dict, "data", plist_new_data(bytes, sizeof bytes));
  plist_dict_set_item(dict, "number", plist_new_uint(49152));
  plist_dict_set_item(dict, "flag", plist_new_bool(1));
  plist_t inner = plist_new_dict();
  plist_dict_set_item(inner, "udid", plist_new_string("UDID-1"));
  plist_dict_set_item(dict, "inner", inner);
  plist_t array = plist_new_array();
  plist_array_append_item(array, plist_new_string("first"));
  plist_array_append_item(array, plist_new_uint(2));
  plist_dict_set_item(dict, "list", array);
  return dict;
}

// libplist allocates the output buffer; it is copied into the string using the explicit length,
// which keeps any zero bytes, and then freed.
std::string encode(plist_t node, bool binary) {
  char* out = nullptr;
  uint32_t length = 0;
  if (binary) {
    plist_to_bin(node, &out, &length);
  } else {
    plist_to_xml(node, &out, &length);
  }
  std::string encoded(out, length);
  std::free(out);
  return encoded;
}

}  // namespace

TEST(PropertyList, ReadsBinaryAndXmlAlike) {
  plist_t record = makeRecord();
  // Both encodings of the same record must read back identically through the same accessors.
  for (const bool binary : {true, false}) {
    const auto plist = PropertyList::parse(encode(record, binary));
    ASSERT_TRUE(plist.has_value()) << binary;
    const auto root = plist->root();
    ASSERT_TRUE(root.isDictionary());
    EXPECT_EQ(root.get("text").string(), "Ann\xE2\x80\x99s iPhone");
    EXPECT_EQ(root.get("data").data(), (std::vector<std::uint8_t>{0, 1, 2, 0xFF}));
    EXPECT_EQ(root.get("number").unsignedInteger(), 49152u);
    EXPECT_EQ(root.get("flag").boolean(), true);
    EXPECT_EQ(root.get("inner").get("udid").string(), "UDID-1");
    EXPECT_EQ(root.get("list").arraySize(), 2u);
    EXPECT_EQ(root.get("list").at(0).string(), "first");
    // Index 2 is past the end of the two-element array and reads as not existing rather than
    // failing.
    EXPECT_FALSE(root.get("list").at(2).exists());
    // The six top-level keys are text, data, number, flag, inner and list.
    EXPECT_EQ(root.keys().size(), 6u);

    // A value of another type, or a missing one, reads as absent.
    EXPECT_FALSE(root.get("data").string().has_value());
    EXPECT_FALSE(root.get("text").data().has_value());
    EXPECT_FALSE(root.get("text").unsignedInteger().has_value());
    EXPECT_FALSE(root.get("missing").string().has_value());
    EXPECT_FALSE(root.get("text").get("x").exists());
    // Lookups chain through absent nodes, so a missing level ends as an absent value instead of an
    // error.
    EXPECT_FALSE(root.get("missing").get("deeper").string().has_value());
  }
  plist_free(record);
}

TEST(PropertyList, AnythingElseIsNotAPropertyList) {
  plist_t record = makeRecord();
  const std::string binary = encode(record, true);
  const std::string xml = encode(record, false);
  plist_free(record);
  // The cases are empty input, text and raw bytes that are no plist, halves of both valid
  // encodings, and a binary header followed by junk.
  const std::vector<std::string> bad = {
      "",
      "plain text",
      std::string("\x00\x01\x02", 3),
      binary.substr(0, binary.size() / 2),
      xml.substr(0, xml.size() / 2),
      "bplist00" + std::string(40, '\xFF'),
  };
  for (const auto& bytes : bad) {
    EXPECT_FALSE(PropertyList::parse(bytes).has_value()) << bytes.size();
  }
}

TEST(PropertyList, FileReadingRefusesWhatIsNotASmallRegularFile) {
  test::TempDir dir;
  plist_t record = makeRecord();
  test::writeFile(dir / "good.plist", encode(record, true));
  plist_free(record);
  EXPECT_TRUE(PropertyList::readFile(dir / "good.plist").has_value());
  EXPECT_FALSE(PropertyList::readFile(dir / "missing.plist").has_value());
  std::filesystem::create_directories(dir / "folder.plist");
  EXPECT_FALSE(PropertyList::readFile(dir / "folder.plist").has_value());

  // A valid document padded past the size limit is not read at all.
  std::string big = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>k</key><string>";
  // The string payload alone is maxFileSize bytes, so the XML around it puts the file over the
  // limit.
  big += std::string(PropertyList::maxFileSize, 'a');
  big += "</string></dict></plist>";
  test::writeFile(dir / "big.plist", big);
  EXPECT_FALSE(PropertyList::readFile(dir / "big.plist").has_value());
}
