# Checks the include rule of the README's Layout section from the include
# lines: run as `cmake -DROOT=<source dir> -P check_layout.cmake`; prints every
# include that breaks the rule and fails when there is one.
#
# The sidecar's folders stand on floors, top to bottom; a file may include
# its own folder and any folder on a lower floor. The subsystem floor's
# folders may include each other; no other floor holds two folders.
#   6  .               the process: main, start-up, host, dispatch, readers
#   5  audio/ offline/ samples/ playback/   request handlers and jobs
#   4  engine_runtime/ the hub between control threads and the render thread
#                      (which includes nothing of control/)
#   3  plans/          plan documents, automation, schedule keys, the fence
#   2  control/        the wire: protocol, transport, writer, JSON text,
#                      failure replies
#   1  support/        logging, file handling, float WAV, debug latch, UTF-8
#   0  the engine library (orvo-audio-engine/src), which includes nothing of
#      the sidecar; in it, dsp/ includes no family (effects/ sampler/ synth/).
# Also: the render thread's sources (RENDER_SOURCES below) reach no JSON
# library header.
cmake_policy(SET CMP0057 NEW)
if(NOT ROOT)
  message(FATAL_ERROR "check_layout: pass -DROOT=<source dir>")
endif()

# The render thread's sources, from the repository's root (a folder stands for
# every source in it): JSON is read and written on control threads only, and
# their compiles do not carry the parser. The calls to follow start at
# output_callback::RenderCallback::render and RenderWorkspace::render_into_with_command_applier.
# A source belongs here when a function defined in it runs on the render thread (device callback or offline render).
set(RENDER_SOURCES
    orvo-audio-engine/src  # the DSP: voices, effects, mixer, taps
    orvo-audio-host/src/audio/audio_shared_state.cpp
    orvo-audio-host/src/audio/calibration.cpp
    orvo-audio-host/src/audio/device_layer.cpp
    orvo-audio-host/src/audio/null_device.cpp
    orvo-audio-host/src/audio/output_callback.cpp
    orvo-audio-host/src/audio/preview_bus.cpp
    orvo-audio-host/src/audio/preview_control.cpp
    orvo-audio-host/src/audio/pulse_device.cpp
    orvo-audio-host/src/audio/stream_clock.cpp
    orvo-audio-host/src/engine_runtime/arena_layout.cpp
    orvo-audio-host/src/engine_runtime/automation_evaluator.cpp
    orvo-audio-host/src/engine_runtime/bounded_queue.cpp
    orvo-audio-host/src/engine_runtime/diagnostics_snapshot.cpp
    orvo-audio-host/src/engine_runtime/effect_kind_banks.cpp
    orvo-audio-host/src/engine_runtime/effect_slot_record.cpp
    orvo-audio-host/src/engine_runtime/engine_playback_plan.cpp
    orvo-audio-host/src/engine_runtime/fixed_map.cpp
    orvo-audio-host/src/engine_runtime/mix_preparation.cpp
    orvo-audio-host/src/engine_runtime/plan_mailbox.h
    orvo-audio-host/src/engine_runtime/plan_steps.cpp
    orvo-audio-host/src/engine_runtime/playback_continuity.cpp
    orvo-audio-host/src/engine_runtime/playback_plan_scheduler.cpp
    orvo-audio-host/src/engine_runtime/render_loop.cpp
    orvo-audio-host/src/engine_runtime/render_workspace.cpp
    orvo-audio-host/src/engine_runtime/runtime_commands.cpp
    orvo-audio-host/src/engine_runtime/runtime_hub.cpp
    orvo-audio-host/src/engine_runtime/seqlock.cpp
    orvo-audio-host/src/engine_runtime/synth_note_on.cpp
    orvo-audio-host/src/engine_runtime/synth_patch_table.cpp
    orvo-audio-host/src/engine_runtime/workspace_commands.cpp
    orvo-audio-host/src/plans/plan_tempo.cpp
    orvo-audio-host/src/plans/schedule_keys.cpp
    orvo-audio-host/src/support/logging.cpp
    orvo-audio-host/src/support/utf8_text.cpp)

set(HOST "${ROOT}/orvo-audio-host/src")
set(ENGINE "${ROOT}/orvo-audio-engine/src")
set(FLOOR_. 6)
set(FLOOR_audio 5)
set(FLOOR_offline 5)
set(FLOOR_samples 5)
set(FLOOR_playback 5)
set(FLOOR_engine_runtime 4)
set(FLOOR_plans 3)
set(FLOOR_control 2)
set(FLOOR_support 1)
set(SHARED_FLOOR 5)
# Lower folders a folder still may not include: the render side knows nothing
# of the control channel.
set(NEVER_engine_runtime control)

set(violations "")

# The folder of a path relative to a source root ("." at the top).
function(folder_of rel out)
  get_filename_component(dir "${rel}" DIRECTORY)
  if(dir STREQUAL "")
    set(dir ".")
  endif()
  set(${out} "${dir}" PARENT_SCOPE)
endfunction()

# Each quoted include of a file, one per list entry.
function(quoted_includes file out)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]+\"")
  set(found "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"]+)\".*$" "\\1" inc "${line}")
    list(APPEND found "${inc}")
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE host_files RELATIVE "${HOST}" "${HOST}/*.h" "${HOST}/*.cpp")
foreach(rel IN LISTS host_files)
  folder_of("${rel}" from)
  if(NOT DEFINED FLOOR_${from})
    list(APPEND violations "${rel}: folder '${from}' has no floor in the layout rule")
    continue()
  endif()
  quoted_includes("${HOST}/${rel}" includes)
  foreach(inc IN LISTS includes)
    if(NOT EXISTS "${HOST}/${inc}")
      continue()  # the engine library or a test-support header
    endif()
    folder_of("${inc}" to)
    if(to STREQUAL from)
      continue()
    endif()
    if(NOT DEFINED FLOOR_${to})
      list(APPEND violations "${rel} includes ${inc}: folder '${to}' has no floor")
    elseif(FLOOR_${to} GREATER FLOOR_${from})
      list(APPEND violations "${rel} includes ${inc}: '${to}' stands above '${from}'")
    elseif(FLOOR_${to} EQUAL FLOOR_${from} AND NOT FLOOR_${from} EQUAL SHARED_FLOOR)
      list(APPEND violations "${rel} includes ${inc}: '${to}' and '${from}' share a floor")
    elseif(DEFINED NEVER_${from} AND to IN_LIST NEVER_${from})
      list(APPEND violations "${rel} includes ${inc}: '${from}' never includes '${to}'")
    endif()
  endforeach()
endforeach()

file(GLOB_RECURSE engine_files RELATIVE "${ENGINE}" "${ENGINE}/*.h" "${ENGINE}/*.cpp")
foreach(rel IN LISTS engine_files)
  folder_of("${rel}" from)
  quoted_includes("${ENGINE}/${rel}" includes)
  foreach(inc IN LISTS includes)
    if(NOT EXISTS "${ENGINE}/${inc}")
      if(EXISTS "${HOST}/${inc}")
        list(APPEND violations "orvo-audio-engine/src/${rel} includes the sidecar's ${inc}")
      endif()
      continue()
    endif()
    folder_of("${inc}" to)
    if(from STREQUAL "dsp" AND to MATCHES "^(effects|sampler|synth)$")
      list(APPEND violations "orvo-audio-engine/src/${rel} includes ${inc}: dsp/ includes no family")
    endif()
  endforeach()
endforeach()

# Each render source, and every header its quoted includes reach, includes
# no JSON library header.
set(render_files "")
foreach(entry IN LISTS RENDER_SOURCES)
  if(IS_DIRECTORY "${ROOT}/${entry}")
    file(GLOB_RECURSE found "${ROOT}/${entry}/*.h" "${ROOT}/${entry}/*.cpp")
    list(APPEND render_files ${found})
  elseif(EXISTS "${ROOT}/${entry}")
    list(APPEND render_files "${ROOT}/${entry}")
  else()
    list(APPEND violations "render source ${entry} does not exist")
  endif()
endforeach()
foreach(source IN LISTS render_files)
  set(queue "${source}")
  set(seen "")
  while(queue)
    list(POP_FRONT queue file)
    if(file IN_LIST seen)
      continue()
    endif()
    list(APPEND seen "${file}")
    file(STRINGS "${file}" json_lines REGEX "^[ \t]*#[ \t]*include[ \t]+<nlohmann/")
    if(json_lines)
      string(REPLACE "${ROOT}/" "" shown_source "${source}")
      string(REPLACE "${ROOT}/" "" shown "${file}")
      list(APPEND violations "${shown_source} reaches the JSON library through ${shown}")
    endif()
    quoted_includes("${file}" includes)
    foreach(inc IN LISTS includes)
      if(EXISTS "${HOST}/${inc}")
        list(APPEND queue "${HOST}/${inc}")
      elseif(EXISTS "${ENGINE}/${inc}")
        list(APPEND queue "${ENGINE}/${inc}")
      endif()
    endforeach()
  endwhile()
endforeach()

list(LENGTH violations count)
if(count GREATER 0)
  foreach(v IN LISTS violations)
    message("layout: ${v}")
  endforeach()
  message(FATAL_ERROR "layout: ${count} include(s) break the rule")
endif()
message(STATUS "layout: every include keeps the rule (${ROOT})")
