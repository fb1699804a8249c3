# Third-party libraries, all from Debian packages (scripts/setup.sh installs them).
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
if(VELKOR_TESTS AND NOT VELKOR_FUZZ)
  find_package(GTest REQUIRED)
endif()
find_package(Threads REQUIRED)
find_package(benchmark QUIET)

pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(CMARK REQUIRED IMPORTED_TARGET libcmark)
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)

# The Debian interpreter, never a pyenv one earlier on PATH: it has pytest, numpy and pandas.
set(Python_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Python interpreter the extension is built for")
find_package(Python 3.11 EXACT REQUIRED COMPONENTS Interpreter Development.Module)
