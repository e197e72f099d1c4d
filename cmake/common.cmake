# Compiler settings shared by the main build and the fuzz build (tests/fuzz).
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()
# Internal invariants are checked in every build type: in the fuzz build a failed assertion on a
# damaged image is a finding.
foreach(flags CMAKE_CXX_FLAGS_RELEASE CMAKE_CXX_FLAGS_RELWITHDEBINFO CMAKE_CXX_FLAGS_MINSIZEREL)
  string(REPLACE "-DNDEBUG" "" ${flags} "${${flags}}")
endforeach()

add_compile_options(-Wall -Wextra)
option(Z5FS_WERROR "Treat warnings in z5fs's own code as errors (./test turns it on)" OFF)
if(Z5FS_WERROR)
  add_compile_options(-Werror)
endif()
