#pragma once

#include <string_view>

namespace web::http {

// The reason phrase of a status code ("Not Found" for 404); empty when unknown.
std::string_view StatusText(int status);

}  // namespace web::http
