#pragma once
// A shared library the program opens when it first needs it rather than at
// start-up: the window shows without the dynamic loader mapping and relocating
// libraries (and their own dependencies) that a run may never use, such as the
// HTTP client or the speech runtime.

#include <mutex>
#include <string>
#include <vector>

#include "platform/base/result.hpp"

namespace pelko {

class SharedLibrary {
 public:
  // Nothing is loaded yet. `soname` is looked up as the dynamic loader looks
  // up a library the program names (LD_LIBRARY_PATH, the program's run path,
  // the system's folders).
  explicit SharedLibrary(std::string soname) : soname_(std::move(soname)) {}
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // The address of `name` in the library, loading it first.
  Result<void*> symbol(const char* name);

  // Points `into` at the library's function `name`; the function's type is
  // the caller's declaration of it (the library's own header).
  template <class F>
  Status bind(F*& into, const char* name) {
    auto address = symbol(name);
    if (!address) return std::unexpected(std::move(address.error()));
    into = reinterpret_cast<F*>(*address);
    return {};
  }

 private:
  // Loads the library once (later calls give the first outcome again); it
  // stays loaded until the process ends.
  Status load();

  std::string soname_;
  std::once_flag once_;
  void* handle_ = nullptr;
  std::string load_error_;
};

// A table of a library's functions, filled once per process from the library
// `soname` by `bind(library, table)`, which binds each member and gives the
// outcomes (every later call gives the first outcome again; the first failure
// is the error). There is one table for each table type and binder.
//   Result<const Libfoo*> libfoo() {
//     return function_table<Libfoo>("libfoo.so.1", [](SharedLibrary& lib, Libfoo& t) {
//       return std::vector<Status>{lib.bind(t.open, "foo_open"), lib.bind(t.close, "foo_close")};
//     });
//   }
template <class Table, class Bind>
Result<const Table*> function_table(const char* soname, Bind bind) {
  static SharedLibrary library(soname);
  static const Result<Table> table = [&]() -> Result<Table> {
    Table t;
    for (auto& bound : bind(library, t)) {
      if (!bound) return std::unexpected(std::move(bound.error()));
    }
    return t;
  }();
  if (!table) return std::unexpected(table.error());
  return &*table;
}

}  // namespace pelko
