#pragma once
// The message of the exception of type TError that a call throws, for the
// tables of refused cases.

#include <string>

namespace voq::test {

// "<nothing thrown>" when the call returns; other exceptions pass through.
template <class TError, class TCall>
std::string ThrownMessage(TCall&& call) {
  try {
    call();
  } catch (const TError& error) {
    return error.what();
  }
  return "<nothing thrown>";
}

}  // namespace voq::test
