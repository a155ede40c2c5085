// The configuration transaction's journal, read back at recovery.
#include <stdexcept>

#include "core/ConfigurationJournal.hpp"
#include "core/LifecycleError.hpp"
#include "fuzz/support/FuzzTarget.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talvo;
    fuzz::refusing<std::invalid_argument>([&] {
        const ConfigurationJournal journal = ConfigurationJournal::decoded(fuzz::bytes(data, size));
        // Encoding the decoded journal and decoding it again must give an equal journal, or the
        // run aborts.
        fuzz::require(ConfigurationJournal::decoded(journal.encoded()) == journal,
                      "a written journal reads back equal");
        // A LifecycleFailure from removal is an ordinary outcome here, and the outer refusal also
        // swallows an invalid_argument from it.
        fuzz::refusing<LifecycleFailure>([&] { journal.validateRemoval(journal.previous, false); });
    });
    return 0;
}
