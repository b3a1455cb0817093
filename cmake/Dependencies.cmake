# Every third-party library comes from Debian's packages (scripts/install-deps).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt CONFIG REQUIRED)
find_package(nlohmann_json CONFIG REQUIRED)
find_package(yaml-cpp CONFIG REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)
find_package(PahoMqttCpp CONFIG REQUIRED)
find_package(rabbitmq-c CONFIG REQUIRED)
find_package(prometheus-cpp CONFIG REQUIRED)
find_package(SQLite3 REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(RDKAFKA REQUIRED IMPORTED_TARGET rdkafka++ rdkafka)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(PROFILER REQUIRED IMPORTED_TARGET libprofiler)

# Header-only libraries as interface targets.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(relay_asio INTERFACE)
target_include_directories(relay_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_link_libraries(relay_asio INTERFACE Threads::Threads)
# Asio 1.22 decides between aligned_alloc/free and operator new/delete from a libstdc++ macro that
# is defined only when a standard header came before Asio's, so two files could decide
# differently; once inlined (optimised builds) memory taken one way was released the other way,
# which the address sanitizer reports. One choice for every file, including those that reach
# Asio through another module's headers.
add_compile_definitions(ASIO_DISABLE_STD_ALIGNED_ALLOC=1)
add_library(relay::asio ALIAS relay_asio)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Asio 1.22 enables co_await under clang only with <experimental/coroutine>, which libstdc++
  # lacks; clang 14 works with libstdc++'s <coroutine>.
  target_compile_definitions(relay_asio INTERFACE ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
endif()

find_path(TL_EXPECTED_INCLUDE_DIR tl/expected.hpp REQUIRED)
add_library(relay_expected INTERFACE)
target_include_directories(relay_expected SYSTEM INTERFACE ${TL_EXPECTED_INCLUDE_DIR})
add_library(relay::expected ALIAS relay_expected)

if(RELAY_TESTS)
  find_package(GTest CONFIG REQUIRED)
endif()
if(RELAY_BENCH)
  find_package(benchmark CONFIG REQUIRED)
endif()
