#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace talvo::test {

// Sets an environment variable (or removes it, for a null value) for the
// life of the object; the value it had comes back however the test ends, as
// every later test in the process, and every child it starts, shares it.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            saved_ = old;
        }
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~ScopedVariable() { saved_ ? ::setenv(name_, saved_->c_str(), 1) : ::unsetenv(name_); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> saved_;
};

}  // namespace talvo::test
