// A statement prepared on the server, and the rows of a query.
//
// A statement stays on the connection it was prepared on and holds it until
// the statement goes; a Statement or Rows that outlives its pool only answers
// with errors.
#pragma once

#include <array>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sqldb/error.h"

namespace sqldb {

namespace detail {
struct StmtCore;
struct RowsState;
}  // namespace detail

class Rows {
 public:
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  // Steps to the next row; false at the end or on an error (see Err()).
  bool Next();
  // The error that ended Next(), if any.
  std::expected<void, Error> Err() const;
  // Reads the current row's columns, in order, into byte strings.
  template <typename... S>
  std::expected<void, Error> Scan(S&... dest) {
    std::array<std::string*, sizeof...(S)> targets{&dest...};
    return scan(targets);
  }
  void Close();

 private:
  friend class Statement;
  explicit Rows(std::unique_ptr<detail::RowsState> state);
  std::expected<void, Error> scan(std::span<std::string* const> dest);

  std::unique_ptr<detail::RowsState> state_;
};

class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();

  // Runs the statement with its "?" parameters bound to the given bytes.
  std::expected<void, Error> Exec(const std::vector<std::string_view>& params);
  std::expected<Rows, Error> Query(const std::vector<std::string_view>& params);

 private:
  friend class Pool;
  explicit Statement(std::shared_ptr<detail::StmtCore> core);

  std::shared_ptr<detail::StmtCore> core_;
};

}  // namespace sqldb
