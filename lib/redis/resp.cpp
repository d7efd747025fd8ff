#include "redis/resp.h"

#include <hiredis/read.h>

#include <charconv>
#include <memory>
#include <new>
#include <string>

#include "redis/url.h"

namespace redis {

namespace {

void appendDecimal(std::string& out, std::size_t value) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;  // 24 characters hold every 64-bit value
  out.append(digits, end);
}

// The reader builds the answer tree as it goes: the root is allocated, every
// element lives in its array's vector, sized when the array's header is read,
// so its address holds while the elements below it are filled in.
Reply* place(const redisReadTask* task, Reply::Type type) {
  Reply* reply;
  if (task->parent) {
    // The parent's obj is the Reply that createArray returned for it, and idx is this element's
    // position in it.
    reply = &static_cast<Reply*>(task->parent->obj)->elements[static_cast<std::size_t>(task->idx)];
  } else {
    // Does not throw: a null result is how hiredis is told that memory ran out.
    reply = new (std::nothrow) Reply;
    if (!reply) return nullptr;
  }
  reply->type = type;
  return reply;
}

void* createString(const redisReadTask* task, char* data, std::size_t size) {
  // Anything that is neither an error nor a status is kept as a string.
  Reply::Type type = task->type == REDIS_REPLY_ERROR    ? Reply::Type::kError
                     : task->type == REDIS_REPLY_STATUS ? Reply::Type::kStatus
                                                        : Reply::Type::kString;
  Reply* reply = place(task, type);
  if (reply) reply->text.assign(data, size);
  return reply;
}

// An array past the limit is refused before anything is sized by its count:
// the reader then fails, and Next says why.
void* createArray(const redisReadTask* task, int elements) {
  if (elements > kMostElements) return nullptr;
  Reply* reply = place(task, Reply::Type::kArray);
  if (reply) reply->elements.resize(static_cast<std::size_t>(elements));
  return reply;
}

void* createInteger(const redisReadTask* task, long long value) {
  Reply* reply = place(task, Reply::Type::kInteger);
  if (reply) reply->integer = value;
  return reply;
}

void* createNil(const redisReadTask* task) { return place(task, Reply::Type::kNil); }

// Called for roots only: the elements go with them.
void freeObject(void* reply) { delete static_cast<Reply*>(reply); }

// The order must match the fields of the hiredis struct. Readers keep a pointer to this table, so
// it has to outlive them.
redisReplyObjectFunctions replyFunctions{createString, createArray, createInteger, createNil,
                                         freeObject};

}  // namespace

// {"SELECT", "2"} becomes *2, $6, SELECT, $1, 2, each followed by CRLF. As lengths are given in
// bytes, an argument may itself hold spaces, line breaks or zero bytes.
void AppendCommand(std::string& out, std::span<const std::string_view> arguments) {
  out += '*';
  appendDecimal(out, arguments.size());
  out += "\r\n";
  for (std::string_view argument : arguments) {
    out += '$';
    appendDecimal(out, argument.size());
    out += "\r\n";
    out.append(argument);
    out += "\r\n";
  }
}

// AUTH goes first, since a server that requires a password refuses SELECT before it. A password
// and database 3 give 2 answers; neither gives 0 and leaves `out` unchanged.
int AppendLogin(std::string& out, const Endpoint& endpoint) {
  int answers = 0;
  if (!endpoint.password.empty()) {
    if (endpoint.user.empty()) {
      AppendCommand(out, {"AUTH", endpoint.password});
    } else {
      AppendCommand(out, {"AUTH", endpoint.user, endpoint.password});
    }
    ++answers;
  }
  if (endpoint.database != 0) {
    // The temporary number string lives until the end of this statement, long enough for the view
    // of it to be copied into `out`.
    AppendCommand(out, {"SELECT", std::to_string(endpoint.database)});
    ++answers;
  }
  return answers;
}

ReplyReader::ReplyReader() : reader_(redisReaderCreateWithFunctions(&replyFunctions)) {
  if (!reader_) throw std::bad_alloc();
}

ReplyReader::~ReplyReader() { redisReaderFree(reader_); }

void ReplyReader::Feed(std::string_view bytes) {
  // hiredis copies the bytes, so the caller may reuse its buffer at once.
  if (redisReaderFeed(reader_, bytes.data(), bytes.size()) != REDIS_OK) throw std::bad_alloc();
}

std::expected<std::optional<Reply>, std::string> ReplyReader::Next() {
  // The bytes of an answer not yet whole, from where the reader stands.
  const std::size_t waiting = reader_->len - reader_->pos;
  void* object = nullptr;
  if (redisReaderGetReply(reader_, &object) != REDIS_OK) {
    if (reader_->err == REDIS_ERR_OOM) {
      return std::unexpected("an answer of more than " + std::to_string(kMostElements) +
                             " elements (or no memory for one)");
    }
    return std::unexpected(std::string("malformed answer: ") + reader_->errstr);
  }
  if (!object) {
    if (waiting > kLongestAnswer) {
      return std::unexpected("an answer longer than " + std::to_string(kLongestAnswer) + " bytes");
    }
    return std::nullopt;
  }
  std::unique_ptr<Reply> reply(static_cast<Reply*>(object));
  return std::optional<Reply>(std::move(*reply));
}

}  // namespace redis
