// What a call that can fail gives back: its value, or the reason it could
// not be had. The caller decides what a failure means.
#pragma once

#include <string>

namespace dorvane {

// `error` is empty exactly when the call succeeded; `value` is meaningful
// only then.
template <class T>
struct Result {
  T value{};
  std::string error;
  bool ok() const { return error.empty(); }
};

struct Status {
  std::string error;
  bool ok() const { return error.empty(); }
};

}  // namespace dorvane
