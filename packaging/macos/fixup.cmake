# cmake -DAPP=<bundle.app> -DSEARCH=<library folders> -P fixup.cmake
# Copies every library outside the system that the bundle's program uses
# (Homebrew's OpenSSL, PortAudio, Boost.JSON, wxWidgets and what they use in
# turn) into Contents/Frameworks and rewrites the install names, so that the
# bundle names no absolute path outside /usr/lib and /System. fixup_bundle
# checks the result and fails when an outside path is left.
include(BundleUtilities)

# Libraries go into Contents/Frameworks (BundleUtilities would put plain
# .dylib files beside the program in Contents/MacOS).
function(gp_item_default_embedded_path_override item default_embedded_path_var)
  set(${default_embedded_path_var} "@executable_path/../Frameworks" PARENT_SCOPE)
endfunction()

fixup_bundle("${APP}" "" "${SEARCH}")

# The program's search paths into the build machine (Homebrew's folders, the
# build tree) are needed only to find the libraries above; they go too.
set(program "${APP}/Contents/MacOS/start_local")
execute_process(COMMAND otool -l "${program}" OUTPUT_VARIABLE load_commands COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "cmd LC_RPATH\n[^\n]*\n +path [^\n]+ \\(offset" rpath_commands "${load_commands}")
foreach(command IN LISTS rpath_commands)
  string(REGEX REPLACE ".*path (.+) \\(offset$" "\\1" rpath "${command}")
  if(NOT rpath MATCHES "^@(executable|loader)_path")
    execute_process(COMMAND install_name_tool -delete_rpath "${rpath}" "${program}" COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
