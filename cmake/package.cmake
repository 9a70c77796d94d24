# Installation layout and the Debian package (`cpack -G DEB` in the build directory), plus the
# check of the API description.

# The package holds only the service binary: installing must not wait for every test target.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)
install(TARGETS hostprobe RUNTIME DESTINATION bin)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/hostprobe.service ${PROJECT_SOURCE_DIR}/packaging/hostprobe@.service
        DESTINATION lib/systemd/system)
# Holds the password once the operator sets it, hence root-only.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/hostprobe.default DESTINATION /etc/default
        RENAME hostprobe PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/api/openapi.yaml
              ${PROJECT_SOURCE_DIR}/packaging/copyright
        DESTINATION share/doc/hostprobe)
# Where the README's links lead: the operator's pages beside it.
install(FILES ${PROJECT_SOURCE_DIR}/docs/fleet.md ${PROJECT_SOURCE_DIR}/docs/limits.md ${PROJECT_SOURCE_DIR}/docs/detail.md ${PROJECT_SOURCE_DIR}/docs/tls.md
        ${PROJECT_SOURCE_DIR}/docs/dns.md ${PROJECT_SOURCE_DIR}/docs/deploy.md
        DESTINATION share/doc/hostprobe/docs)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/hostprobe.logrotate DESTINATION /etc/logrotate.d RENAME hostprobe)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/hostprobe.tmpfiles DESTINATION lib/tmpfiles.d RENAME hostprobe.conf)
# Debian policy wants the changelog compressed, reproducibly (no name, no time stamp).
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/changelog.Debian.gz
                   COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/changelog > ${CMAKE_BINARY_DIR}/changelog.Debian.gz
                   DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog)
add_custom_target(package_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/changelog.Debian.gz)
# Made with the binary, so that `cpack` works after any build of it (scripts/build builds only the
# binary; the install step does not build, see above).
add_dependencies(hostprobe package_changelog)
install(FILES ${CMAKE_BINARY_DIR}/changelog.Debian.gz DESTINATION share/doc/hostprobe)
# Examples for running a fleet (see docs/fleet.md), not read by the service.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/fleet/haproxy.cfg ${PROJECT_SOURCE_DIR}/packaging/fleet/nginx.conf
              ${PROJECT_SOURCE_DIR}/packaging/fleet/redis.conf
              ${PROJECT_SOURCE_DIR}/packaging/fleet/haproxy-tls.cfg ${PROJECT_SOURCE_DIR}/packaging/fleet/nginx-tls.conf
              ${PROJECT_SOURCE_DIR}/packaging/fleet/nginx-tls-passthrough.conf
        DESTINATION share/doc/hostprobe/fleet)

set(CPACK_PACKAGE_NAME hostprobe)
set(CPACK_PACKAGE_VENDOR "hostprobe")
set(CPACK_PACKAGE_CONTACT "hostprobe maintainers <hostprobe@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP service that probes web targets for response time and reachability")
set(CPACK_PACKAGE_DESCRIPTION "hostprobe answers JSON requests on port 8080: it measures the HTTP response
time of target URLs (following redirects up to a given limit) and whether
hosts accept TCP connections. Callers authenticate with HTTP Basic
authentication and are rate-limited per client address.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the binary links dynamically; everything else (Asio, our code) is compiled in.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.36), libstdc++6 (>= 12), libgcc-s1, libssl3 (>= 3.0), zlib1g, libbrotli1, libhiredis0.14, libc-ares2 (>= 1.18)")
# A fleet shares its rate-limit windows in a Redis, which may run on another host.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "redis-server, haproxy | nginx")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

if(HOSTPROBE_TESTS)
  # Installs the pinned validator from tests/api/package-lock.json into the build directory.
  add_test(NAME api_openapi
           COMMAND ${PROJECT_SOURCE_DIR}/tests/api/validate ${CMAKE_BINARY_DIR}/api-validator)
  set_tests_properties(api_openapi PROPERTIES LABELS api TIMEOUT 300 SKIP_RETURN_CODE 77)
endif()
