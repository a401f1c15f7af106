# What `cpack` packs from a Linux build: the Debian package
# zendrova_<version>_amd64.deb and the tarball
# zendrova-<version>-linux-amd64.tar.gz, each with the program, its manual
# page and the bash, zsh and fish completions (scripts/package.sh runs it).
# package.sh builds the packed targets itself: packing needs no full build.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)
set(ZV_PACKAGE_README ${CMAKE_SOURCE_DIR}/README.md)
install(TARGETS zendrova RUNTIME DESTINATION bin COMPONENT zendrova)
install(FILES ${ZV_DOCS_DIR}/zendrova.1.gz DESTINATION share/man/man1 COMPONENT zendrova)
install(FILES ${ZV_DOCS_DIR}/completions/zendrova.bash DESTINATION share/bash-completion/completions
        RENAME zendrova COMPONENT zendrova)
install(FILES ${ZV_DOCS_DIR}/completions/_zendrova DESTINATION share/zsh/vendor-completions COMPONENT zendrova)
install(FILES ${ZV_DOCS_DIR}/completions/zendrova.fish DESTINATION share/fish/vendor_completions.d
        COMPONENT zendrova)
install(FILES ${ZV_PACKAGE_README} DESTINATION share/doc/zendrova COMPONENT zendrova)

set(CPACK_GENERATOR DEB TGZ)
set(CPACK_COMPONENTS_ALL zendrova)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_PACKAGE_NAME zendrova)
set(CPACK_PACKAGE_VENDOR "Zendrova")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Zendrova CLI - route webhooks to your localhost and public destinations")
set(CPACK_PACKAGE_FILE_NAME zendrova-${PROJECT_VERSION}-linux-amd64)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Zendrova <support@zendrova.com>")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The Zendrova CLI keeps a WebSocket tunnel open to the Zendrova relay and replays\n each webhook on a server on your own machine.")
# The library packages the program links against, worked out by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
include(CPack)
