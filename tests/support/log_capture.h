#pragma once
// Sends the service log into a private directory for one test and reads it back.

#include <filesystem>
#include <string>

namespace vardok::test {

/// Opens the log in a fresh temporary directory with console output off; closes and
/// removes it on destruction.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    /// Every line written so far (all daily files, in name order).
    std::string Text() const;

private:
    std::filesystem::path dir_;
};

}  // namespace vardok::test
