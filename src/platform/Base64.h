#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// Standard Base64 (with "+" and "/", padded with "=", no line breaks).
std::string base64Encode(std::span<const std::uint8_t> bytes);
// Strict decoding: only the standard alphabet, a length that is a multiple of
// 4, at most two "=" and only at the end, and no stray bits in the last
// character. nullopt for anything else.
std::optional<std::vector<std::uint8_t>> base64DecodeStrict(std::string_view text);

}  // namespace quorvane
