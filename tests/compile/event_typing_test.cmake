# Compiles small uses of the typed events with the project's compiler: the right use compiles, and
# each wrong one (an unlisted name, a payload of the wrong type, a raw name past the typed senders, an
# event named by text through the application handle or a route) is refused by the compiler with the
# reason it gives. Run by CTest with -DCXX, -DINCLUDES (a list)
# and -DWORK (a scratch folder).
set(prelude "#include <string>
#include <span>
#include \"command/app_context.hpp\"
#include \"records/run_events.hpp\"
using namespace pelmor;
void use(EventSink& sink, AppContext& app, std::span<const std::string> lines) {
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
set(flags -std=c++23 -fsyntax-only -Werror -DASIO_STANDALONE)
foreach(dir IN LISTS INCLUDES)
  list(APPEND flags "-I${dir}")
endforeach()
file(MAKE_DIRECTORY "${WORK}")
set(failed "")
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
  set(file "${WORK}/case_${n}.cpp")
  file(WRITE "${file}" "${prelude}  ${body}\n}\n")
  execute_process(COMMAND ${CXX} ${flags} "${file}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expected STREQUAL "")
    if(NOT rc EQUAL 0)
      string(APPEND failed "\n${name}: does not compile:\n${err}")
    endif()
  elseif(rc EQUAL 0)
    string(APPEND failed "\n${name}: compiles, but must be refused")
  else()
    string(FIND "${err}" "${expected}" at)
    if(at EQUAL -1)
      string(APPEND failed "\n${name}: refused, but not for \"${expected}\":\n${err}")
    endif()
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "${failed}")
endif()
