#pragma once

#include "support/temp_dir.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// Copies of the compiled stand-in program (tests/support/programs/stand_in_program.cpp), each doing what
// its behaviour lines say. Every copy made here also logs its runs to one shared log.
class StandIns {
  public:
    // Makes `name` in `folder` (this object's own folder when empty) and answers its path.
    std::string make(const std::string& name, std::string_view behaviour,
                     const std::filesystem::path& folder = {});

    // One entry per run, in order: the arguments (the program first), then "OUT=…" and "mode=…".
    std::vector<std::vector<std::string>> runs() const;

    const std::filesystem::path& folder() const { return m_dir.path(); }

  private:
    TempDir m_dir;
};

} // namespace testing_support
