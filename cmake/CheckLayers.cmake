# Dependencies between the source folders run one way, downwards: the
# programs (TalvoMac/, launcher/, routing-helper/) over platform/ over core/,
# and inside the desktop app runtime/ over routing/ over base/.
# A file that includes a header of a folder above its own fails the check.
#
# Included from the top-level CMakeLists.txt, it checks once while the build
# is configured and leaves in TALVO_LAYER_FILES every file it read; the build
# runs it again (cmake -DTALVO_SOURCE_DIR=<dir> -DTALVO_STAMP=<file> -P) when
# one of them changes, so a new include fails the next build.
cmake_minimum_required(VERSION 3.25)

# The folders above the core: none of their headers may reach it.
set(talvo_above_core platform TalvoMac launcher routing-helper standins)

# Fails when one of `files` includes a header under one of the folders
# `above` (names relative to the repository root).
function(talvo_forbid_includes files above)
    foreach(file IN LISTS files)
        file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
        foreach(line IN LISTS includes)
            foreach(folder IN LISTS above)
                if(line MATCHES "\"${folder}/")
                    file(RELATIVE_PATH name "${TALVO_SOURCE_DIR}" "${file}")
                    message(FATAL_ERROR "${name} includes a header of ${folder}/, a layer above its own: ${line}")
                endif()
            endforeach()
        endforeach()
    endforeach()
endfunction()

# The test-support files the core's tests reach through their includes, each
# header with its source file when it has one.
function(talvo_core_test_support out)
    file(GLOB pending "${TALVO_SOURCE_DIR}/tests/core/*.cpp")
    set(reached "")
    while(pending)
        list(POP_FRONT pending file)
        file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"tests/support/")
        foreach(line IN LISTS includes)
            string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" header "${line}")
            string(REGEX REPLACE "\\.hpp$" ".cpp" source "${header}")
            foreach(candidate "${TALVO_SOURCE_DIR}/${header}" "${TALVO_SOURCE_DIR}/${source}")
                if(EXISTS "${candidate}" AND NOT candidate IN_LIST reached)
                    list(APPEND reached "${candidate}")
                    list(APPEND pending "${candidate}")
                endif()
            endforeach()
        endforeach()
    endwhile()
    set(${out} ${reached} PARENT_SCOPE)
endfunction()

function(talvo_check_layers)
    set(checked "")
    # The core, and the core's tests with the support they use.
    file(GLOB core "${TALVO_SOURCE_DIR}/core/*.hpp" "${TALVO_SOURCE_DIR}/core/*.cpp")
    file(GLOB core_tests "${TALVO_SOURCE_DIR}/tests/core/*.cpp")
    talvo_core_test_support(core_support)
    talvo_forbid_includes("${core};${core_tests};${core_support}" "${talvo_above_core}")
    list(APPEND checked ${core} ${core_tests} ${core_support})
    # The platform, under the programs.
    file(GLOB_RECURSE platform "${TALVO_SOURCE_DIR}/platform/*.hpp" "${TALVO_SOURCE_DIR}/platform/*.cpp")
    talvo_forbid_includes("${platform}" "TalvoMac;launcher;routing-helper;standins")
    list(APPEND checked ${platform})
    # The desktop app's lower folders: base/ under routing/ under runtime/,
    # and all three under the model and the window.
    set(mac_above TalvoMac/app TalvoMac/account TalvoMac/update TalvoMac/ui TalvoMac/SupportCommand)
    foreach(folder base routing runtime)
        file(GLOB sources "${TALVO_SOURCE_DIR}/TalvoMac/${folder}/*.hpp" "${TALVO_SOURCE_DIR}/TalvoMac/${folder}/*.cpp")
        if(folder STREQUAL "base")
            set(above ${mac_above} TalvoMac/routing TalvoMac/runtime)
        elseif(folder STREQUAL "routing")
            set(above ${mac_above} TalvoMac/runtime)
        else()
            set(above ${mac_above})
        endif()
        talvo_forbid_includes("${sources}" "${above};launcher;routing-helper;standins")
        list(APPEND checked ${sources})
    endforeach()
    set(TALVO_LAYER_FILES ${checked} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
    talvo_check_layers()
    file(TOUCH "${TALVO_STAMP}")
else()
    set(TALVO_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
    talvo_check_layers()
    # The lists of files come from globs that the next configuration reads
    # again, so a new file is checked from its first build.
    file(GLOB_RECURSE talvo_layer_globbed CONFIGURE_DEPENDS
        "${PROJECT_SOURCE_DIR}/core/*.hpp" "${PROJECT_SOURCE_DIR}/platform/*.hpp"
        "${PROJECT_SOURCE_DIR}/TalvoMac/*.hpp" "${PROJECT_SOURCE_DIR}/tests/support/*.hpp")
    add_custom_command(
        OUTPUT "${CMAKE_BINARY_DIR}/layers.stamp"
        COMMAND "${CMAKE_COMMAND}" "-DTALVO_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
                "-DTALVO_STAMP=${CMAKE_BINARY_DIR}/layers.stamp" -P "${CMAKE_CURRENT_LIST_FILE}"
        DEPENDS ${TALVO_LAYER_FILES} "${CMAKE_CURRENT_LIST_FILE}"
        COMMENT "Checking that every include runs down the layers"
        VERBATIM)
    add_custom_target(talvo-layer-check DEPENDS "${CMAKE_BINARY_DIR}/layers.stamp")
endif()
