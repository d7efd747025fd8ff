#include "routes/routes_main.h"

#include <algorithm>
#include <charconv>

#include "base/ascii.h"
#include "controllers/post/post.h"
#include "helper/helper_failures.h"
#include "helper/helper_main.h"
#include "web/content/render.h"
#include "web/http/entity_tag.h"
#include "web/http/url.h"

namespace routes {
namespace {

namespace post = controllers::post;

// How a post could be read, for the page and the raw view.
struct readPost {
  enum class State { Found, New, Invalid, Unavailable } state;
  post::SharedPost found;  // when found
  std::string error;       // when invalid or unavailable
};

// Store failures other than a missing post or a refused name go to standard
// error; the pages never show them.
readPost read(web::Context& c, post::PostStore& store, std::string_view name) {
  auto found = store.Retrieve(name);
  if (found) return {readPost::State::Found, std::move(*found), {}};
  switch (found.error().kind) {
    case post::StoreError::Kind::InvalidName:
      return {readPost::State::Invalid, {}, std::move(found.error().message)};
    case post::StoreError::Kind::NotFound:
      return {readPost::State::New, {}, {}};
    case post::StoreError::Kind::ContentTooLong:
    case post::StoreError::Kind::VersionChanged:
    case post::StoreError::Kind::WriteConflict:
    case post::StoreError::Kind::Unavailable:
    case post::StoreError::Kind::NoHistory:
    case post::StoreError::Kind::Forbidden:
    case post::StoreError::Kind::NoClaims:
      break;
  }
  helper::ReportReadFailure(c, found.error().message);
  return {readPost::State::Unavailable, {}, std::move(found.error().message)};
}

std::string_view stateName(readPost::State state) {
  switch (state) {
    case readPost::State::Found:
      return "found";
    case readPost::State::New:
      return "new";
    case readPost::State::Invalid:
      return "invalid";
    case readPost::State::Unavailable:
      return "unavailable";
  }
  return "unavailable";
}

// The pages run only the scripts they load from this service: no inline
// script, no plugin, no other base for relative addresses.
constexpr std::string_view kPageScripts = "script-src 'self'; object-src 'none'; base-uri 'none'";

void homePage(web::Context& c) {
  c.SetHeader("Content-Security-Policy", kPageScripts);
  web::HTML(c, 200, "index.html",
            {{"title", "HomePage"}, {"domain_base", helper::GetDomainBase()}});
}

// How a text locked with a passphrase (an envelope of ciphertext) starts, as the
// page's script tells one (static/editor/lock.js).
constexpr std::string_view kLockedTextStart = "--quillary-lock";

// Every post page answers 200 with the text found, or empty text: a new name
// opens an empty page to write in. "post_state" tells an empty post from a new
// or unreadable one, and "post_version" is the version the editor saves against.
// "post_locked" renders a locked post's editor hidden, so that the browser never
// lays out the envelope: the script shows the passphrase prompt in its place.
void postPage(web::Context& c, post::PostStore& store) {
  std::string name(c.Param("post"));
  readPost shown = read(c, store, name);
  std::string version = shown.found ? post::ETag(shown.found->Content) : std::string();
  // The text is shown from the store's own copy, not copied for the page.
  tmpl::Text content =
      shown.found
          ? tmpl::Text(std::shared_ptr<const std::string>(shown.found, &shown.found->Content))
          : tmpl::Text();
  bool locked = content.View().starts_with(kLockedTextStart);
  // The editor must never start from a copy the browser kept.
  c.SetHeader("Cache-Control", "no-cache");
  c.SetHeader("Content-Security-Policy", kPageScripts);
  web::HTML(c, 200, "page.html",
            {{"title", std::move(name)},
             {"domain_base", helper::GetDomainBase()},
             {"post_content", std::move(content)},
             {"post_state", std::string(stateName(shown.state))},
             {"post_error", shown.state == readPost::State::Invalid ? shown.error : std::string()},
             {"post_version", std::move(version)},
             {"post_locked", locked ? "locked" : ""}});
}

// Whether the query holds the key "download", with or without a value.
bool asksDownload(std::string_view query) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (pair.substr(0, pair.find('=')) == "download") return true;
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
  }
  return false;
}

// Whether a name ends in a file name extension: a dot that does not begin the
// name, followed by ASCII letters and digits only.
bool hasExtension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return false;
  return std::ranges::all_of(name.substr(dot + 1),
                             [](char ch) { return base::IsLetter(ch) || base::IsDigit(ch); });
}

// A Content-Disposition naming the post: a plain "filename" in which quotes,
// backslashes, control characters and bytes outside ASCII become "_", and the
// exact name in "filename*" for clients that read it.
std::string disposition(std::string_view type, std::string_view name) {
  std::string plain;
  for (char ch : name) {
    auto byte = static_cast<unsigned char>(ch);
    plain.push_back(byte < 0x20 || byte >= 0x7f || ch == '"' || ch == '\\' ? '_' : ch);
  }
  return std::string(type) + "; filename=\"" + plain + "\"; filename*=UTF-8''" +
         web::http::EscapePathSegment(name);
}

// The name a download of `version` (0: the current text) is saved under.
std::string downloadName(const std::string& name, std::uint64_t version) {
  std::string suffix = version == 0 ? std::string() : "-v" + std::to_string(version);
  if (!hasExtension(name)) return name + suffix + ".txt";
  std::size_t dot = name.rfind('.');
  return name.substr(0, dot) + suffix + name.substr(dot);
}

// Answers a text with its version: 304 when the client holds that version
// already, else the text, inline or as a download.
void answerText(web::Context& c, const std::string& name, std::string_view content,
                const std::string& version, std::uint64_t number) {
  c.SetHeader("ETag", version);
  c.SetHeader("Cache-Control", "no-cache");
  std::string_view ifNoneMatch = c.Header(web::http::Field::kIfNoneMatch);
  if (c.HasHeader(web::http::Field::kIfNoneMatch) &&
      web::http::EntityTagListMatches(ifNoneMatch, version, true)) {
    return c.SetStatus(304);
  }
  c.SetHeader("Content-Type", "text/plain; charset=utf-8");
  if (asksDownload(c.RawQuery())) {
    // A saved file opens as text only when its name says so.
    c.SetHeader("Content-Disposition", disposition("attachment", downloadName(name, number)));
  } else {
    c.SetHeader("Content-Disposition", disposition("inline", name));
  }
  c.SetHeader("X-Content-Type-Options", "nosniff");
  c.SetHeader("Content-Length", std::to_string(content.size()));
  c.SetStatus(200);
  c.Write(content);
}

// A kept version of the post: 404 for one that is not kept (or a number that
// names none), 503 with the reason when the history cannot be read.
void rawVersion(web::Context& c, post::PostStore& store, const std::string& name,
                std::string_view number) {
  std::uint64_t version = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), version);
  if (ec != std::errc() || end != number.data() + number.size() || version == 0) {
    return c.SetStatus(404);
  }
  auto kept = store.RetrieveVersion(name, version);
  if (!kept) {
    switch (kept.error().kind) {
      case post::StoreError::Kind::NoHistory:
        c.SetHeader("Content-Type", "text/plain; charset=utf-8");
        c.SetStatus(503);
        return c.Write(kept.error().message + "\n");
      case post::StoreError::Kind::Unavailable:
        helper::ReportReadFailure(c, kept.error().message);
        return c.SetStatus(503);
      default:
        return c.SetStatus(404);
    }
  }
  answerText(c, name, (*kept)->Content, (*kept)->ETag, version);
}

// The text alone, for scripts and for reading: 404 with an empty body for a
// name that holds no post, 503 when the store cannot be read. With
// ?version=N, that kept version of the text instead.
void rawPost(web::Context& c, post::PostStore& store) {
  std::string name(c.Param("post"));
  if (auto number = web::http::QueryValue(c.RawQuery(), "version")) {
    return rawVersion(c, store, name, *number);
  }
  readPost shown = read(c, store, name);
  if (shown.state == readPost::State::Unavailable) return c.SetStatus(503);
  if (shown.state != readPost::State::Found) return c.SetStatus(404);

  const std::string& content = shown.found->Content;
  answerText(c, name, content, post::ETag(content), 0);
}

}  // namespace

void HomeRoutes(web::Router& router, post::PostStore& store) {
  auto raw = [&store](web::Context& c) { rawPost(c, store); };
  router.GET("/", homePage);
  router.GET("/:post", [&store](web::Context& c) { postPage(c, store); });
  router.GET("/raw/:post", raw);
  router.HEAD("/raw/:post", raw);
}

}  // namespace routes
