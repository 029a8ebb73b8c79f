/*
 * Collects written bytes in memory and passes them to the file descriptor when the buffer is full.
 * Writing has to end with flush(), because nothing else here sends out a partly filled buffer.
 */
#include "parakeet_engine/buffered_file.hpp"

#include <cerrno>
#include <cstring>

namespace pelko::parakeet_engine {
namespace {

std::unexpected<Error> system_error() { return std::unexpected(Error::from_errno(errno)); }

}  // namespace

Result<BufferedFile> BufferedFile::open(const std::filesystem::path& path, Mode mode, std::size_t buffer_bytes) {
  const int flags = O_WRONLY | O_CLOEXEC | (mode == Mode::Append ? O_APPEND : O_CREAT | O_TRUNC);
  int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) return system_error();
  BufferedFile file(UniqueFd(fd), buffer_bytes);
  file.buffer_.reserve(buffer_bytes);
  return file;
}

// With a capacity of 8 and 6 bytes held, writing 5 takes 2, sends out all 8 and keeps the last 3.
Status BufferedFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t room = capacity_ - buffer_.size();
    const std::size_t n = std::min(room, bytes.size());
    buffer_.insert(buffer_.end(), bytes.data(), bytes.data() + n);
    bytes.remove_prefix(n);
    if (buffer_.size() == capacity_) {
      if (auto ok = write_out(); !ok) return ok;
    }
  }
  return {};
}

Status BufferedFile::write_out() {
  std::size_t done = 0;
  // The system may accept fewer bytes than asked, so the loop goes on from `done`; an interrupted
  // call is repeated from the same place.
  while (done < buffer_.size()) {
    const ssize_t n = ::write(fd_.get(), buffer_.data() + done, buffer_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error();
    }
    done += static_cast<std::size_t>(n);
  }
  buffer_.clear();
  return {};
}

Status BufferedFile::flush() {
  if (auto ok = write_out(); !ok) return ok;
  if (::fdatasync(fd_.get()) != 0) return system_error();
  return {};
}

}  // namespace pelko::parakeet_engine
