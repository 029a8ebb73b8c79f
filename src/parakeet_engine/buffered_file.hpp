#pragma once
// A file written through a large buffer of our own: the download's pieces
// reach the disk only when the buffer fills and when the file is flushed.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/base/unique_fd.hpp"

namespace pelko::parakeet_engine {

class BufferedFile {
 public:
  enum class Mode {
    Append,    // an existing file, written on at its end; never created
    Truncate,  // created, or emptied when it exists
  };

  // Errors carry the system's error text as their message.
  static Result<BufferedFile> open(const std::filesystem::path& path, Mode mode, std::size_t buffer_bytes);

  Status write(std::string_view bytes);
  // Writes the buffer out and asks the system to put the data on the disk.
  Status flush();

 private:
  BufferedFile(UniqueFd fd, std::size_t buffer_bytes) : fd_(std::move(fd)), capacity_(buffer_bytes) {}
  Status write_out();

  UniqueFd fd_;
  std::size_t capacity_;
  std::vector<char> buffer_;
};

}  // namespace pelko::parakeet_engine
