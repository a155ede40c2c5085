#include "standins/support/JobDefinition.hpp"

#include <plist/plist.h>

#include <cstdlib>
#include <memory>
#include <optional>

namespace talvo::standin {

namespace {

struct PlistFree {
    void operator()(plist_t node) const noexcept { plist_free(node); }
};
using Plist = std::unique_ptr<void, PlistFree>;

std::optional<std::string> stringValue(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_STRING)
        return std::nullopt;
    char* value = nullptr;
    plist_get_string_val(node, &value);
    if (!value)
        return std::nullopt;
    std::string text(value);
    std::free(value);
    return text;
}

std::optional<std::string> stringKey(plist_t dictionary, const char* key) {
    plist_t node = plist_dict_get_item(dictionary, key);
    if (!node)
        return std::nullopt;
    auto value = stringValue(node);
    if (!value)
        throw InvalidJob(std::string("\"") + key + "\" is not a string");
    return value;
}

}  // namespace

JobDefinition JobDefinition::parse(BytesView propertyList, const std::filesystem::path& bundle) {
    plist_t raw = nullptr;
    if (propertyList.empty() || propertyList.size() > (1u << 20))
        throw InvalidJob("the property list is empty or too large");
    plist_from_memory(reinterpret_cast<const char*>(propertyList.data()), static_cast<uint32_t>(propertyList.size()),
                      &raw);
    Plist root(raw);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT)
        throw InvalidJob("not a property-list dictionary");

    JobDefinition job;
    auto label = stringKey(root.get(), "Label");
    if (!label || label->empty() || label->find('/') != std::string::npos)
        throw InvalidJob("no usable \"Label\"");
    job.label = *label;

    if (plist_t arguments = plist_dict_get_item(root.get(), "ProgramArguments")) {
        if (plist_get_node_type(arguments) != PLIST_ARRAY)
            throw InvalidJob("\"ProgramArguments\" is not an array");
        for (uint32_t i = 0; i < plist_array_get_size(arguments); ++i) {
            auto argument = stringValue(plist_array_get_item(arguments, i));
            if (!argument)
                throw InvalidJob("\"ProgramArguments\" holds a value that is not a string");
            job.arguments.push_back(*argument);
        }
    }

    auto program = stringKey(root.get(), "Program");
    auto bundleProgram = stringKey(root.get(), "BundleProgram");
    if (program) {
        job.program = *program;
    } else if (bundleProgram) {
        std::filesystem::path relative(*bundleProgram);
        if (bundle.empty() || relative.is_absolute() || relative.empty())
            throw InvalidJob("\"BundleProgram\" outside a bundle");
        for (const auto& part : relative)
            if (part == "..")
                throw InvalidJob("\"BundleProgram\" leaves the bundle");
        job.program = bundle / relative;
    } else if (!job.arguments.empty()) {
        job.program = job.arguments.front();
    } else {
        throw InvalidJob("no program");
    }
    if (!job.program.is_absolute())
        throw InvalidJob("the program is not an absolute path");
    if (job.arguments.empty())
        job.arguments.push_back(job.program.string());

    if (plist_t runAtLoad = plist_dict_get_item(root.get(), "RunAtLoad")) {
        if (plist_get_node_type(runAtLoad) != PLIST_BOOLEAN)
            throw InvalidJob("\"RunAtLoad\" is not a Boolean");
        uint8_t value = 0;
        plist_get_bool_val(runAtLoad, &value);
        job.runAtLoad = value != 0;
    }
    return job;
}

}  // namespace talvo::standin
