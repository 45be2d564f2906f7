# Installs the built suite into a fresh prefix and checks it there: the
# programs find the installed libraries, the sonames, pkg-config, and the
# manual pages.  ctest runs it on the finished build.
add_test(NAME install_check
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/install_check.sh
    cmake=${CMAKE_COMMAND}
    build=${CMAKE_BINARY_DIR}
    source=${PROJECT_SOURCE_DIR}
    bindir=${CMAKE_INSTALL_BINDIR}
    libdir=${CMAKE_INSTALL_LIBDIR}
    includedir=${CMAKE_INSTALL_INCLUDEDIR}
    mandir=${CMAKE_INSTALL_MANDIR}
    cc=${CMAKE_C_COMPILER}
    cxx=${CMAKE_CXX_COMPILER}
    "rpath=${CMAKE_INSTALL_RPATH}"
    "sanitize=${BIOFILTERS_SANITIZE}"
    "emulator=${CMAKE_CROSSCOMPILING_EMULATOR}"
    "linkflags=${CMAKE_EXE_LINKER_FLAGS}")

# The record structs of norbel(3) against contracts/norbel.h as it stands,
# also in builds where the install check is skipped; and the check itself,
# against pages that drift in each way it must notice.
add_test(NAME man_fields
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/man_fields.sh
    ${PROJECT_SOURCE_DIR}/contracts/norbel.h ${PROJECT_SOURCE_DIR}/docs/man/norbel.3)
add_test(NAME man_fields_test
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/man_fields_test.sh ${CMAKE_CURRENT_LIST_DIR}/man_fields.sh)
