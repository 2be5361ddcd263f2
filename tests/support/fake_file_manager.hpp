#pragma once

#include "support/child_program.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// A private session bus with a file manager of our own on it, answering
// org.freedesktop.FileManager1.ShowItems and recording what it was asked to show. The bus is
// this process's session bus while the object lives.
class FakeFileManager {
  public:
    // `answering` false leaves the bus without a file manager.
    explicit FakeFileManager(bool answering = true);
    ~FakeFileManager();
    FakeFileManager(const FakeFileManager&) = delete;
    FakeFileManager& operator=(const FakeFileManager&) = delete;

    // The item lists of every ShowItems call so far, in order.
    std::vector<std::vector<std::string>> shown() const;

  private:
    struct Service;
    std::unique_ptr<ChildProgram> m_bus;
    std::optional<std::string> m_previous_address;
    std::unique_ptr<Service> m_service;
};

} // namespace testing_support
