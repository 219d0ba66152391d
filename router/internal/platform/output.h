// Where the command line prints its replies: standard output in the program,
// a string in tests. Plain writes to a descriptor: the router program carries
// no stream or locale machinery of the C++ library.
#pragma once

#include <string>
#include <string_view>

namespace vexa::router::platform {

class Output {
 public:
  virtual ~Output() = default;
  // All of `text`, or false with errno telling why.
  virtual bool Write(std::string_view text) = 0;
};

class FdOutput : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  bool Write(std::string_view text) override;

 private:
  int fd_;
};

class StringOutput : public Output {
 public:
  bool Write(std::string_view text) override {
    text_ += text;
    return true;
  }
  const std::string& str() const { return text_; }

 private:
  std::string text_;
};

// Standard output and standard error of the process.
Output& Stdout();
Output& Stderr();

}  // namespace vexa::router::platform
