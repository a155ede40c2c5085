#pragma once

#include <string>

#include <QString>

namespace talvo {

// The model's UTF-8 text as Qt text.
inline QString q(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace talvo
