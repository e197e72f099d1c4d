# The layers of z5fs, bottom-up: one static library a module folder (z5inode, z5block, ...),
# each linked only with the layers beneath it, so that a call running back up does not link.
# The one list of sources: every *.cc in a module's folder belongs to its library (src/main's
# main.cc is the daemon's own).  The top-level build and the fuzz build (tests/fuzz) both
# include this file.  A new module folder is added here, with what it needs beneath it.
set(z5_layers coding inode block file dir resolv ops check mirror fuse main)
set(z5_needs_coding)  # header only: the byte coding of the format, whole reads and writes
set(z5_needs_inode coding)
set(z5_needs_block coding)
set(z5_needs_file block)
set(z5_needs_dir block inode file)
set(z5_needs_resolv dir)
set(z5_needs_ops resolv dir file)
set(z5_needs_check block inode file dir)
set(z5_needs_mirror ops check)
set(z5_needs_fuse mirror)  # the FUSE front: only this layer and main see FUSE
set(z5_needs_main fuse)

set(z5_src ${CMAKE_CURRENT_LIST_DIR})

# Every folder under src/ is a layer listed above.
file(GLOB z5_folders LIST_DIRECTORIES true CONFIGURE_DEPENDS ${z5_src}/*)
foreach(folder ${z5_folders})
  if(IS_DIRECTORY ${folder})
    get_filename_component(name ${folder} NAME)
    if(NOT name IN_LIST z5_layers)
      message(FATAL_ERROR "src/${name} is not a layer: add it to src/layers.cmake")
    endif()
  endif()
endforeach()

# Makes the libraries of the layers from the bottom up to and including `top`.
function(z5_add_layers top)
  foreach(layer ${z5_layers})
    file(GLOB sources CONFIGURE_DEPENDS ${z5_src}/${layer}/*.cc)
    list(FILTER sources EXCLUDE REGEX "/main/main\\.cc$")
    # A folder with nothing to compile yet still stands for its layer.
    set(scope PUBLIC)
    if(sources)
      add_library(z5${layer} STATIC ${sources})
    else()
      add_library(z5${layer} INTERFACE)
      set(scope INTERFACE)
    endif()
    target_include_directories(z5${layer} ${scope} ${z5_src})
    target_compile_definitions(z5${layer} ${scope} _FILE_OFFSET_BITS=64)
    foreach(need ${z5_needs_${layer}})
      target_link_libraries(z5${layer} ${scope} z5${need})
    endforeach()
    if(layer STREQUAL "fuse")
      target_compile_definitions(z5${layer} ${scope} FUSE_USE_VERSION=35)
      target_link_libraries(z5${layer} ${scope} PkgConfig::FUSE)
    endif()
    if(layer STREQUAL top)
      break()
    endif()
  endforeach()
endfunction()
