#pragma once
// A libmpg123 handle that deletes itself, for the units of src/mp3.

#include <mpg123.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace voq {

struct TMpg123Delete {
  void operator()(mpg123_handle* handle) const noexcept { mpg123_delete(handle); }
};
using TMpg123Handle = std::unique_ptr<mpg123_handle, TMpg123Delete>;

// A new handle; std::runtime_error "<user> could not start: <why>" when the
// library gives none.
inline TMpg123Handle NewMpg123Handle(const std::string& user) {
  int error = MPG123_OK;
  TMpg123Handle handle(mpg123_new(nullptr, &error));
  if (!handle) throw std::runtime_error(user + " could not start: " + mpg123_plain_strerror(error));
  return handle;
}

}  // namespace voq
