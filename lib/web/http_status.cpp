/*
 * Supplies the fixed phrases and the date text of HTTP responses. StatusText() is a plain lookup,
 * and FormatHttpDate() turns Unix seconds into UTC text. CurrentHttpDate() puts a one-entry cache
 * in front of FormatHttpDate(), held per thread and so used without a lock.
 */
#include "web/http_status.h"

#include <chrono>
#include <ctime>

namespace web {

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

std::string FormatHttpDate(long long unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  // UTC is required here because the format below writes "GMT" as fixed text; 0 gives "Thu, 01 Jan
  // 1970 00:00:00 GMT".
  gmtime_r(&t, &tm);
  char text[40];
  // With a four-digit year the text takes 29 characters, well within the buffer. The day and month
  // names follow the C locale of the process.
  std::size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(text, n);
}

std::string_view CurrentHttpDate() {
  thread_local long long cachedSecond = -1;
  thread_local std::string cached;
  long long now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // Tested for inequality, so a clock set back also renews the text.
  if (now != cachedSecond) {
    cachedSecond = now;
    cached = FormatHttpDate(now);
  }
  // The view points into this thread's cache: use or copy it before the thread calls again, since
  // a new second overwrites it.
  return cached;
}

}  // namespace web
