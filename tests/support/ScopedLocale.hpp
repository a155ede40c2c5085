#pragma once

#include <clocale>
#include <string>

namespace talvo::test {

// Switches the process's numeric locale to one that writes a decimal comma
// (de_DE.UTF-8, which scripts/setup generates) for the life of the object,
// so a test can show that number formatting and parsing ignore the locale.
class DecimalCommaLocale {
public:
    DecimalCommaLocale() {
        const char* current = std::setlocale(LC_NUMERIC, nullptr);
        saved_ = current ? current : "C";
        active_ = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    }
    ~DecimalCommaLocale() { std::setlocale(LC_NUMERIC, saved_.c_str()); }
    DecimalCommaLocale(const DecimalCommaLocale&) = delete;
    DecimalCommaLocale& operator=(const DecimalCommaLocale&) = delete;

    // False when the locale is missing from the machine; tests assert on it.
    bool active() const noexcept { return active_; }

private:
    std::string saved_;
    bool active_ = false;
};

}  // namespace talvo::test
