# The installed tree and its Debian package, laid out as Debian keeps a program with private helpers:
#
#   <prefix>/libexec/tovak-mac/tovak-mac                  the program
#   <prefix>/libexec/tovak-mac/scripts/audio_process_tap  the audio helper
#   <prefix>/share/tovak-mac/assets/...                   templates, sounds (with fresh filter caches), screenshots
#   <prefix>/bin/tovak-mac -> ../libexec/tovak-mac/tovak-mac
#   <prefix>/share/man/man1/tovak-mac.1.gz
#   <prefix>/share/doc/tovak-mac/copyright, changelog.gz
#
# The program finds everything from its own resolved folder: a folder named tovak-mac in libexec/ (or lib/)
# takes <prefix>/share/tovak-mac as the package's data, and the helper is scripts/audio_process_tap under the
# program's folder, as in the source tree. The folder names are fixed, not the GNUInstallDirs variables, since
# the program relies on them. bin/ holds only a relative link, so the tree can be moved or staged by DESTDIR.
set(TOVAK_PROGRAM_DIR libexec/tovak-mac)
set(TOVAK_DATA_DIR share/tovak-mac)
# Installing (and so cpack) takes what is built and builds nothing itself: scripts/package builds only the
# installed targets, not every test suite.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS tovak-mac RUNTIME DESTINATION ${TOVAK_PROGRAM_DIR})
install(TARGETS audio_process_tap RUNTIME DESTINATION ${TOVAK_PROGRAM_DIR}/scripts)
install(DIRECTORY assets DESTINATION ${TOVAK_DATA_DIR} PATTERN "*.npy" EXCLUDE)

# The combat command writes the filtered-sample cache when it is missing or older than the WAV; a normal user
# cannot write into an installed share directory, so the caches are made here and installed after the WAVs.
add_executable(tovak_sample_cache ${PROJECT_SOURCE_DIR}/cmake/tools/sample_cache.cpp)
target_compile_options(tovak_sample_cache PRIVATE ${TOVAK_WARNINGS})
target_link_libraries(tovak_sample_cache PRIVATE tovak_audio)
set(_pkg_dir ${PROJECT_BINARY_DIR}/package)
set(_cache_dir ${_pkg_dir}/assets/sounds)
set(_caches "")
foreach(wav dodge.wav counter.wav)
  set(_cache ${_cache_dir}/${wav}_32000_4_1000.npy)
  add_custom_command(OUTPUT ${_cache}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_cache_dir}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${_cache}
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/assets/sounds/${wav} ${_cache_dir}/${wav}
    COMMAND tovak_sample_cache ${_cache_dir}/${wav}
    DEPENDS tovak_sample_cache ${PROJECT_SOURCE_DIR}/assets/sounds/${wav}
    VERBATIM)
  list(APPEND _caches ${_cache})
endforeach()
add_custom_target(tovak_sample_caches ALL DEPENDS ${_caches})
install(FILES ${_caches} DESTINATION ${TOVAK_DATA_DIR}/assets/sounds)

# The manual page and the changelog carry the version too; a release that forgets one of them fails here, not
# in a packager's check.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog _changelog_head LIMIT_COUNT 1)
if(NOT _changelog_head MATCHES "^tovak-mac \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog does not start with version ${PROJECT_VERSION}: ${_changelog_head}")
endif()
file(STRINGS ${PROJECT_SOURCE_DIR}/docs/tovak-mac.1 _man_th REGEX "^\\.TH ")
if(NOT _man_th MATCHES "\"tovak-mac ${PROJECT_VERSION}\"")
  message(FATAL_ERROR "docs/tovak-mac.1 does not name version ${PROJECT_VERSION}: ${_man_th}")
endif()

# Debian keeps manual pages and changelogs gzip-compressed at the highest level, without a name or time stamp
# in the header, so that the same sources give the same package.
set(_man ${_pkg_dir}/tovak-mac.1.gz)
set(_changelog ${_pkg_dir}/changelog.gz)
add_custom_command(OUTPUT ${_man} ${_changelog}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_pkg_dir}
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/docs/tovak-mac.1 ${_pkg_dir}/tovak-mac.1
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/packaging/changelog ${_pkg_dir}/changelog
  COMMAND gzip -9nf ${_pkg_dir}/tovak-mac.1 ${_pkg_dir}/changelog
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/tovak-mac.1 ${PROJECT_SOURCE_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(tovak_package_docs ALL DEPENDS ${_man} ${_changelog})
install(FILES ${_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${_changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/COPYRIGHT DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)

file(RELATIVE_PATH _bin_to_program /tovak/${CMAKE_INSTALL_BINDIR} /tovak/${TOVAK_PROGRAM_DIR}/tovak-mac)
install(CODE "
  set(_bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  file(MAKE_DIRECTORY \"\${_bin}\")
  file(CREATE_LINK \"${_bin_to_program}\" \"\${_bin}/tovak-mac\" SYMBOLIC)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${_bin}/tovak-mac\")
")

# cpack -G DEB: only what the install lines above name; the practice game is a test fixture and installs
# nothing.
set(CPACK_PACKAGE_NAME tovak-mac)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "tovak-mac developers")
set(CPACK_PACKAGE_CONTACT "tovak-mac maintainers <maintainers@users.noreply.c-seed-91aaf30c.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "assistant that plays parts of the game Korvel on X11")
# Lines as Debian shows them (CPack indents each and marks the blank one); every one under 80 columns. No
# double quotes or semicolons: they would not reach the control file as written.
set(CPACK_PACKAGE_DESCRIPTION [[
tovak-mac watches the window and the sound of the desktop game Korvel and
sends it synthetic input. Its fishing command plays the fishing mini-game,
its combat command dodges and counters when the game's warning sound is
heard, and its test command checks the shipped templates against stored
screenshots. Global hotkeys save screenshots of the game window and
recordings of its sound while a command runs.

It runs against X11 (with or without a window manager, or XWayland) and
PulseAudio or PipeWire.]])
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # tovak-mac_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
