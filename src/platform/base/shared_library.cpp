#include "platform/base/shared_library.hpp"

#include <dlfcn.h>

namespace pelko {

Status SharedLibrary::load() {
  std::call_once(once_, [this] {
    // Local: the library's symbols serve only the lookups made through this
    // object, and cannot take the place of another library's.
    handle_ = ::dlopen(soname_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* why = ::dlerror();
      load_error_ = why != nullptr ? why : "unknown error";
    }
  });
  if (handle_ == nullptr) {
    return failf(ErrorKind::Unavailable, "the library {} cannot be loaded: {}", soname_, load_error_);
  }
  return {};
}

Result<void*> SharedLibrary::symbol(const char* name) {
  if (auto loaded = load(); !loaded) return std::unexpected(std::move(loaded.error()));
  ::dlerror();
  void* address = ::dlsym(handle_, name);
  if (address == nullptr) {
    const char* why = ::dlerror();
    return failf(ErrorKind::Unavailable, "the library {} has no {}: {}", soname_, name,
                 why != nullptr ? why : "the symbol is null");
  }
  return address;
}

}  // namespace pelko
