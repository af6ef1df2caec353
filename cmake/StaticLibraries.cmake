# Static forms of the libraries the programs link, where Debian ships them.
#
# A shared library costs its process, at every start, a page fault for each
# page of it the loader relocates; the agent started in 41 ms linked to
# OpenSSL, Boost.JSON, yaml-cpp, RE2 and the C++ runtime as shared libraries
# and in 30 ms with them linked in (bench/LOG.md). The sanitizer builds
# keep them shared: the sanitizers must see the C++ runtime's allocations.

# Points an imported library at the archive beside its shared library.
function(zentrova_use_static_archive target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    # pkg-config's targets name the files they link.
    get_target_property(files ${target} INTERFACE_LINK_LIBRARIES)
    list(TRANSFORM files REPLACE "\\.so(\\.[0-9.]+)?$" ".a")
    foreach(file IN LISTS files)
      if(IS_ABSOLUTE "${file}" AND NOT EXISTS "${file}")
        message(FATAL_ERROR "${target}: no static archive ${file}")
      endif()
    endforeach()
    set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${files}")
    return()
  endif()
  # The location of each configuration, or the one of them all.
  get_target_property(configurations ${target} IMPORTED_CONFIGURATIONS)
  set(properties IMPORTED_LOCATION)
  foreach(configuration IN LISTS configurations)
    list(APPEND properties IMPORTED_LOCATION_${configuration})
  endforeach()
  foreach(property IN LISTS properties)
    get_target_property(location ${target} ${property})
    if(NOT location)
      continue()
    endif()
    string(REGEX REPLACE "\\.so(\\.[0-9.]+)?$" ".a" archive "${location}")
    if(NOT EXISTS "${archive}")
      message(FATAL_ERROR "${target}: no static archive ${archive}")
    endif()
    set_target_properties(${target} PROPERTIES ${property} "${archive}")
  endforeach()
endfunction()

# The C++ runtime linked into a program. Not for a program that loads C++
# shared libraries (the desktop program's Qt), which would bring their own.
function(zentrova_link_cxx_runtime_statically target)
  if(ZENTROVA_STATIC_LIBRARIES)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
