# Every dependency comes from Debian packages; none is vendored.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(GTest REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(ICU 72 REQUIRED COMPONENTS uc i18n)
find_package(leveldb REQUIRED)
# SQLite::SQLite3 is made here rather than by FindSQLite3 (which leaves an
# existing target alone) so that the program can link the static archive:
# see tess_dep below.
add_library(SQLite::SQLite3 INTERFACE IMPORTED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(libssh REQUIRED)
find_package(pugixml REQUIRED)
find_package(Boost 1.74 REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
if(TESS_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Short, stable names for package CMakeLists.txt files.
#
# ICU and RE2: a target whose TESS_STATIC_DEPS property is on (the
# program) links Debian's static archives of them, so its start-up neither
# maps nor relocates large shared libraries that most commands touch late
# or never (they initialise themselves on first use);
# every other target (tests, benchmarks) links the shared ones. Without the
# archives the program links the shared libraries too.
find_library(TESS_ICUUC_A NAMES libicuuc.a)
find_library(TESS_ICUDATA_A NAMES libicudata.a)
find_library(TESS_RE2_A NAMES libre2.a)
find_library(TESS_CRYPTO_A NAMES libcrypto.a)
find_library(TESS_LEVELDB_A NAMES libleveldb.a)
find_library(TESS_SNAPPY_A NAMES libsnappy.a)
find_library(TESS_SQLITE_A NAMES libsqlite3.a)
find_library(TESS_PUGIXML_A NAMES libpugixml.a)
find_library(TESS_ARGON2_A NAMES libargon2.a)
set(tess_static "$<BOOL:$<TARGET_PROPERTY:TESS_STATIC_DEPS>>")
function(tess_dep name shared)
  add_library(${name} INTERFACE IMPORTED)
  if(ARGN)
    target_link_libraries(${name} INTERFACE
      "$<$<NOT:${tess_static}>:${shared}>"
      "$<${tess_static}:${ARGN}>")
    target_include_directories(${name} INTERFACE
      $<TARGET_PROPERTY:${shared},INTERFACE_INCLUDE_DIRECTORIES>)
  else()
    target_link_libraries(${name} INTERFACE ${shared})
  endif()
endfunction()
if(TESS_ICUUC_A AND TESS_ICUDATA_A AND TESS_RE2_A AND TESS_CRYPTO_A)
  tess_dep(dep::icu ICU::uc "${TESS_ICUUC_A};${TESS_ICUDATA_A};${CMAKE_DL_LIBS}")
  tess_dep(dep::re2 PkgConfig::RE2 "${TESS_RE2_A}")
  # libcrypto stays shared (libcurl and libssh, loaded on first use, bring
  # the shared one, and two copies of OpenSSL in one process would not share
  # their state), but the program loads it on first use as well, through
  # the forwarders of extras/lazycrypto.
  tess_dep(dep::crypto OpenSSL::Crypto extras_lazycrypto)
else()
  tess_dep(dep::icu ICU::uc)
  tess_dep(dep::re2 PkgConfig::RE2)
  tess_dep(dep::crypto OpenSSL::Crypto)
endif()
# LevelDB (with Snappy), SQLite, pugixml and Argon2 the same way: each shared
# library costs every command its mapping, symbol binding and relocated
# pages at start-up, and no library loaded later brings its own copy.
if(TESS_LEVELDB_A AND TESS_SNAPPY_A AND TESS_SQLITE_A AND TESS_PUGIXML_A
   AND TESS_ARGON2_A)
  tess_dep(dep::leveldb leveldb::leveldb
    "${TESS_LEVELDB_A};${TESS_SNAPPY_A};Threads::Threads")
  tess_dep(dep::pugixml pugixml::pugixml "${TESS_PUGIXML_A}")
  tess_dep(dep::argon2 PkgConfig::ARGON2 "${TESS_ARGON2_A};Threads::Threads")
  target_link_libraries(SQLite::SQLite3 INTERFACE
    "$<$<NOT:${tess_static}>:${SQLite3_LIBRARIES}>"
    "$<${tess_static}:${TESS_SQLITE_A};Threads::Threads;${CMAKE_DL_LIBS};m>")
else()
  tess_dep(dep::leveldb leveldb::leveldb)
  tess_dep(dep::pugixml pugixml::pugixml)
  tess_dep(dep::argon2 PkgConfig::ARGON2)
  target_link_libraries(SQLite::SQLite3 INTERFACE ${SQLite3_LIBRARIES})
endif()
target_include_directories(SQLite::SQLite3 INTERFACE ${SQLite3_INCLUDE_DIRS})
# libssh is never linked: extras/lazyssh loads it on first use.
