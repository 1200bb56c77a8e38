# The libraries of the Windows build: static archives cross-built by scripts/windows-deps into
# VARDOK_WINDEPS (see cmake/mingw-w64.cmake), plus Windows' own system libraries. The result
# is one executable that needs only Windows' DLLs.
if(NOT VARDOK_WINDEPS)
  message(FATAL_ERROR "VARDOK_WINDEPS is not set: run scripts/build-windows")
endif()

add_compile_definitions(_WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX CURL_STATICLIB)
# Boost.System formats Windows' messages (a port that cannot be taken, say) in the ANSI code
# page unless told otherwise; the log and the console are UTF-8. Everything compiled must agree.
add_compile_definitions(BOOST_SYSTEM_USE_UTF8)
add_link_options(-static)
# Boost (Beast, Asio) and RapidJSON are header-only: the Linux packages' headers, linked into
# the prefix on their own, so no -I/usr/include brings glibc's headers along.
set(Boost_NO_BOOST_CMAKE ON)
set(BOOST_INCLUDEDIR ${VARDOK_WINDEPS}/include)
find_package(Boost 1.81 REQUIRED)
set(OPENSSL_USE_STATIC_LIBS ON)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
set(RAPIDJSON_INCLUDE_DIR ${VARDOK_WINDEPS}/include)

set(VARDOK_WIN32_SYSTEM_LIBRARIES secur32 shell32 ws2_32 mswsock crypt32 bcrypt advapi32 iphlpapi)

# Imported static libraries rather than bare archive paths: the linker reads archives once, in
# order, and only a target's own dependencies make CMake place OpenSSL after libpq.
find_library(VARDOK_PQ_LIBRARY libpq.a REQUIRED)
find_library(VARDOK_PGCOMMON_LIBRARY libpgcommon_shlib.a REQUIRED)
find_library(VARDOK_PGPORT_LIBRARY libpgport_shlib.a REQUIRED)
add_library(vardok_pgport STATIC IMPORTED)
set_target_properties(vardok_pgport PROPERTIES IMPORTED_LOCATION ${VARDOK_PGPORT_LIBRARY})
add_library(vardok_pgcommon STATIC IMPORTED)
set_target_properties(vardok_pgcommon PROPERTIES IMPORTED_LOCATION ${VARDOK_PGCOMMON_LIBRARY})
target_link_libraries(vardok_pgcommon INTERFACE vardok_pgport)
add_library(PostgreSQL::PostgreSQL STATIC IMPORTED)
set_target_properties(PostgreSQL::PostgreSQL PROPERTIES IMPORTED_LOCATION ${VARDOK_PQ_LIBRARY})
target_include_directories(PostgreSQL::PostgreSQL INTERFACE ${VARDOK_WINDEPS}/include)
target_link_libraries(PostgreSQL::PostgreSQL INTERFACE
  vardok_pgcommon vardok_pgport OpenSSL::SSL OpenSSL::Crypto ${VARDOK_WIN32_SYSTEM_LIBRARIES})

find_library(VARDOK_SQLCIPHER_LIBRARY libsqlcipher.a REQUIRED)
add_library(vardok_sqlcipher STATIC IMPORTED)
set_target_properties(vardok_sqlcipher PROPERTIES IMPORTED_LOCATION ${VARDOK_SQLCIPHER_LIBRARY})
target_include_directories(vardok_sqlcipher INTERFACE ${VARDOK_WINDEPS}/include/sqlcipher)
target_link_libraries(vardok_sqlcipher INTERFACE OpenSSL::Crypto)

set(VARDOK_PLATFORM_LIBRARIES vardok_sqlcipher ${VARDOK_WIN32_SYSTEM_LIBRARIES})
