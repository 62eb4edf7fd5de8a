# Run by CPack after the staging install: every file under /etc is a
# conffile, so an upgrade keeps what the operator edited. The list is made
# from what was installed, so new templates need no edit here.
file(GLOB_RECURSE etc_files LIST_DIRECTORIES false RELATIVE "${CPACK_TEMPORARY_DIRECTORY}"
    "${CPACK_TEMPORARY_DIRECTORY}/etc/*")
list(SORT etc_files)
set(text "")
foreach(f IN LISTS etc_files)
    string(APPEND text "/${f}\n")
endforeach()
file(WRITE "${CPACK_ZEMBO_CONFFILES}" "${text}")
