# The Debian package, built by CPack from the install rules (cmake/Install.cmake). `make package`
# configures a Release build under /usr for it; the package's name, version and architecture
# give its file name: morv-upload_<version>_<arch>.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME morv-upload)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the morv-upload authors")
set(CPACK_PACKAGE_CONTACT "morv-upload maintainers <maintainers@morv-upload.example>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Run-time dependencies are read from the binaries by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# Folders the package creates are 0755 whatever the builder's umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "create products in bulk on the Morv product service")
set(CPACK_PACKAGE_DESCRIPTION [=[
morv-upload reads a CSV file of products, checks the whole file and lists
every fault, then logs in to the Morv product service once and creates one
product per row, with its extra-content document. SKUs the service already
has are skipped. Every product created is recorded at once in a JSON resume
log, so an interrupted run continues where it stopped.

Options answer every question in advance for unattended runs, write a
per-row report and set aside the rows that were not created.

The package also holds morv-sandbox, a local test double of the service with
a built-in demo account, to try files and scripts without an account.]=])

include(CPack)
