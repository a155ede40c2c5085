# The service the development build trusts: the sandbox's stand-in for it
# answers at this host and signs its answers with a key made on this machine,
# once per build tree. The private half stays in a directory only the builder
# may enter; the public half and its id are compiled into the programs.
set(TALVO_STANDIN_SERVICE_HOST "service.talvo.test")
set(TALVO_STANDIN_SERVICE_DIRECTORY "${CMAKE_BINARY_DIR}/service")

# Sets the three variables named to the stand-in's host, key id (35
# characters, like the service's own) and public key (PKCS#1 RSAPublicKey DER
# in standard base64).
function(talvo_stand_in_service host_out key_id_out public_key_out)
    set(directory "${TALVO_STANDIN_SERVICE_DIRECTORY}")
    set(key "${directory}/update-signing.key")
    set(public_der "${directory}/update-signing.der")
    find_program(TALVO_OPENSSL openssl REQUIRED)
    if(NOT EXISTS "${key}")
        file(MAKE_DIRECTORY "${directory}")
        file(CHMOD "${directory}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
        # Made under another name and renamed, so an interrupted
        # configuration never leaves half a key behind.
        execute_process(
            COMMAND "${TALVO_OPENSSL}" genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out "${key}.part"
            RESULT_VARIABLE made OUTPUT_QUIET ERROR_QUIET)
        if(NOT made EQUAL 0)
            message(FATAL_ERROR "Could not make the stand-in service's signing key with ${TALVO_OPENSSL}")
        endif()
        file(CHMOD "${key}.part" FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
        file(RENAME "${key}.part" "${key}")
    endif()
    execute_process(
        COMMAND "${TALVO_OPENSSL}" rsa -in "${key}" -RSAPublicKey_out -outform DER -out "${public_der}"
        RESULT_VARIABLE exported OUTPUT_QUIET ERROR_QUIET)
    execute_process(
        COMMAND "${TALVO_OPENSSL}" base64 -A -in "${public_der}"
        RESULT_VARIABLE encoded OUTPUT_VARIABLE public_key OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT exported EQUAL 0 OR NOT encoded EQUAL 0)
        message(FATAL_ERROR "Could not read the stand-in service's key ${key}")
    endif()
    file(SHA256 "${public_der}" digest)
    string(SUBSTRING "${digest}" 0 14 fingerprint)
    set(key_id "talvo-update-standin-${fingerprint}")
    # What the sandbox hands the stand-in besides the key.
    file(WRITE "${directory}/host" "${TALVO_STANDIN_SERVICE_HOST}\n")
    file(WRITE "${directory}/key-id" "${key_id}\n")
    set(${host_out} "${TALVO_STANDIN_SERVICE_HOST}" PARENT_SCOPE)
    set(${key_id_out} "${key_id}" PARENT_SCOPE)
    set(${public_key_out} "${public_key}" PARENT_SCOPE)
endfunction()
