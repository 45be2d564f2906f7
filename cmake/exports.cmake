# The symbols a shared library exports, from one list: the library's
# exports.map, a version script as GNU ld (and lld, gold, mold) read it.
# Apple's ld reads no version scripts; it gets an -exported_symbols_list
# made from the map's global names (with the underscore Mach-O puts before
# C names), wildcards and all.  Either way everything else stays hidden,
# as the visibility presets already make it.
function(biofilters_exports target map)
  if(APPLE)
    file(READ ${map} text)
    # The names between "global:" and "local:", one per line.
    string(REGEX REPLACE "/\\*([^*]|\\*[^/])*\\*/" "" text "${text}")
    string(REGEX MATCH "global:([^}]*)local:" globals "${text}")
    string(REGEX REPLACE "global:|local:|[ \t\r\n]" "" globals "${CMAKE_MATCH_1}")
    string(REPLACE ";" "\n_" list "_${globals}")
    string(REGEX REPLACE "\n_$" "\n" list "${list}")
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}.exported_symbols)
    file(WRITE ${out} "${list}")
    target_link_options(${target} PRIVATE -Wl,-exported_symbols_list,${out})
  else()
    target_link_options(${target} PRIVATE -Wl,--version-script=${map})
  endif()
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
endfunction()
