#include "frontend/SongFileName.h"

#include <algorithm>
#include <optional>

namespace voq {

namespace {

// The characters of text when it is valid UTF-8: no stray continuation
// byte, no sequence cut short, no overlong form, no surrogate, nothing above
// U+10FFFF.
std::optional<std::u32string> DecodeUtf8(std::string_view text) {
  std::u32string characters;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t character = 0;
    char32_t smallest = 0;
    if (lead < 0x80) {
      length = 1;
      character = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      character = lead & 0x1FU;
      smallest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      character = lead & 0x0FU;
      smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      character = lead & 0x07U;
      smallest = 0x10000;
    } else {
      return std::nullopt;
    }
    if (text.size() - i < length) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0U) != 0x80U) return std::nullopt;
      character = character << 6 | (next & 0x3FU);
    }
    if (character < smallest || character > 0x10FFFF || (character >= 0xD800 && character <= 0xDFFF)) {
      return std::nullopt;
    }
    characters.push_back(character);
    i += length;
  }
  return characters;
}

void AppendUtf8(std::string& text, char32_t character) {
  const auto byte = [&](char32_t value) { text.push_back(static_cast<char>(value)); };
  if (character < 0x80) {
    byte(character);
  } else if (character < 0x800) {
    byte(0xC0 | character >> 6);
    byte(0x80 | (character & 0x3F));
  } else if (character < 0x10000) {
    byte(0xE0 | character >> 12);
    byte(0x80 | (character >> 6 & 0x3F));
    byte(0x80 | (character & 0x3F));
  } else {
    byte(0xF0 | character >> 18);
    byte(0x80 | (character >> 12 & 0x3F));
    byte(0x80 | (character >> 6 & 0x3F));
    byte(0x80 | (character & 0x3F));
  }
}

bool IsControl(char32_t character) { return character < 0x20 || (character >= 0x7F && character <= 0x9F); }

bool IsLetterOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Where the extension of name begins (its final "." and one to four letters
// or digits, not the whole name); the name's end when it has none.
std::size_t ExtensionStart(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0 && name.size() - dot >= 2 && name.size() - dot <= 5 &&
      std::ranges::all_of(name.substr(dot + 1), IsLetterOrDigit)) {
    return dot;
  }
  return name.size();
}

// Every song on the player is MPEG audio.
constexpr std::string_view SongExtension = ".mp3";

// The characters of a stored name: its UTF-8 when valid, else each byte one
// Latin-1 character.
std::u32string NameCharacters(std::string_view stored) {
  if (std::optional<std::u32string> decoded = DecodeUtf8(stored)) return std::move(*decoded);
  std::u32string characters;
  for (const char byte : stored) characters.push_back(static_cast<unsigned char>(byte));
  return characters;
}

}  // namespace

std::string NameText(std::string_view stored) {
  std::string text;
  for (const char32_t character : NameCharacters(stored)) AppendUtf8(text, character);
  return text;
}

std::string SongFileName(std::string_view stored, std::int32_t slot) {
  const std::u32string characters = NameCharacters(stored);
  std::string name;
  for (const char32_t character : characters) {
    AppendUtf8(name, character == U'/' || IsControl(character) ? U'_' : character);
  }
  if (name.empty() || name == "." || name == "..") return "slot " + std::to_string(slot) + std::string(SongExtension);
  // A name the player cut at its 16 bytes has lost its extension.
  if (ExtensionStart(name) == name.size()) name.append(SongExtension);
  return name;
}

std::string NameWithSlot(std::string_view name, std::int32_t slot, int count) {
  const std::size_t stem = ExtensionStart(name);
  std::string tagged(name.substr(0, stem));
  tagged.append(" (slot ").append(std::to_string(slot));
  if (count > 1) tagged.append(", ").append(std::to_string(count));
  tagged.append(")").append(name.substr(stem));
  return tagged;
}

std::string NameWithMark(std::string_view name, std::string_view mark) {
  const std::size_t stem = ExtensionStart(name);
  std::string marked(name.substr(0, stem));
  marked.append(".").append(mark).append(name.substr(stem));
  return marked;
}

}  // namespace voq
