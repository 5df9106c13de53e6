#pragma once
// Shared by the combat tests, whose workers log from their own threads while the test reads the log.
#include <mutex>
#include <streambuf>
#include <string>

namespace tovak::testing {

// An ostream buffer that several threads may write while the test reads it.
class LockedSink : public std::streambuf {
  public:
    std::string text() const {
        std::lock_guard g(lock_);
        return text_;
    }
    void clear() {
        std::lock_guard g(lock_);
        text_.clear();
    }

  protected:
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) {
            std::lock_guard g(lock_);
            text_.push_back(static_cast<char>(c));
        }
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::lock_guard g(lock_);
        text_.append(s, static_cast<std::size_t>(n));
        return n;
    }

  private:
    mutable std::mutex lock_;
    std::string text_;
};

}  // namespace tovak::testing
