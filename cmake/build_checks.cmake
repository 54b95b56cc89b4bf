# What a build may be, checked before anything is generated: the test switches and the test
# fixture's manifest key belong to Debug builds only, and a package needs the product's own key.

# The public half of the test fixture's key (tests/fake/signed_game.cpp), which the dev preset
# passes. Its seed is in the sources, so anyone can sign games for it.
set(ULVO_FIXTURE_MANIFEST_KEY "wPXnektTh5jzBMP03pyxMOjkS/Y3O9Y7gbbLjr4FI8Q=")

# Standard base64 of 32 bytes, padded: 43 letters and "=", the last letter's two unused bits
# zero. Anything else decodes to no key, and the build would take no manifest at all.
string(LENGTH "${ULVO_MANIFEST_PUBLIC_KEY}" ulvo_key_length)
if(NOT ulvo_key_length EQUAL 0 AND
   (NOT ulvo_key_length EQUAL 44 OR NOT ULVO_MANIFEST_PUBLIC_KEY MATCHES "^[A-Za-z0-9+/]+[AEIMQUYcgkosw048]=$"))
  message(FATAL_ERROR "ULVO_MANIFEST_PUBLIC_KEY is not an Ed25519 public key in standard base64 "
                      "(44 characters ending in \"=\"): \"${ULVO_MANIFEST_PUBLIC_KEY}\"")
endif()

# Every configuration the build can make: a multi-config generator makes each listed type, a
# single-config one its CMAKE_BUILD_TYPE, which may be empty.
get_property(ulvo_multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
if(ulvo_multi_config)
  set(ulvo_build_types ${CMAKE_CONFIGURATION_TYPES})
elseif(CMAKE_BUILD_TYPE STREQUAL "")
  set(ulvo_build_types "(none)")
else()
  set(ulvo_build_types ${CMAKE_BUILD_TYPE})
endif()

if(ULVO_PACKAGE AND ULVO_MANIFEST_PUBLIC_KEY STREQUAL "")
  message(FATAL_ERROR "A package needs the product's manifest key: without one it installs no game. "
                      "Pass it at configure time: make package MANIFEST_KEY=<base64 key>, or "
                      "cmake --preset package -DULVO_MANIFEST_PUBLIC_KEY=<base64 key>.")
endif()

# A build without a type counts as a release build; CMake matches type names whatever their case.
foreach(type IN LISTS ulvo_build_types)
  string(TOUPPER "${type}" up)
  if(type STREQUAL "(none)")
    set(what "a build without CMAKE_BUILD_TYPE")
  else()
    set(what "a ${type} build")
  endif()
  if(ULVO_PACKAGE AND (up STREQUAL "DEBUG" OR type STREQUAL "(none)"))
    message(FATAL_ERROR "A package is made from a release build (RelWithDebInfo, Release or "
                        "MinSizeRel), not ${what}: use the package preset.")
  endif()
  if(up STREQUAL "DEBUG")
    continue()
  endif()
  if(ULVO_TEST_ROOTS)
    message(FATAL_ERROR "ULVO_TEST_ROOTS lets the program trust whatever roots its environment names: "
                        "only a Debug build may have it, not ${what}. Configure with -DULVO_TEST_ROOTS=OFF.")
  endif()
  if(ULVO_AUTOMATION)
    message(FATAL_ERROR "ULVO_AUTOMATION lets a WebDriver drive the program: only a Debug build may "
                        "have it, not ${what}. Configure with -DULVO_AUTOMATION=OFF.")
  endif()
  if(ULVO_MANIFEST_PUBLIC_KEY STREQUAL ULVO_FIXTURE_MANIFEST_KEY)
    message(FATAL_ERROR "ULVO_MANIFEST_PUBLIC_KEY is the test fixture's key, whose private half is in "
                        "the sources (tests/fake/signed_game.cpp): only a Debug build may take it, not "
                        "${what}. Pass the service's own key, or none.")
  endif()
endforeach()
