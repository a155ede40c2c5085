#pragma once

#include <filesystem>
#include <string>

namespace talvo::test {

// The stored state below a crash test's directory as one text, so that two
// states compare byte for byte: every entry but directories and lock files
// (which only exist to be locked), by relative path in order, with its type,
// mode and exact contents (a link's target). Temporaries that a killed write
// leaves (".<UUID>.tmp") hold nothing anyone reads; they are left out unless
// asked for.
std::string storeState(const std::filesystem::path& directory, bool withTemporaries);

}  // namespace talvo::test
