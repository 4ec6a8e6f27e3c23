# Run by cpack before it packs (CPACK_PRE_BUILD_SCRIPTS), on the staging
# area: strips as Debian's own packaging does. The static libraries lose
# their debug information (most of their size), and they and the programs
# lose the compiler's notes, which nothing reads.
set(unneeded --remove-section=.comment --remove-section=.note)
file(GLOB_RECURSE archives "${CPACK_TEMPORARY_DIRECTORY}/*.a")
foreach(archive IN LISTS archives)
  execute_process(COMMAND strip --strip-debug ${unneeded} --enable-deterministic-archives "${archive}"
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
file(GLOB_RECURSE programs "${CPACK_TEMPORARY_DIRECTORY}/*")
list(FILTER programs INCLUDE REGEX "/(bin|libexec)/")
foreach(program IN LISTS programs)
  execute_process(COMMAND strip ${unneeded} "${program}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
