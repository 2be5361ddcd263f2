// vistrel: labels images and writes the labels of all of them as one JSON object to the file
// named by OUT (labels.json in the working folder by default).
#include "classifier.hpp"
#include "labels_file.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace {

int run(int argc, char** argv)
{
    vistrel::RunLabels out;
    for (int i = 1; i < argc; ++i) {
        const std::string path = argv[i];
        std::optional<std::vector<vistrel::Observation>> observations;
        try {
            observations = vistrel::classify_image(path);
        } catch (const std::exception&) {
            // An image too large to decode here counts as unreadable.
            continue;
        }
        if (observations) {
            out[vistrel::file_stem(path)] = vistrel::kept_labels(*observations);
        }
    }
    const char* out_env = std::getenv("OUT");
    const std::string target = out_env != nullptr ? out_env : "labels.json";
    std::string data;
    try {
        data = vistrel::encode_labels(out);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vistrel: the labels could not be encoded: %s\n", e.what());
        return 1;
    }
    // The caller takes a zero status to mean the file is there.
    if (auto error = vistrel::write_replacing(target, data)) {
        std::fprintf(stderr, "vistrel: can't write the labels file %s: %s\n", target.c_str(), error->c_str());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vistrel: %s\n", e.what());
        return 1;
    }
}
