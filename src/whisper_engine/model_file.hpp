#pragma once
// A structural check of a Whisper model file in whisper.cpp's ggml format.
//
// whisper.cpp's loader does not notice every damaged file: a file that ends
// inside the mel filters or the vocabulary loads as a model without weights
// (and can later abort the process on a shape mismatch), and a file missing the
// end of its last tensor loads with part of that tensor unread. This check walks
// the whole layout without reading the weights, so such files are refused
// before whisper.cpp sees them.

#include <filesystem>

#include "platform/base/result.hpp"

namespace pelko::whisper_engine {

// Succeeds when the file holds the ggml magic, the eleven hyper-parameters, the
// mel filters, the vocabulary and at least one tensor, each tensor's header and
// data lying wholly inside the file and the last one ending exactly at its end.
// Fails with a text naming the first problem (InvalidData), or the I/O error.
Status check_model_file(const std::filesystem::path& path);

}  // namespace pelko::whisper_engine
