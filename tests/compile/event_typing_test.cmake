# Compiles small uses of the typed events with the project's compiler: the right use compiles, and
# each wrong one (an unlisted name, a payload of the wrong type, a raw name past the typed senders, an
# event named by text through the application handle or a route) is refused by the compiler with the
# reason it gives. Run by CTest with -DCXX, -DINCLUDES (a list) and -DWORK (a scratch folder).
cmake_policy(SET CMP0007 NEW)
set(headers "#include <string>
#include <span>
#include \"command/app_context.hpp\"
#include \"records/run_events.hpp\"
using namespace pelmor;
")
# @N@: the case's number.
set(signature "void use_case_@N@(EventSink& sink, AppContext& app, std::span<const std::string> lines) {
")
# name | body (@ for ;, which a CMake list cannot hold) | what the compiler must say ("": it compiles)
set(cases
  "listed events with their payloads|sink.send(events::TELEOP_LOG, std::string(\"x\"))@
    sink.send(events::KIOSK_HOST_START_SUCCESS, records::RunStarted{})@
    sink.send(events::KIOSK_HOST_STOP_ERROR, records::RunError{})@
    sink.send(events::TELEOP_PROCESS_SHUTDOWN, records::RunEnded{})@
    events::Route<std::string> route = events::RECORD_LOG@ sink.send(route, \"line\")@
    app.send(events::TELEOP_LOG, std::string(\"x\"))@ app.send_lines(events::TELEOP_LOG, lines)@
    app.send_lines(route, \"[n] \", lines)@|"
  "an event the table does not list|sink.send(events::TELEOP_LOGS, std::string(\"x\"))@|TELEOP_LOGS"
  "an event made from a name|sink.send(events::Event<std::string>(\"teleop-log\"), std::string(\"x\"))@|private"
  "a record on a line event|sink.send(events::TELEOP_LOG, records::RunStarted{})@|constraints not satisfied"
  "a line on a record event|sink.send(events::KIOSK_HOST_STOP_SUCCESS, std::string(\"x\"))@|constraints not satisfied"
  "another event's record|sink.send(events::KIOSK_HOST_START_SUCCESS, records::RunStopped{})@|constraints not satisfied"
  "a line event's route for a record event|events::Route<records::RunEnded> r = events::TELEOP_LOG@ (void)r@|conversion"
  "a page's own event from the back end|sink.send(events::DESKTOP_OAUTH_RESULT, std::string(\"x\"))@|constraints not satisfied"
  "a raw name past the typed senders|sink.emit(\"teleop-log\", Json(\"x\"))@|protected"
  "a raw name through the application|app.emit(\"not-a-listed-event\", Json(\"x\"))@|no member named"
  "raw lines through the application|app.emit_strings(\"not-listed\", lines)@|no member named"
  "lines sent on a name|app.send_lines(\"not-listed\", lines)@|no matching"
  "lines with a prefix sent on a name|app.send_lines(std::string(\"not-listed\"), \"[n] \", lines)@|no matching"
  "an event sent by name|app.send(\"teleop-log\", std::string(\"x\"))@|no matching"
  "a route named by text|events::Route<std::string> r = \"teleop-log\"@ (void)r@|conversion")
# One compile holds every case, each in a function of its own, so the headers are read once. The
# compiler goes on past each refused case.
set(flags -std=c++23 -fsyntax-only -Werror -DASIO_STANDALONE)
if(CXX MATCHES "clang")
  list(APPEND flags -ferror-limit=0 -fno-caret-diagnostics -fno-color-diagnostics)
else()
  list(APPEND flags -fmax-errors=0 -fno-diagnostics-show-caret -fdiagnostics-color=never)
endif()
foreach(dir IN LISTS INCLUDES)
  list(APPEND flags "-I${dir}")
endforeach()
file(MAKE_DIRECTORY "${WORK}")
set(file "${WORK}/cases.cpp")
set(source "${headers}")
# The source's lines so far: each case's first and last line are kept to attribute diagnostics.
string(REGEX MATCHALL "\n" newlines "${source}")
list(LENGTH newlines line)
math(EXPR line "${line} + 1")
set(n 0)
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 name)
  list(GET parts 1 body)
  string(REPLACE "@" ";" body "${body}")
  list(LENGTH parts count)
  set(expected "")
  if(count GREATER 2)
    list(GET parts 2 expected)
  endif()
  math(EXPR n "${n} + 1")
  string(REPLACE "@N@" "${n}" head "${signature}")
  set(text "${head}  ${body}\n}\n")
  string(REGEX MATCHALL "\n" newlines "${text}")
  list(LENGTH newlines lines)
  set(case_${n}_name "${name}")
  set(case_${n}_expected "${expected}")
  set(case_${n}_first ${line})
  math(EXPR line "${line} + ${lines}")
  math(EXPR case_${n}_last "${line} - 1")
  set(case_${n}_said "")
  string(APPEND source "${text}")
endforeach()
file(WRITE "${file}" "${source}")
execute_process(COMMAND ${CXX} ${flags} "${file}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
# A diagnostic (an error, its notes, and the instantiation context GCC gives before it) belongs to
# the case of the first line of cases.cpp it names: Clang names it in a note after an error inside a
# header, GCC in a "required from here" before it.
# (Brackets and semicolons would bend CMake's lists.)
string(REPLACE ";" "," err_lines "${err}")
string(REPLACE "[" "(" err_lines "${err_lines}")
string(REPLACE "]" ")" err_lines "${err_lines}")
string(REPLACE "\n" ";" err_lines "${err_lines}")
list(APPEND err_lines ": error: (end)")
set(diag "")
set(context "")
set(in_context FALSE)
set(stray "")
foreach(l IN LISTS err_lines)
  if(l MATCHES "In function|In member function|In file included from|^ +from ")
    continue()
  elseif(l MATCHES "In instantiation of")
    set(in_context TRUE)
  elseif(l MATCHES "required from|required by" AND in_context)
    string(APPEND context "\n${l}")
    continue()
  elseif(NOT l MATCHES ": (fatal )?error:|: warning:")
    string(APPEND diag "\n${l}")
    continue()
  endif()
  if(NOT diag STREQUAL "")
    set(owner 0)
    if(diag MATCHES "cases\\.cpp:([0-9]+):")
      set(at ${CMAKE_MATCH_1})
      foreach(i RANGE 1 ${n})
        if(at GREATER_EQUAL ${case_${i}_first} AND at LESS_EQUAL ${case_${i}_last})
          set(owner ${i})
          break()
        endif()
      endforeach()
    endif()
    if(owner EQUAL 0)
      string(APPEND stray "${diag}")
    else()
      string(APPEND case_${owner}_said "${diag}")
    endif()
    set(diag "")
  endif()
  if(NOT l MATCHES "In instantiation of")
    set(diag "${context}\n${l}")
    set(context "")
    set(in_context FALSE)
  endif()
endforeach()
set(failed "")
if(stray)
  string(APPEND failed "\ndiagnostics outside every case:${stray}")
endif()
foreach(i RANGE 1 ${n})
  set(name "${case_${i}_name}")
  set(expected "${case_${i}_expected}")
  set(said "${case_${i}_said}")
  if(expected STREQUAL "")
    if(NOT said STREQUAL "")
      string(APPEND failed "\n${name}: does not compile:${said}")
    endif()
  elseif(NOT said MATCHES "error")
    string(APPEND failed "\n${name}: compiles, but must be refused")
  else()
    string(FIND "${said}" "${expected}" at)
    if(at EQUAL -1)
      string(APPEND failed "\n${name}: refused, but not for \"${expected}\":${said}")
    endif()
  endif()
endforeach()
if(rc EQUAL 0)
  string(APPEND failed "\nthe cases compiled as a whole: the refused ones must not")
endif()
if(failed)
  message(FATAL_ERROR "${failed}")
endif()
