# The Windows package: a ZIP made by CPack from the install rules (cpack -G ZIP in the
# Windows build folder, as scripts/build-windows does), pinfinch.exe with the README and
# the license at its top.
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME pinfinch)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_FILE_NAME pinfinch-${PROJECT_VERSION}-windows-x86_64)
set(CPACK_STRIP_FILES ON)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
include(CPack)
