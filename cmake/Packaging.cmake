# What a package of mervok holds beside the binary, and the Debian package itself.
#
# The shell completions and the manual page are made at build time by mervok-describe from the program's
# command table and help texts; the systemd user unit is the one `mervok daemon install` writes for the
# installed binary. `cmake --build build --target package` makes build/mervok_VERSION_ARCH.deb.

include(GNUInstallDirs)

set(_share ${PROJECT_BINARY_DIR}/share)
set(_describe_outputs)
foreach(_kind bash zsh fish man)
  if(_kind STREQUAL "bash")
    set(_out ${_share}/bash-completion/completions/mervok)
  elseif(_kind STREQUAL "zsh")
    set(_out ${_share}/zsh/vendor-completions/_mervok)
  elseif(_kind STREQUAL "fish")
    set(_out ${_share}/fish/vendor_completions.d/mervok.fish)
  else()
    set(_out ${_share}/man/man1/mervok.1)
  endif()
  get_filename_component(_dir ${_out} DIRECTORY)
  add_custom_command(OUTPUT ${_out}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${_dir}
                     COMMAND mervok-describe ${_kind} ${_out}
                     DEPENDS mervok-describe
                     COMMENT "Writing ${_out}" VERBATIM)
  list(APPEND _describe_outputs ${_out})
endforeach()
add_custom_command(OUTPUT ${_share}/man/man1/mervok.1.gz
                   COMMAND gzip -9 -n -k -f ${_share}/man/man1/mervok.1
                   DEPENDS ${_share}/man/man1/mervok.1 VERBATIM)
# The changelog of a native Debian package, in the package's doc directory.
set(_changelog ${PROJECT_BINARY_DIR}/share/doc/mervok/changelog)
add_custom_command(OUTPUT ${_changelog}.gz
                   COMMAND ${CMAKE_COMMAND} -DOUT=${_changelog} -DVERSION=${PROJECT_VERSION} -DWHEN=${MERVOK_DATE_EFFECTIVE}
                           -DCOMMIT=${MERVOK_COMMIT_EFFECTIVE} -P ${PROJECT_SOURCE_DIR}/cmake/changelog.cmake
                   COMMAND gzip -9 -n -f ${_changelog}
                   DEPENDS ${PROJECT_SOURCE_DIR}/cmake/changelog.cmake VERBATIM)
add_custom_target(mervok_docs ALL DEPENDS ${_describe_outputs} ${_share}/man/man1/mervok.1.gz ${_changelog}.gz)

install(FILES ${_share}/bash-completion/completions/mervok DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${_share}/zsh/vendor-completions/_mervok DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${_share}/fish/vendor_completions.d/mervok.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(FILES ${_share}/man/man1/mervok.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${_changelog}.gz ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The unit names the binary where this installation puts it, so it is written at install time, by the
# program's own `daemon install --print`.
install(CODE "
  set(_prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(_unit_dir \"\$ENV{DESTDIR}\${_prefix}/lib/systemd/user\")
  file(MAKE_DIRECTORY \"\${_unit_dir}\")
  execute_process(COMMAND \"$<TARGET_FILE:mervok>\" daemon install --print --bin \"\${_prefix}/bin/mervok\"
                  OUTPUT_FILE \"\${_unit_dir}/mervok.service\" RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR \"mervok daemon install --print failed: \${_rc}\")
  endif()
  message(STATUS \"Installing: \${_unit_dir}/mervok.service\")
")

# ---- The Debian package ----
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mervok)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "mervok developers <dev@mervok.dev>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SPIFFE identities and instant NATS wake-ups for agent sessions")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The install code above sees the package's prefix, not the staging directory.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX ${CPACK_PACKAGING_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${MERVOK_DOCS_URL}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGE_DESCRIPTION
    "mervok joins a developer's machine to an account on a network, keeps its
SPIFFE identity fresh as the SPIRE agent of the machine, and runs commands
(AI coding agents) in sessions with their own scoped identity. A daemon,
run by the systemd user unit, relays NATS events to waiting sessions.")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "xdg-utils")  # login opens the browser with xdg-open
include(CPack)

# ---- Tests of what a package holds ----
# The completions as the shells load them, the unit as systemd reads it, and (label "package") the package
# itself: `ctest -L package`.
add_test(NAME package.completions
         COMMAND bash ${PROJECT_SOURCE_DIR}/tests/package/completion_test.sh ${_share})
add_test(NAME package.units COMMAND bash ${PROJECT_SOURCE_DIR}/tests/package/unit_test.sh $<TARGET_FILE:mervok>)
add_test(NAME package.deb COMMAND bash ${PROJECT_SOURCE_DIR}/tests/package/package_test.sh ${PROJECT_BINARY_DIR})
set_tests_properties(package.completions package.units PROPERTIES LABELS "package;install")
set_tests_properties(package.deb PROPERTIES LABELS package TIMEOUT 300)
