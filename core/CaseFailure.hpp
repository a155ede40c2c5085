#pragma once

#include <exception>
#include <string_view>

namespace talvo {

// The exception that carries one case of an error enumeration. `Text` gives
// the case's fixed text (its sentence, or its name where the enumeration has
// no sentence); every such text is a string literal, so what() can hand out
// its data. Each enumeration names its own instantiation
// (`using LifecycleFailure = CaseFailure<LifecycleError, sentence>;`), so
// callers catch exactly the failures of one enumeration.
template <typename Case, std::string_view (*Text)(Case) noexcept>
class CaseFailure : public std::exception {
public:
    explicit CaseFailure(Case error) noexcept : error_(error) {}

    Case error() const noexcept { return error_; }
    const char* what() const noexcept override { return Text(error_).data(); }

private:
    Case error_;
};

}  // namespace talvo
