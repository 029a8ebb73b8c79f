/*
 * Walks a model file from start to end in the order it is laid out, reading the small fields and
 * skipping over the bulk data. check_model_file drives the walk through one Reader, which holds
 * the only position and refuses to pass the file size measured at the start. Each section begins
 * where the one before ended, so the reads must keep their order. The first failed read or
 * impossible value ends the check with an InvalidData error naming the section.
 */
#include "whisper_engine/model_file.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>

namespace pelko::whisper_engine {
namespace {

constexpr uint32_t kGgmlMagic = 0x67676d6c;

// Bytes per block and values per block of the tensor types a Whisper file uses.
std::optional<std::pair<uint64_t, uint64_t>> type_layout(int32_t type) {
  // Other type numbers give no layout, and the caller then refuses the file because it cannot tell
  // how long the tensor's data is.
  switch (type) {
    case 0: return std::pair<uint64_t, uint64_t>{4, 1};    // F32
    case 1: return std::pair<uint64_t, uint64_t>{2, 1};    // F16
    case 2: return std::pair<uint64_t, uint64_t>{18, 32};  // Q4_0
    case 3: return std::pair<uint64_t, uint64_t>{20, 32};  // Q4_1
    case 6: return std::pair<uint64_t, uint64_t>{22, 32};  // Q5_0
    case 7: return std::pair<uint64_t, uint64_t>{24, 32};  // Q5_1
    case 8: return std::pair<uint64_t, uint64_t>{34, 32};  // Q8_0
    default: return std::nullopt;
  }
}

// Keeps pos_ at or below size_, so remaining() cannot wrap around. Integers are copied in the byte
// order of the machine.
class Reader {
 public:
  Reader(std::ifstream& in, uint64_t size) : in_(in), size_(size) {}

  uint64_t position() const { return pos_; }
  uint64_t remaining() const { return size_ - pos_; }

  bool i32(int32_t& v) { return bytes(&v, sizeof v); }
  bool u32(uint32_t& v) { return bytes(&v, sizeof v); }
  bool skip(uint64_t n) {
    // Seeking beyond the end of a file can succeed, so this comparison is what notices a truncated
    // section. Comparing with what remains also avoids an overflow in pos_ + n.
    if (n > remaining()) return false;
    pos_ += n;
    in_.seekg(static_cast<std::streamoff>(pos_));
    return static_cast<bool>(in_);
  }

 private:
  bool bytes(void* out, uint64_t n) {
    if (n > remaining()) return false;
    in_.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
    if (!in_) return false;
    pos_ += n;
    return true;
  }
  std::ifstream& in_;
  uint64_t size_;
  uint64_t pos_ = 0;
};

Error invalid(const std::string& what) { return Error("Invalid Whisper model file: " + what, ErrorKind::InvalidData); }

}  // namespace

Status check_model_file(const std::filesystem::path& path) {
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(Error("Cannot read model file size: " + ec.message(), ErrorKind::Io));
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(Error(std::string("Cannot open model file: ") + std::strerror(errno), ErrorKind::Io));
  Reader r(in, size);

  uint32_t magic = 0;
  if (!r.u32(magic)) return std::unexpected(invalid("shorter than its magic number"));
  if (magic != kGgmlMagic) return std::unexpected(invalid("wrong magic number"));

  int32_t hp[11];
  for (auto& v : hp) {
    if (!r.i32(v)) return std::unexpected(invalid("ends in the hyper-parameters"));
  }
  // The other eight values are read only to move past them.
  const int32_t n_vocab = hp[0], n_state = hp[2], n_mels = hp[9];
  if (n_vocab <= 0 || n_state <= 0 || n_mels <= 0) return std::unexpected(invalid("impossible hyper-parameters"));

  int32_t n_mel = 0, n_fft = 0;
  if (!r.i32(n_mel) || !r.i32(n_fft)) return std::unexpected(invalid("ends before the mel filters"));
  // The signs are tested before the casts, which would turn a negative count into a huge one. Two
  // 31-bit counts times 4 still fit in 64 bits; 80 by 201 filters skip 64320 bytes.
  if (n_mel < 0 || n_fft < 0 || !r.skip(uint64_t(n_mel) * uint64_t(n_fft) * 4)) {
    return std::unexpected(invalid("ends in the mel filters"));
  }

  int32_t n_tokens = 0;
  if (!r.i32(n_tokens) || n_tokens < 0) return std::unexpected(invalid("ends before the vocabulary"));
  for (int32_t i = 0; i < n_tokens; ++i) {
    uint32_t len = 0;
    if (!r.u32(len) || !r.skip(len)) return std::unexpected(invalid("ends in the vocabulary"));
  }

  int tensors = 0;
  // The format gives no tensor count here, so tensors are read until the file is used up. A few
  // stray bytes at the end therefore fail as an incomplete header.
  while (r.remaining() > 0) {
    int32_t n_dims = 0, name_len = 0, type = 0;
    if (!r.i32(n_dims) || !r.i32(name_len) || !r.i32(type)) return std::unexpected(invalid("ends in a tensor header"));
    if (n_dims < 1 || n_dims > 4 || name_len <= 0 || name_len > 256) return std::unexpected(invalid("bad tensor header"));
    auto layout = type_layout(type);
    if (!layout) return std::unexpected(invalid("unknown tensor type " + std::to_string(type)));
    uint64_t elements = 1;
    for (int32_t d = 0; d < n_dims; ++d) {
      int32_t ne = 0;
      if (!r.i32(ne)) return std::unexpected(invalid("ends in a tensor header"));
      if (ne <= 0 || ne > (1 << 24)) return std::unexpected(invalid("bad tensor dimension"));
      elements *= static_cast<uint64_t>(ne);
    }
    const auto [block_bytes, block_values] = *layout;
    // Quantized data is stored in whole blocks: 64 values of type 2 are 2 blocks of 18 bytes, so
    // 36 bytes are skipped, while 40 values are refused.
    if (elements % block_values != 0) return std::unexpected(invalid("tensor size not a whole number of blocks"));
    if (!r.skip(static_cast<uint64_t>(name_len))) return std::unexpected(invalid("ends in a tensor name"));
    if (!r.skip(elements / block_values * block_bytes)) return std::unexpected(invalid("ends in the data of a tensor"));
    ++tensors;
  }
  // A file that stops right after its vocabulary never enters the loop and is caught here.
  if (tensors == 0) return std::unexpected(invalid("holds no tensors"));
  return {};
}

}  // namespace pelko::whisper_engine
