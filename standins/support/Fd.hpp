#pragma once

#include "core/UniqueFd.hpp"

namespace talvo::standin {

using Fd = UniqueFd;

}  // namespace talvo::standin
