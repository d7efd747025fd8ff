/*
 * Finds a content type in two independent ways: by looking up an extension in a sorted table, or
 * by matching a file's first bytes against known signatures. The lookup lowercases its key and
 * does a binary search. The sniffer runs its tests in a fixed order and returns at the first
 * match: HTML and XML after leading blanks, then signatures counted from the very start, then a
 * scan for binary bytes that chooses between plain text and octet-stream. The views returned point
 * at string literals, so they do not expire.
 */
#include "web/content/mime.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "base/ascii.h"

namespace web {
namespace {

struct ExtensionType {
  std::string_view extension;
  std::string_view type;
};

// Sorted by extension for binary search.
constexpr std::array kExtensionTypes = std::to_array<ExtensionType>({
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"apng", "image/apng"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"css", "text/css; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"eot", "application/vnd.ms-fontobject"},
    {"flac", "audio/flac"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"htm", "text/html; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"jsonld", "application/ld+json"},
    {"m4a", "audio/mp4"},
    {"map", "application/json"},
    {"md", "text/markdown; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"opus", "audio/ogg"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"rss", "application/rss+xml"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain; charset=utf-8"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xml", "text/xml; charset=utf-8"},
    {"zip", "application/zip"},
});

// lower_bound needs this order, so an entry inserted out of place stops the build. Extensions must
// also be in lower case, since the lookup lowercases its argument.
static_assert(std::ranges::is_sorted(kExtensionTypes, {}, &ExtensionType::extension));

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";

bool startsWith(std::string_view data, std::string_view prefix) { return data.starts_with(prefix); }

bool isWhitespace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// A tag that starts a document as HTML when a blank or ">" follows it.
bool looksLikeHtml(std::string_view data) {
  static constexpr std::array<std::string_view, 17> kTags = {"<!DOCTYPE HTML",
                                                             "<HTML",
                                                             "<HEAD",
                                                             "<SCRIPT",
                                                             "<IFRAME",
                                                             "<H1",
                                                             "<DIV",
                                                             "<FONT",
                                                             "<TABLE",
                                                             "<A",
                                                             "<STYLE",
                                                             "<TITLE",
                                                             "<B",
                                                             "<BODY",
                                                             "<BR",
                                                             "<P",
                                                             "<!--"};
  for (std::string_view tag : kTags) {
    // The byte that follows separates a tag from a longer one: "<body>" fails "<B" because an "o"
    // comes next, then matches "<BODY". A tag that ends the data does not count.
    if (base::StartsWithIgnoreCase(data, tag) && data.size() > tag.size() &&
        (data[tag.size()] == ' ' || data[tag.size()] == '>')) {
      return true;
    }
  }
  return false;
}

// The caller must make sure that four bytes exist from `at` on. Each byte goes through unsigned
// char so that values from 0x80 up do not sign-extend.
std::uint32_t bigEndian32(std::string_view data, std::size_t at) {
  auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + i]));
  };
  return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

// An ISO base media file whose major or a compatible brand is an MP4 one.
bool looksLikeMp4(std::string_view data) {
  if (data.size() < 12) return false;
  std::uint32_t boxSize = bigEndian32(data, 0);
  // The whole box must lie within the data given, which the caller has cut to 512 bytes.
  if (boxSize < 12 || boxSize > data.size() || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  auto isMp4Brand = [&](std::size_t at) { return data.substr(at, 3) == "mp4"; };
  if (isMp4Brand(8)) return true;
  // Bytes 12 to 15 hold the minor version, not a brand, so they are skipped. A box of 24 bytes has
  // compatible brands at 16 and 20.
  for (std::size_t at = 16; at + 4 <= boxSize; at += 4) {
    if (isMp4Brand(at)) return true;
  }
  return false;
}

bool isBinaryByte(unsigned char c) {
  // Tab, line feed, form feed, carriage return and escape (0x1B) pass as text, as do bytes from
  // 0x20 up, so UTF-8 is not taken for binary.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string_view ContentTypeByExtension(std::string_view extension) {
  std::string key = base::ToLower(extension);
  auto it = std::ranges::lower_bound(kExtensionTypes, std::string_view(key), {},
                                     &ExtensionType::extension);
  // lower_bound gives the first entry not below the key: "jp" lands on "jpeg", so equality has to
  // be checked.
  if (it == kExtensionTypes.end() || it->extension != key) return {};
  return it->type;
}

std::string_view SniffContentType(std::string_view head) {
  std::string_view data = head.substr(0, std::min<std::size_t>(head.size(), 512));

  std::string_view trimmed = data;
  while (!trimmed.empty() && isWhitespace(trimmed.front())) trimmed.remove_prefix(1);
  if (looksLikeHtml(trimmed)) return kHtml;
  if (startsWith(trimmed, "<?xml")) return "text/xml; charset=utf-8";

  if (startsWith(data, "%PDF-")) return "application/pdf";
  if (startsWith(data, "%!PS-Adobe-")) return "application/postscript";
  // Byte order marks are tested before the binary scan, where the zero bytes common in UTF-16
  // would give octet-stream.
  if (startsWith(data, "\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (startsWith(data, "\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (startsWith(data, "\xEF\xBB\xBF")) return kText;

  if (startsWith(data, "GIF87a") || startsWith(data, "GIF89a")) return "image/gif";
  if (startsWith(data, "\x89PNG\r\n\x1A\n")) return "image/png";
  if (startsWith(data, "\xFF\xD8\xFF")) return "image/jpeg";
  // The length is given because the literal starts with a NUL; without it the prefix would be
  // empty and match everything.
  if (startsWith(data, std::string_view("\0\0\1\0", 4))) return "image/x-icon";
  // Bytes 4 to 7 are the RIFF size field and are not compared. The length test comes first because
  // substr throws when its start lies past the end.
  if (data.size() >= 14 && startsWith(data, "RIFF") && data.substr(8, 6) == "WEBPVP") {
    return "image/webp";
  }
  if (data.size() >= 12 && startsWith(data, "RIFF") && data.substr(8, 4) == "WAVE") {
    return "audio/wav";
  }

  if (startsWith(data, std::string_view("OggS\0", 5))) return "application/ogg";
  if (looksLikeMp4(data)) return "video/mp4";
  if (startsWith(data, "\x1A\x45\xDF\xA3")) {
    return data.find("webm") != std::string_view::npos ? "video/webm" : "application/octet-stream";
  }

  if (startsWith(data, "wOFF")) return "font/woff";
  if (startsWith(data, "wOF2")) return "font/woff2";
  if (startsWith(data, "PK\x03\x04")) return "application/zip";
  if (startsWith(data, "\x1F\x8B\x08")) return "application/gzip";
  if (startsWith(data, std::string_view("\0asm", 4))) return "application/wasm";

  // Empty input gets as far as this and comes out as plain text.
  for (unsigned char c : data) {
    if (isBinaryByte(c)) return "application/octet-stream";
  }
  return kText;
}

}  // namespace web
