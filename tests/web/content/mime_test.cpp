/*
 * Checks the two ways to find a content type: by file extension, where letter case does not matter
 * and an unknown extension gives an empty string, and by looking at the first bytes, where some
 * type is returned even for empty data.
 */
#include "web/content/mime.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {
namespace {

TEST(Mime, ExtensionTableAndSniffer) {
  EXPECT_EQ(ContentTypeByExtension("html"), "text/html; charset=utf-8");
  EXPECT_EQ(ContentTypeByExtension("JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(ContentTypeByExtension("woff2"), "font/woff2");
  EXPECT_EQ(ContentTypeByExtension("unknown"), "");
  EXPECT_EQ(ContentTypeByExtension(""), "");

  using namespace std::string_view_literals;
  // The sv suffix keeps zero bytes inside a literal, which would otherwise end it. "<a href=x>" is
  // HTML but "<ab>" is plain text, because a tag name must be followed by something that ends it.
  // An escape byte may occur in text; the byte 01 makes the data binary.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"<html><body>", "text/html; charset=utf-8"},
      {"\n\t <!-- note -->", "text/html; charset=utf-8"},
      {"<a href=x>", "text/html; charset=utf-8"},
      {"<ab>", "text/plain; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"GIF89a\x01\0", "image/gif"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"RIFF\0\0\0\0WEBPVP8 "sv, "image/webp"},
      {"PK\x03\x04", "application/zip"},
      {"\x1F\x8B\x08\0"sv, "application/gzip"},
      {"\0\0\0\x14"
       "ftypisom\0\0\0\0mp41"sv,
       "video/mp4"},
      {"\x1A\x45\xDF\xA3\x42\x82\x84webm", "video/webm"},
      {"OggS\0\x02"sv, "application/ogg"},
      {"", "text/plain; charset=utf-8"},
      {"plain words\r\n\x1B[0m", "text/plain; charset=utf-8"},
      {"text with a \x01 byte", "application/octet-stream"},
  };
  for (const auto& [data, type] : cases) {
    SCOPED_TRACE(std::string(data));
    EXPECT_EQ(SniffContentType(data), type);
  }
  // Only the first 512 bytes count.
  EXPECT_EQ(SniffContentType(std::string(512, 'a') + '\0'), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace web
