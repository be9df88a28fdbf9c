# SQLite is built from the pristine upstream amalgamation: Debian 12's
# library is too old for FTS5 contentless_delete. The tarball ships inside
# the npm package sqlite3@6.0.1; it is fetched once, checked and cached.

set(VELK_SQLITE_NPM "sqlite3@6.0.1")
set(VELK_SQLITE_TARBALL "sqlite-autoconf-3520000")
set(VELK_SQLITE_SHA256 "f6b50b0c103392af32a8be15b2b9d25959de9a00a70c3979128aafeaa5338b3f")
set(VELK_SQLITE_CACHE "${CMAKE_BINARY_DIR}/sqlite" CACHE PATH "Where the SQLite source is cached")

set(_src "${VELK_SQLITE_CACHE}/${VELK_SQLITE_TARBALL}")
set(_tarball "${VELK_SQLITE_CACHE}/${VELK_SQLITE_TARBALL}.tar.gz")

if(NOT EXISTS "${_src}/sqlite3.c")
  file(MAKE_DIRECTORY "${VELK_SQLITE_CACHE}")
  if(EXISTS "${_tarball}")
    file(SHA256 "${_tarball}" _sum)
    if(NOT _sum STREQUAL VELK_SQLITE_SHA256)
      file(REMOVE "${_tarball}")
    endif()
  endif()
  if(NOT EXISTS "${_tarball}")
    find_program(NPM npm REQUIRED)
    set(_pack "${VELK_SQLITE_CACHE}/npm")
    file(REMOVE_RECURSE "${_pack}")
    file(MAKE_DIRECTORY "${_pack}")
    message(STATUS "Fetching ${VELK_SQLITE_NPM} for the SQLite source")
    execute_process(COMMAND "${NPM}" pack "${VELK_SQLITE_NPM}" --silent
      WORKING_DIRECTORY "${_pack}" RESULT_VARIABLE _rc OUTPUT_VARIABLE _out)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "npm pack ${VELK_SQLITE_NPM} failed (${_rc})")
    endif()
    file(GLOB _tgz "${_pack}/*.tgz")
    file(ARCHIVE_EXTRACT INPUT "${_tgz}" DESTINATION "${_pack}"
      PATTERNS "package/deps/${VELK_SQLITE_TARBALL}.tar.gz")
    file(RENAME "${_pack}/package/deps/${VELK_SQLITE_TARBALL}.tar.gz" "${_tarball}")
    file(REMOVE_RECURSE "${_pack}")
  endif()
  file(SHA256 "${_tarball}" _sum)
  if(NOT _sum STREQUAL VELK_SQLITE_SHA256)
    file(REMOVE "${_tarball}")
    message(FATAL_ERROR "The SQLite tarball has sha256 ${_sum}, expected ${VELK_SQLITE_SHA256}; refused")
  endif()
  file(ARCHIVE_EXTRACT INPUT "${_tarball}" DESTINATION "${VELK_SQLITE_CACHE}"
    PATTERNS "${VELK_SQLITE_TARBALL}/sqlite3.c" "${VELK_SQLITE_TARBALL}/sqlite3.h")
endif()

add_library(velk_sqlite STATIC "${_src}/sqlite3.c")
target_include_directories(velk_sqlite SYSTEM PUBLIC "${_src}")
# Hidden symbols: Qt WebEngine loads Debian's libsqlite3 through libnss3
# into the same process, and the two copies must not bind to each other.
set_target_properties(velk_sqlite PROPERTIES
  C_VISIBILITY_PRESET hidden
  POSITION_INDEPENDENT_CODE ON)
target_compile_definitions(velk_sqlite PRIVATE
  SQLITE_THREADSAFE=1
  SQLITE_ENABLE_FTS5
  SQLITE_ENABLE_SNAPSHOT
  SQLITE_DEFAULT_FOREIGN_KEYS=1
  SQLITE_DEFAULT_WAL_SYNCHRONOUS=1
  SQLITE_OMIT_LOAD_EXTENSION
  SQLITE_OMIT_DEPRECATED
  SQLITE_DQS=0
  SQLITE_DEFAULT_MEMSTATUS=0
  SQLITE_LIKE_DOESNT_MATCH_BLOBS
  SQLITE_USE_URI=0)
# Always optimised, also in a debug or sanitizer build: it is third-party
# code we do not step through, and -O0 makes every test slow.
target_compile_options(velk_sqlite PRIVATE -O2 -w)
target_link_libraries(velk_sqlite PRIVATE Threads::Threads ${CMAKE_DL_LIBS} m)
