# Copies a private file (the service's signing key) so that the copy is readable by its
# owner alone.   cmake -DSOURCE=<file> -DTARGET=<file> -P InstallPrivateFile.cmake
foreach(v SOURCE TARGET)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "InstallPrivateFile: ${v} is not set")
  endif()
endforeach()
get_filename_component(_dir "${TARGET}" DIRECTORY)
file(MAKE_DIRECTORY "${_dir}")
file(REMOVE "${TARGET}")
file(COPY_FILE "${SOURCE}" "${TARGET}")
file(CHMOD "${TARGET}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
