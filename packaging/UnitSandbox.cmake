# The sandbox of the units: the lines between "# --- sandbox ---" and
# "# --- end of sandbox ---" of the package's unit files. The programs'
# -install writes the same lines (generated/UnitSandbox.h), so that a unit
# made by hand is as hardened as the package's.
set(CREDFLOW_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")

function(credflow_unit_sandbox unit_file out_var)
  set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${unit_file}")
  file(STRINGS "${unit_file}" _lines)
  set(_in OFF)
  set(_text "")
  foreach(_line IN LISTS _lines)
    if(_line STREQUAL "# --- sandbox ---")
      set(_in ON)
    elseif(_line STREQUAL "# --- end of sandbox ---")
      set(_in OFF)
    elseif(_in AND NOT _line MATCHES "^#" AND NOT _line STREQUAL "")
      string(REPLACE "\\" "\\\\" _line "${_line}")
      string(REPLACE "\"" "\\\"" _line "${_line}")
      string(APPEND _text "    u\"${_line}\",\n")
    endif()
  endforeach()
  if(_text STREQUAL "")
    message(FATAL_ERROR "${unit_file}: no sandbox lines")
  endif()
  set(${out_var} "${_text}" PARENT_SCOPE)
endfunction()

credflow_unit_sandbox("${CMAKE_SOURCE_DIR}/packaging/kor-credflow-controller.service.in" CREDFLOW_CONTROLLER_SANDBOX)
credflow_unit_sandbox("${CMAKE_SOURCE_DIR}/packaging/kor-credflow-agent.service.in" CREDFLOW_AGENT_SANDBOX)
configure_file("${CMAKE_SOURCE_DIR}/packaging/UnitSandbox.h.in" "${CREDFLOW_GENERATED_DIR}/UnitSandbox.h" @ONLY)
