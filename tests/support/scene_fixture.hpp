#pragma once

#include "services/match/scene_labels.hpp"
#include "support/photo_fixtures.hpp"
#include "support/stand_ins.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace testing_support {

// A card to fill, the real ExifTool with the test tags, stand-in programs, and a temporary
// folder of the test's own for the sort's private previews folder.
class SceneFixture : public ::testing::Test {
  protected:
    ExifToolUserTags user_tags;
    StandIns stand_ins;
    TempDir card;
    TempDir temp_root;
    std::vector<int> progress;

    services::categories::SceneTools tools(std::vector<services::categories::ClassifierCandidate> candidates)
    {
        services::categories::SceneTools t;
        t.exiftool = k_exiftool;
        t.temp_root = temp_root.path();
        t.find_classifiers = [candidates] { return candidates; };
        return t;
    }

    // A classifier that answers the labels written into each preview.
    services::categories::ClassifierCandidate stand_in_classifier()
    {
        return {stand_ins.make("vistrel", "classify"), {}};
    }

    // The file name of the one preview each classifier run was given, sorted: every chunk of
    // representatives is classified on its own, in no set order.
    std::vector<std::string> classified_one_by_one() const
    {
        std::vector<std::string> classified;
        for (const auto& run : stand_ins.runs()) {
            // The program, its one preview, OUT and the mode of OUT's folder.
            EXPECT_EQ(run.size(), 4U) << testing::PrintToString(run);
            if (run.size() > 1) {
                classified.push_back(std::filesystem::path(run[1]).filename().string());
            }
        }
        std::sort(classified.begin(), classified.end());
        return classified;
    }

    services::categories::SortProgress record_progress()
    {
        return [this](int value) { progress.push_back(value); };
    }
};

} // namespace testing_support
