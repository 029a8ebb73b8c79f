// diarize-helper: finds who spoke when in a prepared recording.
//
//   diarize-helper --audio FILE.wav --segmentation SEG.onnx --embedding EMB.onnx --format json
//
// Writes one JSON document to standard output and exits 0:
//   {"turns":[{"start_ms":0,"end_ms":5390,"speaker_label":"Speaker 1","confidence":0.97},...],"speakers":2}
// Exits 2 for wrong arguments and 1 for any other failure, with the reason on
// standard error and nothing on standard output.

#include <cstdio>
#include <exception>
#include <iostream>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "diarize.hpp"

namespace {

int usage(const std::string& problem) {
  std::cerr << "diarize-helper: " << problem << "\n"
            << "usage: diarize-helper --audio FILE --segmentation FILE --embedding FILE --format json\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i < argc; i += 2) {
    const std::string_view key = argv[i];
    if (key != "--audio" && key != "--segmentation" && key != "--embedding" && key != "--format") {
      return usage("unknown argument " + std::string(key));
    }
    if (i + 1 >= argc) return usage(std::string(key) + " needs a value");
    if (!args.emplace(std::string(key), argv[i + 1]).second) return usage(std::string(key) + " given twice");
  }
  for (const char* required : {"--audio", "--segmentation", "--embedding", "--format"}) {
    if (!args.contains(required)) return usage(std::string(required) + " is missing");
  }
  if (args["--format"] != "json") return usage("the only format is json");

  try {
    const auto samples = diarize::read_wav(args["--audio"]);
    diarize::Models models(args["--segmentation"], args["--embedding"], {});
    const auto result = diarize::diarize(models, samples);

    nlohmann::ordered_json turns = nlohmann::ordered_json::array();
    for (const auto& t : result.turns) {
      nlohmann::ordered_json turn;
      turn["start_ms"] = t.start_ms;
      turn["end_ms"] = t.end_ms;
      turn["speaker_label"] = "Speaker " + std::to_string(t.speaker + 1);
      turn["confidence"] = t.confidence;
      turns.push_back(std::move(turn));
    }
    nlohmann::ordered_json out;
    out["turns"] = std::move(turns);
    out["speakers"] = result.speakers;
    std::cout << out.dump() << "\n";
    std::cout.flush();
    if (!std::cout) {
      std::cerr << "diarize-helper: could not write the result\n";
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "diarize-helper: " << e.what() << "\n";
    return 1;
  }
}
