# Lays out Talvo IP.app and signs it: programs, resources, the daemons'
# property lists, Info.plist, and the core manifest with the SHA-256 of the
# core as it stands in the bundle. Run by the build with -D BUNDLE, SOURCE,
# VERSION, APP_PROGRAM, WINDOW_MODULE, AGENT_PROGRAM, ROUTING_PROGRAM, CORE_PROGRAM,
# CODESIGN (the signing tool), KEYS (its signing directory), OBJCOPY, STAMP.
#
# The bundle's programs are stripped, as a released app's are: their debug
# information stays in the build tree, in "<bundle>.debug/<program>.debug",
# named by a debug link in each program, so a debugger still finds it.
#
# The bundle is made afresh beside its place and moved there only once it is
# signed, so a failed run never leaves an unsealed or half-sealed bundle
# where the sandbox or the tests would take it for the real one.
set(staging "${BUNDLE}.assembling")
set(debug_directory "${BUNDLE}.debug")
file(REMOVE_RECURSE "${staging}" "${debug_directory}")
file(MAKE_DIRECTORY "${debug_directory}")
set(executable_mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(file_mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

function(place source directory name mode)
    file(MAKE_DIRECTORY "${staging}/${directory}")
    file(COPY_FILE "${source}" "${staging}/${directory}/${name}")
    file(CHMOD "${staging}/${directory}/${name}" PERMISSIONS ${${mode}})
endfunction()

# Places a program without its debug information, which goes beside the
# bundle; the program keeps a link to it (name and checksum).
function(place_program source directory name)
    file(MAKE_DIRECTORY "${staging}/${directory}")
    set(debug "${debug_directory}/${name}.debug")
    execute_process(COMMAND "${OBJCOPY}" --only-keep-debug "${source}" "${debug}" COMMAND_ERROR_IS_FATAL ANY)
    execute_process(
        COMMAND "${OBJCOPY}" --strip-all "--add-gnu-debuglink=${debug}" "${source}" "${staging}/${directory}/${name}"
        COMMAND_ERROR_IS_FATAL ANY)
    file(CHMOD "${staging}/${directory}/${name}" PERMISSIONS ${executable_mode})
endfunction()

function(sign relative identifier)
    execute_process(
        COMMAND "${CODESIGN}" sign --keys "${KEYS}" --identifier "${identifier}" "${staging}${relative}"
        COMMAND_ERROR_IS_FATAL ANY)
endfunction()

place_program("${APP_PROGRAM}" Contents/MacOS "Talvo IP")
# The window, which the app's user-interface branch loads; sealed with the
# rest of the bundle.
place_program("${WINDOW_MODULE}" Contents/Frameworks TalvoIPWindow.so)
place_program("${AGENT_PROGRAM}" Contents/MacOS TalvoAgent)
place_program("${ROUTING_PROGRAM}" Contents/MacOS TalvoRouting)
place_program("${CORE_PROGRAM}" Contents/Helpers sing-box)
place("${SOURCE}/manage-background.sh" Contents/Resources manage-background.sh executable_mode)
foreach(daemon com.talvo.ip.connection com.talvo.ip.routing.control com.talvo.ip.routing.data)
    place("${SOURCE}/LaunchDaemons/${daemon}.plist" Contents/Library/LaunchDaemons "${daemon}.plist" file_mode)
endforeach()

set(TALVO_VERSION "${VERSION}")
configure_file("${SOURCE}/Info.plist.in" "${staging}/Contents/Info.plist" @ONLY)
file(CHMOD "${staging}/Contents/Info.plist" PERMISSIONS ${file_mode})

# Nested code first: the bundle's seal holds each program as signed.
sign(/Contents/MacOS/TalvoAgent com.talvo.ip.connection)
sign(/Contents/MacOS/TalvoRouting com.talvo.ip.routing)
sign(/Contents/Helpers/sing-box com.talvo.ip.core)

# The signature is part of the core's bytes, so the manifest names the core
# as signed, and the bundle's seal, made last, covers the manifest.
file(SHA256 "${staging}/Contents/Helpers/sing-box" CORE_SHA256)
configure_file("${SOURCE}/CoreManifest.plist.in" "${staging}/Contents/Resources/CoreManifest.plist" @ONLY)
file(CHMOD "${staging}/Contents/Resources/CoreManifest.plist" PERMISSIONS ${file_mode})

# The bundle, through its main executable, with a seal of every other file.
sign("" com.talvo.ip.prototype)

file(REMOVE_RECURSE "${BUNDLE}")
file(RENAME "${staging}" "${BUNDLE}")
file(TOUCH "${STAMP}")
