# Install rules and the Debian package (`make deb`, or `cpack -G DEB` in the
# build folder). Layout:
#   /usr/bin/zembo_code                      the service
#   /usr/lib/zembo-code/zembo_box_agent      process 1 of every box, mounted into it
#   /etc/zembo_code/{lang/,logging.yaml,.env}  its working directory (conffiles)
#   /lib/systemd/system/zembo-code.service   the unit
#   /usr/sbin/zembo-code-images              builds the sandbox images
#   /usr/share/zembo-code/{scripts,images}/  what that command runs
#   /var/lib/zembo-code/                     the submissions' store (made by postinst)
# Templates and image recipes are installed by pattern, so a new language
# needs no edit here.
set(ZEMBO_ETC /etc/zembo_code)
set(ZEMBO_SHARE /usr/share/zembo-code)

install(TARGETS zembo_code RUNTIME DESTINATION bin)
# Where the service looks for it when it is not beside the service (exec/box_agent.hpp).
install(TARGETS zembo_box_agent RUNTIME DESTINATION lib/zembo-code)
# The agent is static on purpose; lintian is told so.
install(FILES packaging/lintian-overrides DESTINATION share/lintian/overrides
    RENAME zembo-code)
install(DIRECTORY lang/ DESTINATION ${ZEMBO_ETC}/lang FILES_MATCHING PATTERN "*.json")
install(FILES logging.yaml DESTINATION ${ZEMBO_ETC})
# Every line is a comment: the defaults hold until the operator edits it.
install(FILES .env.example DESTINATION ${ZEMBO_ETC} RENAME .env)
install(FILES packaging/zembo-code.service DESTINATION /lib/systemd/system)
install(PROGRAMS packaging/zembo-code-images DESTINATION sbin)
install(PROGRAMS scripts/images.sh DESTINATION ${ZEMBO_SHARE}/scripts)
install(FILES scripts/lib.sh DESTINATION ${ZEMBO_SHARE}/scripts)
# The recipes with their own files (images/<name>/: lock files that pin npm
# packages, files a recipe copies into its image).
install(DIRECTORY images/ DESTINATION ${ZEMBO_SHARE}/images
    PATTERN "node_modules" EXCLUDE)
install(FILES README.md DESTINATION share/doc/zembo-code)
# Debian wants the changelog compressed, reproducibly (no name or time).
set(ZEMBO_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${ZEMBO_CHANGELOG_GZ}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
    COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/packaging/changelog > ${ZEMBO_CHANGELOG_GZ}
    DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog)
add_custom_target(zembo_changelog ALL DEPENDS ${ZEMBO_CHANGELOG_GZ})
install(FILES ${ZEMBO_CHANGELOG_GZ} DESTINATION share/doc/zembo-code)

set(CPACK_PACKAGE_NAME zembo-code)
set(CPACK_PACKAGE_VERSION 0.1.0)
# Packagers set their own address: cmake -DZEMBO_MAINTAINER="Name <address>".
set(ZEMBO_MAINTAINER "zembo_code maintainers <maintainers@zembo-code.invalid>" CACHE STRING
    "Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${ZEMBO_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "code runner HTTP service using throw-away Docker containers")
set(CPACK_PACKAGE_DESCRIPTION "zembo_code answers POST /api/run by running the submitted
code in a throw-away Docker container under the limits of the language's
template, and returns what the program printed.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps finds the libraries the service links (libsqlite3-0 and libpq5 among them).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "docker.io, adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "debootstrap")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The conffiles list is written after the staging install (see conffiles.cmake).
set(CPACK_ZEMBO_CONFFILES ${CMAKE_BINARY_DIR}/packaging/conffiles)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/packaging/conffiles.cmake)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CPACK_ZEMBO_CONFFILES}
    ${CMAKE_SOURCE_DIR}/packaging/postinst
    ${CMAKE_SOURCE_DIR}/packaging/prerm
    ${CMAKE_SOURCE_DIR}/packaging/postrm)
include(CPack)
