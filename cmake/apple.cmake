# macOS: what the build needs beyond the common find_package calls.
# Included from the top-level CMakeLists.txt on Apple only.

# Some pkg-config tools and CMake versions hand "-framework CoreAudio" on as
# two words; CMake then removes the repeated "-framework" words and leaves
# "CoreAudio" behind as a library name. Put every pair back together as one
# "-framework X" item of the target's link libraries, whichever property it
# arrived in.
function(orvessa_join_framework_pairs target)
  set(joined "")
  foreach(property INTERFACE_LINK_LIBRARIES INTERFACE_LINK_OPTIONS)
    get_target_property(items ${target} ${property})
    if(NOT items)
      continue()
    endif()
    set(kept "")
    set(framework_next FALSE)
    foreach(item IN LISTS items)
      if(framework_next)
        list(APPEND joined "-framework ${item}")
        set(framework_next FALSE)
      elseif(item STREQUAL "-framework")
        set(framework_next TRUE)
      elseif(item MATCHES "^-framework ")
        list(APPEND joined "${item}")
      else()
        list(APPEND kept "${item}")
      endif()
    endforeach()
    set_property(TARGET ${target} PROPERTY ${property} "${kept}")
  endforeach()
  list(REMOVE_DUPLICATES joined)
  set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${joined})
endfunction()

# Homebrew's prefix (/opt/homebrew on Apple silicon, /usr/local on Intel):
# searched for packages, and where the bundle fix-up finds the libraries it
# copies into the bundle. Homebrew keeps OpenSSL out of its prefix
# ("keg-only"): FindOpenSSL is told where it is unless the caller said so.
execute_process(COMMAND brew --prefix OUTPUT_VARIABLE ORVESSA_HOMEBREW_PREFIX
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE brew_failed)
if(brew_failed OR NOT ORVESSA_HOMEBREW_PREFIX)
  set(ORVESSA_HOMEBREW_PREFIX "")
else()
  list(APPEND CMAKE_PREFIX_PATH "${ORVESSA_HOMEBREW_PREFIX}")
  if(NOT OPENSSL_ROOT_DIR AND EXISTS "${ORVESSA_HOMEBREW_PREFIX}/opt/openssl@3")
    set(OPENSSL_ROOT_DIR "${ORVESSA_HOMEBREW_PREFIX}/opt/openssl@3")
  endif()
endif()
