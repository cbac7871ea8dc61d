# libyaml for the settings reader, as the target kmp_yaml.
#
# By default libyaml 0.2.5 is compiled here from its release source, pinned by SHA-256, into a
# static, position-independent archive whose symbols are hidden: the modules then carry the
# parser and export none of it, and neither the build nor the user's machine needs a libyaml.
#
#   KMP_LIBYAML          auto (default): the pinned source; where it cannot be downloaded, the
#                        system's libyaml (offline builds), with a warning
#                        source: the pinned source only
#                        system: the system's libyaml (static archive when installed), never a
#                        download
#   KMP_LIBYAML_ARCHIVE  a copy of the pinned source archive on disk (also read from the
#                        environment), for builds without network
#   KMP_DOWNLOAD_DIR     where downloaded archives are kept, so that rebuilds reuse them
set(KMP_LIBYAML "auto" CACHE STRING "Where libyaml comes from: auto, source or system")
set_property(CACHE KMP_LIBYAML PROPERTY STRINGS auto source system)
set(KMP_LIBYAML_ARCHIVE "$ENV{KMP_LIBYAML_ARCHIVE}" CACHE FILEPATH
    "A local copy of the pinned libyaml source archive")
set(KMP_DOWNLOAD_DIR "${CMAKE_BINARY_DIR}/downloads" CACHE PATH
    "Where downloaded source archives are kept")

set(KMP_LIBYAML_VERSION 0.2.5)
# Each location with the SHA-256 of the archive it serves: the release's tag archive (as the
# Debian archive redistributes it, byte for byte) and the release tarball with its generated
# build files. Either holds the same sources.
set(KMP_LIBYAML_SOURCES
    "https://deb.debian.org/debian/pool/main/liby/libyaml/libyaml_0.2.5.orig.tar.gz|fa240dbf262be053f3898006d502d514936c818e422afdcf33921c63bed9bf2e"
    "http://deb.debian.org/debian/pool/main/liby/libyaml/libyaml_0.2.5.orig.tar.gz|fa240dbf262be053f3898006d502d514936c818e422afdcf33921c63bed9bf2e"
    "https://github.com/yaml/libyaml/archive/refs/tags/0.2.5.tar.gz|fa240dbf262be053f3898006d502d514936c818e422afdcf33921c63bed9bf2e"
    "https://pyyaml.org/download/libyaml/yaml-0.2.5.tar.gz|c642ae9b75fee120b2d96c712538bd2cf283228d2337df2cf2988e3c02678ef4")

# Sets ${out} to TRUE when the file's SHA-256 is one that a pinned location names.
function(kmp_libyaml_archive_is_pinned out file)
  set(${out} FALSE PARENT_SCOPE)
  if(NOT EXISTS "${file}")
    return()
  endif()
  file(SHA256 "${file}" actual)
  foreach(entry IN LISTS KMP_LIBYAML_SOURCES)
    string(REGEX REPLACE "^.*\\|" "" expected "${entry}")
    if(actual STREQUAL expected)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# Sets ${out} to a pinned archive on disk (the given copy, one downloaded before, or a fresh
# download from the first location that serves the pinned bytes), or to "" with ${why} set.
function(kmp_libyaml_fetch out why)
  set(${out} "" PARENT_SCOPE)
  if(KMP_LIBYAML_ARCHIVE)
    kmp_libyaml_archive_is_pinned(pinned "${KMP_LIBYAML_ARCHIVE}")
    if(pinned)
      set(${out} "${KMP_LIBYAML_ARCHIVE}" PARENT_SCOPE)
    else()
      set(${why} "KMP_LIBYAML_ARCHIVE=${KMP_LIBYAML_ARCHIVE} is missing or not the pinned libyaml ${KMP_LIBYAML_VERSION} archive"
          PARENT_SCOPE)
    endif()
    return()
  endif()
  set(failures "")
  foreach(entry IN LISTS KMP_LIBYAML_SOURCES)
    string(REGEX REPLACE "\\|.*$" "" url "${entry}")
    string(REGEX REPLACE "^.*\\|" "" sha256 "${entry}")
    set(file "${KMP_DOWNLOAD_DIR}/libyaml-${KMP_LIBYAML_VERSION}-${sha256}.tar.gz")
    kmp_libyaml_archive_is_pinned(pinned "${file}")
    if(pinned)
      set(${out} "${file}" PARENT_SCOPE)
      return()
    endif()
    message(STATUS "Downloading libyaml ${KMP_LIBYAML_VERSION} from ${url}")
    file(DOWNLOAD "${url}" "${file}.part" STATUS status TIMEOUT 120 INACTIVITY_TIMEOUT 20)
    list(GET status 0 code)
    list(GET status 1 text)
    if(code EQUAL 0)
      file(SHA256 "${file}.part" actual)
      if(actual STREQUAL sha256)
        file(RENAME "${file}.part" "${file}")
        set(${out} "${file}" PARENT_SCOPE)
        return()
      endif()
      set(text "SHA-256 ${actual}, not the pinned ${sha256}")
    endif()
    file(REMOVE "${file}.part")
    string(APPEND failures "\n  ${url}: ${text}")
  endforeach()
  set(${why} "the pinned libyaml ${KMP_LIBYAML_VERSION} source could not be downloaded:${failures}"
      PARENT_SCOPE)
endfunction()

# The archive's sources as the static library kmp_yaml, its symbols hidden.
function(kmp_libyaml_from_archive archive)
  set(tree "${CMAKE_BINARY_DIR}/libyaml-${KMP_LIBYAML_VERSION}")
  if(NOT EXISTS "${tree}/.extracted" OR "${archive}" IS_NEWER_THAN "${tree}/.extracted")
    file(REMOVE_RECURSE "${tree}")
    file(ARCHIVE_EXTRACT INPUT "${archive}" DESTINATION "${tree}")
    file(TOUCH "${tree}/.extracted")
  endif()
  file(GLOB api "${tree}/*/src/api.c")
  get_filename_component(root "${api}/../.." ABSOLUTE)
  set(sources api.c dumper.c emitter.c loader.c parser.c reader.c scanner.c writer.c)
  list(TRANSFORM sources PREPEND "${root}/src/")
  add_library(kmp_yaml STATIC ${sources})
  target_include_directories(kmp_yaml SYSTEM PUBLIC "${root}/include")
  target_include_directories(kmp_yaml PRIVATE "${root}/src")
  target_compile_definitions(kmp_yaml PUBLIC YAML_DECLARE_STATIC
                             PRIVATE YAML_VERSION_MAJOR=0 YAML_VERSION_MINOR=2
                                     YAML_VERSION_PATCH=5 YAML_VERSION_STRING="0.2.5")
  set_target_properties(kmp_yaml PROPERTIES POSITION_INDEPENDENT_CODE ON C_VISIBILITY_PRESET hidden)
  # The wheel carries our copy of the licence: it must be the release's own.
  file(READ "${root}/License" shipped)
  file(READ "${CMAKE_SOURCE_DIR}/licenses/libyaml.txt" ours)
  if(NOT shipped STREQUAL ours)
    message(FATAL_ERROR "licenses/libyaml.txt differs from ${root}/License")
  endif()
endfunction()

# The system's libyaml: its static archive where installed (its symbols kept out of the
# modules' dynamic symbol tables), else the shared library. Sets ${out} to whether one was found.
function(kmp_libyaml_from_system out)
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(YAML QUIET IMPORTED_TARGET yaml-0.1)
  endif()
  if(NOT YAML_FOUND)
    set(${out} FALSE PARENT_SCOPE)
    return()
  endif()
  find_library(KMP_YAML_STATIC NAMES libyaml.a HINTS ${YAML_LIBRARY_DIRS})
  add_library(kmp_yaml INTERFACE)
  if(KMP_YAML_STATIC)
    target_include_directories(kmp_yaml INTERFACE ${YAML_INCLUDE_DIRS})
    target_link_libraries(kmp_yaml INTERFACE ${KMP_YAML_STATIC})
    target_link_options(kmp_yaml INTERFACE -Wl,--exclude-libs,libyaml.a)
    message(STATUS "libyaml: the system's static archive ${KMP_YAML_STATIC}")
  else()
    target_link_libraries(kmp_yaml INTERFACE PkgConfig::YAML)
    message(STATUS "libyaml: the system's shared library")
  endif()
  set(${out} TRUE PARENT_SCOPE)
endfunction()

if(KMP_LIBYAML STREQUAL "system")
  kmp_libyaml_from_system(found)
  if(NOT found)
    message(FATAL_ERROR "KMP_LIBYAML=system, but no libyaml was found (Debian/Ubuntu: apt-get "
                        "install libyaml-dev pkg-config); KMP_LIBYAML=source builds the pinned one")
  endif()
elseif(KMP_LIBYAML STREQUAL "source" OR KMP_LIBYAML STREQUAL "auto")
  kmp_libyaml_fetch(archive why)
  if(archive)
    message(STATUS "libyaml: ${KMP_LIBYAML_VERSION} from ${archive}")
    kmp_libyaml_from_archive("${archive}")
  elseif(KMP_LIBYAML STREQUAL "auto" AND NOT KMP_LIBYAML_ARCHIVE)
    kmp_libyaml_from_system(found)
    if(NOT found)
      message(FATAL_ERROR "libyaml: ${why}\nWithout network, either give the archive "
                          "(-DKMP_LIBYAML_ARCHIVE=PATH, or that environment variable) or install "
                          "the system's libyaml (Debian/Ubuntu: apt-get install libyaml-dev pkg-config).")
    endif()
    message(WARNING "libyaml: ${why}\nUsing the system's libyaml instead.")
  else()
    message(FATAL_ERROR "libyaml: ${why}\nGive the pinned archive with -DKMP_LIBYAML_ARCHIVE=PATH.")
  endif()
else()
  message(FATAL_ERROR "KMP_LIBYAML is '${KMP_LIBYAML}': it must be auto, source or system")
endif()
