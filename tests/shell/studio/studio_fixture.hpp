// A temporary APPDATA with the studio's `webcast_mate/loki` folder, for the studio command tests.
#pragma once

#include <gtest/gtest.h>

#include "support/environment.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace lumo::test {

namespace fs = std::filesystem;

// Reads the whole file byte for byte. A file that cannot be opened gives an empty string, which
// calls() relies on before the log exists.
inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates any missing parent folders, then overwrites the file in binary mode so no newline
// translation happens.
inline void spit(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

class StudioFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The static counter and the process id together give each test its own root, even when
    // several test processes run side by side.
    static int counter = 0;
    root_ = fs::temp_directory_path() /
            ("lumo_studio_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    // Clears anything left behind by an earlier process that had the same id.
    fs::remove_all(root_);
    loki_ = root_ / "webcast_mate" / "loki";
    fs::create_directories(loki_);
    // With APPDATA at root_, the studio's folder lookup resolves to loki_.
    lumo::testing::set_env("APPDATA", root_.string());
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload stops a failed removal from throwing out of TearDown.
    fs::remove_all(root_, ec);
  }

  fs::path root_;
  fs::path loki_;
};

}  // namespace lumo::test
