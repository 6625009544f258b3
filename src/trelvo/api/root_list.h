// The list form of the platform's answers: {"root": [...]}. An endpoint
// that returns one record returns such a list of at most one element.
#pragma once

#include <vector>

#include "util/json/json.h"

namespace varnel::trelvo::api {

template <class T>
struct RootList {
  std::vector<T> root;
};

template <class T>
void from_json(const util::json::Json& j, RootList<T>& list) {
  util::json::ReadMember(j, "root", list.root);
}

}  // namespace varnel::trelvo::api
