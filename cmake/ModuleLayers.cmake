# The module libraries form layers: a module links only modules listed before it in
# SONOREL_MODULE_ORDER, so the module graph has no cycle. Checked at configure time over the
# targets' link lists, so a link that points upward fails the configure for everyone at once.
#
# SONOREL_LAYER_DEBT lists the upward links still waiting to be taken out, as "<from>-><to>".
# Nothing may join it; an entry whose link is gone must leave it (the check says so).
set(SONOREL_LAYER_DEBT
  Platform->ESS Platform->Utils ESS->Utils)

function(sonorel_check_module_layers)
  set(order ${SONOREL_ALL_MODULES})
  set(errors "")
  set(seenDebt "")
  foreach(m IN LISTS order)
    list(FIND order ${m} mi)
    get_target_property(deps ${m} LINK_LIBRARIES)
    if(NOT deps)
      continue()
    endif()
    foreach(d IN LISTS deps)
      list(FIND order "${d}" di)
      if(di LESS 0 OR di LESS mi)
        continue()
      endif()
      if("${m}->${d}" IN_LIST SONOREL_LAYER_DEBT)
        list(APPEND seenDebt "${m}->${d}")
      elseif(di EQUAL mi)
        string(APPEND errors "\n  ${m} links itself")
      else()
        string(APPEND errors "\n  ${m} links ${d}, which comes after it in SONOREL_MODULE_ORDER")
      endif()
    endforeach()
  endforeach()
  foreach(edge IN LISTS SONOREL_LAYER_DEBT)
    if(NOT edge IN_LIST seenDebt)
      string(APPEND errors "\n  ${edge} is listed in SONOREL_LAYER_DEBT but no longer linked: take it out of the list")
    endif()
  endforeach()
  if(errors)
    message(FATAL_ERROR "Module layers broken (cmake/ModuleLayers.cmake):${errors}")
  endif()
endfunction()
