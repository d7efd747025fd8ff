/*
 * Holds the API's error body and writes it as a JSON object with lowercase keys.
 */
#pragma once

#include <string>

#include "web/content/json.h"

namespace types {

// The error body of the API.
struct QuillaryError {
  std::string Error;
  // Sent unless the creator sets it: {.Error = "x"} keeps this text.
  std::string Message = "There has been an error processing your request";
};

inline void WriteJson(web::JsonWriter& w, const QuillaryError& error) {
  w.BeginObject();
  w.Key("error");
  w.String(error.Error);
  w.Key("message");
  w.String(error.Message);
  w.EndObject();
}

}  // namespace types
