# Builds the demo self-update feed of brax-service: the installer tolva-app-setup carrying the
# manager's program, and update.json describing it with its SHA-256 (the service offers the
# installer only while the digest matches).
#   cmake -DSETUP=<tolva-app-setup> -DPROGRAM=<tolva-app> -DFEED=<folder> -DVERSION=<a.b.c.d>
#         -P BuildUpdateFeed.cmake
foreach(v SETUP PROGRAM FEED VERSION)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "BuildUpdateFeed: ${v} is not set")
  endif()
endforeach()

set(_installer tolva-app-setup.bin)
file(MAKE_DIRECTORY "${FEED}")
file(REMOVE "${FEED}/update.json" "${FEED}/run-requested")
execute_process(COMMAND "${SETUP}" "--pack=${FEED}/${_installer}" "tolva-app=${PROGRAM}"
                RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "BuildUpdateFeed: packing the installer failed (${_rc})")
endif()
file(SHA256 "${FEED}/${_installer}" _sha)
file(WRITE "${FEED}/update.json"
     "{\"version\": \"${VERSION}\", \"installer\": \"${_installer}\", \"sha256\": \"${_sha}\"}\n")
