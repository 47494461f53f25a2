// Owning handles for cJSON trees and malloc'd texts.
#pragma once

#include <cjson/cJSON.h>

#include <cstdlib>
#include <memory>

struct cjson_deleter {
  void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using cjson_ptr = std::unique_ptr<cJSON, cjson_deleter>;

struct cfree_deleter {
  void operator()(void* p) const { std::free(p); }
};
using cstr_ptr = std::unique_ptr<char, cfree_deleter>;
