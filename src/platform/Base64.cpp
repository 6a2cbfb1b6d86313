/*
 * Encodes bytes to standard Base64 with "=" padding and decodes it back strictly. Encoding packs
 * each three bytes into a 24-bit number, emits four 6-bit letters, and pads a one- or two-byte
 * tail. Decoding needs a length that is a multiple of four and accepts "=" only in the last one or
 * two places. It refuses any other character and any nonzero bits hidden under the padding.
 */
#include "platform/Base64.h"

namespace quorvane {

namespace {
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns -1 for any character outside the alphabet, "=" included, so "=" passes only in counted
// padding places.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64Encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Four letters for each started group of three bytes: 4 bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // For example, "Man" is 0x4D616E, which splits into 19, 22, 5, 46 and gives "TWFu".
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out.push_back(kBase64Alphabet[(n >> 18) & 63]);
    out.push_back(kBase64Alphabet[(n >> 12) & 63]);
    out.push_back(kBase64Alphabet[(n >> 6) & 63]);
    out.push_back(kBase64Alphabet[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // One leftover byte fills 8 of 12 bits and gives two letters and "==", so "M" gives "TQ==". Two
  // leftover bytes give three letters and "=", so "Ma" gives "TWE=".
  if (rest == 1) {
    const std::uint32_t n = bytes[i] << 16;
    out.push_back(kBase64Alphabet[(n >> 18) & 63]);
    out.push_back(kBase64Alphabet[(n >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out.push_back(kBase64Alphabet[(n >> 18) & 63]);
    out.push_back(kBase64Alphabet[(n >> 12) & 63]);
    out.push_back(kBase64Alphabet[(n >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64DecodeStrict(std::string_view text) {
  // Empty text passes and decodes to no bytes; "abc" fails on length.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  // Only the last two characters are counted as padding.
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool lastGroup = i + 4 == text.size();
    int v[4];
    for (int k = 0; k < 4; ++k) {
      // Padded places read as 0, so they add no bits.
      const bool padded = lastGroup && k >= 4 - static_cast<int>(padding);
      v[k] = padded ? 0 : base64Value(text[i + k]);
      if (v[k] < 0) return std::nullopt;
    }
    const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (lastGroup && padding == 2) {
      // With "==", only 12 bits carry data and their low 4 must be zero: "TQ==" decodes, while
      // "TR==" is refused.
      if ((n & 0xFFFF) != 0) return std::nullopt;  // stray bits
      break;
    }
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (lastGroup && padding == 1) {
      // With one "=", 18 bits carry data and their low 2 must be zero.
      if ((n & 0xFF) != 0) return std::nullopt;
      break;
    }
    out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

}  // namespace quorvane
