# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) on the Debian package's staged tree before it packs it:
# the files a Debian binary package has where Debian looks for them and in the form it expects.
# The install rules stay as they are for cmake --install.
# - /usr/share/doc/pinfinch/copyright: the license in the machine-readable copyright format,
#   made from LICENSE, which it replaces there;
# - /usr/share/doc/pinfinch/changelog.gz: the package's changelog (cmake/changelog), in
#   Debian's form, since the package is its own upstream;
# - the manual pages compressed;
# - the programs without the compiler's .comment section, which CPack's strip keeps and
#   Debian's leaves out.
# gzip -9n: the best compression, and no name or time stamp, so that two builds give the same
# bytes.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return() # another kind of package keeps the files as installed
endif()
set(root "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(doc "${root}/share/doc/pinfinch")

function(compress file)
  execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${file} failed: ${failed}")
  endif()
endfunction()

# LICENSE: a title, the copyright notice ("Copyright (c) YEAR HOLDER"), then the terms.
file(READ "${CPACK_PINFINCH_SOURCE_DIR}/LICENSE" license)
if(NOT license MATCHES "Copyright \\(c\\) ([^\n]+)\n\n(.*)$")
  message(FATAL_ERROR "LICENSE has no line 'Copyright (c) ...' followed by the terms")
endif()
set(holder "${CMAKE_MATCH_1}")
string(STRIP "${CMAKE_MATCH_2}" terms)
# A field's lines after the first begin with a blank; an empty line is a lone ".".
string(REPLACE "\n\n" "\n.\n" terms "${terms}")
string(REPLACE "\n" "\n " terms "${terms}")
file(WRITE "${doc}/copyright"
     "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
     "Upstream-Name: pinfinch\n"
     "\n"
     "Files: *\n"
     "Copyright: ${holder}\n"
     "License: Expat\n"
     " ${terms}\n")
file(REMOVE "${doc}/LICENSE")

file(COPY_FILE "${CPACK_PINFINCH_SOURCE_DIR}/cmake/changelog" "${doc}/changelog")
compress("${doc}/changelog")

file(GLOB programs "${root}/bin/*")
foreach(program IN LISTS programs)
  execute_process(COMMAND "${CPACK_PINFINCH_STRIP}" --remove-section=.comment "${program}"
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "strip --remove-section=.comment ${program} failed: ${failed}")
  endif()
endforeach()

file(GLOB pages "${root}/share/man/man1/*.1")
foreach(page IN LISTS pages)
  compress("${page}")
endforeach()
