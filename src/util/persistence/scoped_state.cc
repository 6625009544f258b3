#include "util/persistence/state.h"

#include <exception>

namespace varnel::util::persistence {

std::optional<std::string> ScopedState::GetAccessToken() const { return state_->getValue(scope_, "access_token"); }

void ScopedState::SetAccessToken(std::string_view token) const { state_->setValue(scope_, "access_token", token); }

IndexHandle ScopedState::withIndexUsingKey(std::string key) const {
  IndexHandle handle;
  handle.index = state_->getValue(scope_, key).value_or("");
  handle.update = [scope = scope_, state = state_, key = std::move(key)](std::string_view next, bool is_error) {
    std::string error_key = key + "_error";
    if (is_error) {
      state->setValue(scope, error_key, next);
      return;
    }
    std::exception_ptr set_failure;
    try {
      state->setValue(scope, key, next);
    } catch (...) {
      set_failure = std::current_exception();
    }
    // The stale error form goes even when the index could not be saved: the
    // index is already moved in memory. A failed delete leaves the entry for
    // the next successful save.
    try {
      state->deleteValue(scope, error_key);
    } catch (...) {
    }
    if (set_failure) std::rethrow_exception(set_failure);
  };
  return handle;
}

}  // namespace varnel::util::persistence
