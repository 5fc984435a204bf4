# Installation and the Debian package. The server starts a helper from
# <base>/Helpers/<name>/, and the helper finds its configuration and writes
# its log beside itself, so the install prefix is the server's base directory.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /opt/Velmora CACHE PATH "The server's base directory" FORCE)
endif()
set(NORRITH_HELPER_HOME Helpers/norrith-helper)
# Folders the install makes are 0755 whatever the umask of whoever installs
# or packages: the server runs the helper from one of them, and a folder
# others may write lets them replace the executable.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})

# `make install` installs this component. An administrator's
# norrith-helper.cfg is never among the installed files, so no install or
# package upgrade can overwrite it.
install(TARGETS norrith-helper RUNTIME DESTINATION ${NORRITH_HELPER_HOME} COMPONENT helper)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/norrith-helper.cfg.sample DESTINATION ${NORRITH_HELPER_HOME}
  COMPONENT helper)

# What Debian asks of every package besides: copyright and changelog.
execute_process(COMMAND gzip -9nc ${CMAKE_CURRENT_LIST_DIR}/changelog
  OUTPUT_FILE ${CMAKE_BINARY_DIR}/changelog.gz)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${CMAKE_BINARY_DIR}/changelog.gz
  DESTINATION /usr/share/doc/norrith-helper COMPONENT debian)
# lintian's own file of tags that do not apply, with the reasons.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/lintian-overrides DESTINATION /usr/share/lintian/overrides
  RENAME norrith-helper COMPONENT debian)

# `make package`: cpack in the build directory, from what is built there.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME norrith-helper)
set(CPACK_PACKAGE_VERSION 1.0.0)  # the version the executable logs at start
set(CPACK_PACKAGE_CONTACT "Norrith Labs <packages@norrith.example>")
set(CPACK_PACKAGE_VENDOR "Norrith Labs")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "file search and sync index helper for the Velmora server")
set(CPACK_PACKAGE_DESCRIPTION "A helper process that the Velmora mail and groupware server starts
beside itself. It keeps one SQLite FTS5 index per user account over that
account's file storage and answers file searches and incremental sync
requests; its live watcher applies changes as they happen and posts them
to a hub over HTTP.")
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/Velmora)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://norrith.example)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# poppler's CMaps and encoding tables: without them, PDF text in fonts that
# need them (CJK fonts that are not embedded) is lost, and nothing else.
# Tesseract's English data is what `ocr = on` reads by default (other
# languages: their tesseract-ocr-<lang> packages).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "poppler-data, tesseract-ocr-eng")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
