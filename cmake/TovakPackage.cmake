# The installed tree and its Debian package.
#
#   <prefix>/share/tovak-mac/tovak-mac                 the program
#   <prefix>/share/tovak-mac/scripts/audio_process_tap the audio helper
#   <prefix>/share/tovak-mac/assets/...                templates, sounds (with fresh filter caches), screenshots
#   <prefix>/bin/tovak-mac -> ../share/tovak-mac/tovak-mac
#
# The program sits beside scripts/ and assets/ because it finds its files from its own resolved folder: the
# resource roots take that folder as the package, and the recorder looks for scripts/audio_process_tap under
# it and its ancestors. bin/ holds only a relative link, so the tree can be moved or staged by DESTDIR.
set(TOVAK_PKG_DIR ${CMAKE_INSTALL_DATADIR}/tovak-mac)
# Installing (and so cpack) takes what is built and builds nothing itself: scripts/package builds only the
# installed targets, not every test suite.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS tovak-mac RUNTIME DESTINATION ${TOVAK_PKG_DIR})
install(TARGETS audio_process_tap RUNTIME DESTINATION ${TOVAK_PKG_DIR}/scripts)
install(DIRECTORY assets DESTINATION ${TOVAK_PKG_DIR} PATTERN "*.npy" EXCLUDE)

# The combat command writes the filtered-sample cache when it is missing or older than the WAV; a normal user
# cannot write into an installed share directory, so the caches are made here and installed after the WAVs.
add_executable(tovak_sample_cache ${PROJECT_SOURCE_DIR}/cmake/tools/sample_cache.cpp)
target_compile_options(tovak_sample_cache PRIVATE ${TOVAK_WARNINGS})
target_link_libraries(tovak_sample_cache PRIVATE tovak_audio)
set(_cache_dir ${PROJECT_BINARY_DIR}/package/assets/sounds)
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
install(FILES ${_caches} DESTINATION ${TOVAK_PKG_DIR}/assets/sounds)

file(RELATIVE_PATH _bin_to_program /tovak/${CMAKE_INSTALL_BINDIR} /tovak/${TOVAK_PKG_DIR}/tovak-mac)
install(CODE "
  set(_bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  file(MAKE_DIRECTORY \"\${_bin}\")
  file(CREATE_LINK \"${_bin_to_program}\" \"\${_bin}/tovak-mac\" SYMBOLIC)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${_bin}/tovak-mac\")
")
install(FILES ${PROJECT_SOURCE_DIR}/COPYRIGHT DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)

# cpack -G DEB: only what the install lines above name; the practice game is a test fixture and installs
# nothing.
set(CPACK_PACKAGE_NAME tovak-mac)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "tovak-mac developers")
set(CPACK_PACKAGE_CONTACT "tovak-mac developers <tovak-mac@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line assistant that plays parts of the game Korvel")
set(CPACK_PACKAGE_DESCRIPTION
    "tovak-mac fishing plays the fishing mini-game, tovak-mac combat dodges and counters by ear, and tovak-mac\n test checks the stored templates. Runs against X11 and PulseAudio.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/COPYRIGHT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # tovak-mac_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
