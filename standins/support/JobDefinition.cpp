/*
 * Turns a job property list into a JobDefinition, refusing anything unusable with InvalidJob.
 * readRoot bounds the size and insists on a dictionary, stringKey reads optional string keys
 * strictly, and parse fills the label, arguments, program, RunAtLoad and KeepAlive in that order,
 * since the program may come from the arguments and the arguments may then default to the program.
 */
#include "standins/support/JobDefinition.hpp"

#include <optional>
#include <string_view>

#include "platform/PropertyList.hpp"

namespace talvo::standin {

namespace {

// The string under the key; none when the key is absent. A value of another
// type is refused rather than taken as absent, so a mistyped key never
// falls back to another way of naming the program.
std::optional<std::string> stringKey(const PropertyList& dictionary, std::string_view key) {
    const PropertyList* value = dictionary.find(key);
    if (!value)
        return std::nullopt;
    const std::string* text = value->string();
    if (!text)
        throw InvalidJob("\"" + std::string(key) + "\" is not a string");
    return *text;
}

PropertyList readRoot(BytesView propertyList) {
    // 1u << 20 is 1 MiB; empty or larger input is refused before parsing.
    if (propertyList.empty() || propertyList.size() > (1u << 20))
        throw InvalidJob("the property list is empty or too large");
    try {
        PropertyList root = PropertyList::parse(propertyList);
        if (root.type() != PropertyList::Type::dictionary)
            throw InvalidJob("not a property-list dictionary");
        return root;
    } catch (const PropertyListError& error) {
        throw InvalidJob(std::string("not a property list: ") + error.what());
    }
}

}  // namespace

JobDefinition JobDefinition::parse(BytesView propertyList, const std::filesystem::path& bundle) {
    const PropertyList root = readRoot(propertyList);

    JobDefinition job;
    auto label = stringKey(root, "Label");
    if (!label || label->empty() || label->find('/') != std::string::npos)
        throw InvalidJob("no usable \"Label\"");
    job.label = *label;

    if (const PropertyList* arguments = root.find("ProgramArguments")) {
        if (!arguments->array())
            throw InvalidJob("\"ProgramArguments\" is not an array");
        for (const PropertyList& argument : *arguments->array()) {
            if (!argument.string())
                throw InvalidJob("\"ProgramArguments\" holds a value that is not a string");
            job.arguments.push_back(*argument.string());
        }
    }

    auto program = stringKey(root, "Program");
    auto bundleProgram = stringKey(root, "BundleProgram");
    // "Program" wins when both keys are present; the first argument is used only when neither is.
    if (program) {
        job.program = *program;
    } else if (bundleProgram) {
        std::filesystem::path relative(*bundleProgram);
        // With an empty bundle, as for a property list installed by hand, a relative
        // "BundleProgram" has nothing to resolve against and is refused.
        if (bundle.empty() || relative.is_absolute() || relative.empty())
            throw InvalidJob("\"BundleProgram\" outside a bundle");
        // Every path component is checked, so "bin/../../tool" is refused even though it starts
        // inside the bundle.
        for (const auto& part : relative)
            if (part == "..")
                throw InvalidJob("\"BundleProgram\" leaves the bundle");
        job.program = bundle / relative;
    } else if (!job.arguments.empty()) {
        job.program = job.arguments.front();
    } else {
        throw InvalidJob("no program");
    }
    // Holds for all three sources, so a first argument such as "tool" with no "Program" is
    // refused.
    if (!job.program.is_absolute())
        throw InvalidJob("the program is not an absolute path");
    // Without "ProgramArguments" the vector becomes only the program path, for example
    // {"/usr/bin/tool"}.
    if (job.arguments.empty())
        job.arguments.push_back(job.program.string());

    if (const PropertyList* runAtLoad = root.find("RunAtLoad")) {
        if (!runAtLoad->boolean())
            throw InvalidJob("\"RunAtLoad\" is not a Boolean");
        job.runAtLoad = *runAtLoad->boolean();
    }
    if (const PropertyList* keepAlive = root.find("KeepAlive")) {
        // A dictionary of conditions leaves keepAlive false; any type other than Boolean or
        // dictionary is refused.
        if (keepAlive->boolean())
            job.keepAlive = *keepAlive->boolean();
        else if (keepAlive->type() != PropertyList::Type::dictionary)
            throw InvalidJob("\"KeepAlive\" is neither a Boolean nor a dictionary");
    }
    return job;
}

}  // namespace talvo::standin
