# Lays out Talvo IP.app: programs, resources, the daemons' property lists,
# Info.plist, and the core manifest with the SHA-256 of the core as it
# stands in the bundle. Run by the build with -D BUNDLE, SOURCE, VERSION,
# APP_PROGRAM, AGENT_PROGRAM, ROUTING_PROGRAM, CORE_PROGRAM, STAMP.
file(REMOVE_RECURSE "${BUNDLE}")
set(executable_mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(file_mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

function(place source directory name mode)
    file(MAKE_DIRECTORY "${BUNDLE}/${directory}")
    file(COPY_FILE "${source}" "${BUNDLE}/${directory}/${name}")
    file(CHMOD "${BUNDLE}/${directory}/${name}" PERMISSIONS ${${mode}})
endfunction()

place("${APP_PROGRAM}" Contents/MacOS "Talvo IP" executable_mode)
place("${AGENT_PROGRAM}" Contents/MacOS TalvoAgent executable_mode)
place("${ROUTING_PROGRAM}" Contents/MacOS TalvoRouting executable_mode)
place("${CORE_PROGRAM}" Contents/Helpers sing-box executable_mode)
place("${SOURCE}/manage-background.sh" Contents/Resources manage-background.sh executable_mode)
foreach(daemon com.talvo.ip.connection com.talvo.ip.routing.control com.talvo.ip.routing.data)
    place("${SOURCE}/LaunchDaemons/${daemon}.plist" Contents/Library/LaunchDaemons "${daemon}.plist" file_mode)
endforeach()

set(TALVO_VERSION "${VERSION}")
configure_file("${SOURCE}/Info.plist.in" "${BUNDLE}/Contents/Info.plist" @ONLY)
file(CHMOD "${BUNDLE}/Contents/Info.plist" PERMISSIONS ${file_mode})

# The manifest names the core exactly as it lies in the bundle.
file(SHA256 "${BUNDLE}/Contents/Helpers/sing-box" CORE_SHA256)
configure_file("${SOURCE}/CoreManifest.plist.in" "${BUNDLE}/Contents/Resources/CoreManifest.plist" @ONLY)
file(CHMOD "${BUNDLE}/Contents/Resources/CoreManifest.plist" PERMISSIONS ${file_mode})

file(TOUCH "${STAMP}")
