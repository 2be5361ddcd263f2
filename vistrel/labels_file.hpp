#pragma once

#include "classifier.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vistrel {

// Labels of one image: identifier → confidence.
using ImageLabels = std::map<std::string, double>;
// The whole run: file stem → that image's labels.
using RunLabels = std::map<std::string, ImageLabels>;

// The key of an image: its file name without the last extension. A name whose only dot is
// its first character, and "..", are kept whole.
std::string file_stem(std::string_view path);

// The labels kept from the classifier's observations: confidences above 0.03 (compared in
// single precision), a repeated identifier replacing the earlier one.
ImageLabels kept_labels(const std::vector<Observation>& observations);

// The labels file's content: one compact JSON object, no final newline. Names that aren't
// valid UTF-8 are written with replacement characters.
std::string encode_labels(const RunLabels& labels);

// Replaces the file at `target` with `data` so a reader never sees a partial file. Answers
// the reason when it could not.
std::optional<std::string> write_replacing(const std::string& target, std::string_view data);

} // namespace vistrel
