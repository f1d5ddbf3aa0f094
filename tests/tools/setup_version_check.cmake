# movora_setup_version_fields in script mode, as configure runs it:
#   cmake -DVERSION=<value> -P setup_version_check.cmake
# Ends with configure's own error when the function stops; otherwise prints
# the fields that go into the resource compiler and the manifest.
cmake_minimum_required(VERSION 3.20)
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/setup_version.cmake")
movora_setup_version_fields("${VERSION}" commas quad)
message(STATUS "numbers: ${commas}; manifest: ${quad}")
